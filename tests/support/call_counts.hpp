// Records what the library asks of the system during one call: the system
// calls it makes itself, in order, and every heap function used on the
// calling thread.
//
// The wrappers are defined in the test program, so they come ahead of the
// netlink redirect and of libc and see every call that the library makes
// through its dynamic symbol table; each forwards to the next definition
// (dlsym(RTLD_NEXT)). A system call counts only when it comes from the
// calling thread and from the library's own code: the redirect's calls and
// the stand-in thread's go through the same wrappers and are left out. Heap
// functions count on the calling thread whoever calls them, since libc
// taking memory on the library's behalf is the library's cost as well;
// under AddressSanitizer, whose runtime owns the heap functions, its
// allocator's hooks count them instead.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

namespace callcounts {

struct Record {
    int result = 0;
    // The library's system calls in order, separated by single spaces, e.g.
    // "socket fcntl fcntl bind"; empty when it made none.
    std::string calls;
    // Calls of malloc, calloc, realloc, free, the aligned allocators and
    // every operator new and delete.
    size_t heap_calls = 0;
};

// Runs `call` on this thread and records what it asked of the system.
Record record(const std::function<int()> &call);

}  // namespace callcounts
