// The marks of redirected descriptors, their check against what the number
// holds now, and the calls that copy or close descriptors, which carry a mark
// over or forget it.
#include "descriptor_marks.hpp"

#include <errno.h>
#include <linux/fcntl.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "descriptor_table.hpp"
#include "next_calls.hpp"

namespace redirect {

namespace {

// The netlink protocol of each redirected descriptor, plus one, and the
// socket type it was made with (mark_value()); 0 for a descriptor that is
// not redirected. Beside it, the inode of the AF_UNIX socket that stands
// for it: a descriptor can go away by a path that the redirect does not see
// (fclose() of a FILE made with fdopen(), a raw close or close_range system
// call), and its number then holds a file, a pipe or another socket, which
// the inode tells from the socket that was marked. Every mark is an atomic
// of its own, in the table that the capture preload keeps too
// (descriptor_table.hpp), so that a lookup takes no lock.
struct Mark {
    std::atomic<int> value;
    std::atomic<uint32_t> inode;  // 32 bits: the MIPS target has no 64-bit atomics

    // The inode is left: no value, no check of it.
    void forget() {
        value.store(0);
    }
};
descriptor_table::Table<Mark> marks;

// A netlink protocol is below MAX_LINKS and a socket type is small, so
// both fit one mark.
constexpr int kTypeShift = 8;
static_assert(MAX_LINKS < (1 << kTypeShift));

// The inode and device of what `fd` holds now, mixed into one word; 0 for
// nothing open.
uint32_t inode_of(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return 0;
    }
    const auto inode = static_cast<uint64_t>(status.st_ino);
    return static_cast<uint32_t>(inode ^ (inode >> 32)) ^
           static_cast<uint32_t>(status.st_dev) * 2654435761u;
}

// The mark of `fd`, once the descriptor is checked to hold the socket that
// was marked; a mark that has gone stale is dropped.
int mark_value_of(int fd) {
    Mark *mark = marks.find(fd);
    if (mark == nullptr) {
        return 0;
    }
    const int value = mark->value.load();
    if (value != 0 && inode_of(fd) != mark->inode.load()) {
        mark->value.store(0);
        return 0;
    }
    return value;
}

}  // namespace

int mark_value(int protocol, int type) {
    return (type << kTypeShift) | (protocol + 1);
}

int protocol_of(int fd) {
    return (mark_value_of(fd) & ((1 << kTypeShift) - 1)) - 1;
}

int type_of(int fd) {
    return mark_value_of(fd) >> kTypeShift;
}

// Sets the mark of `fd`: a redirected socket's mark_value(), or 0 for none.
// False when no room for the mark can be had.
bool mark(int fd, int value) {
    Mark *slot = value != 0 ? marks.make(fd) : marks.find(fd);
    if (slot != nullptr) {
        slot->inode.store(value != 0 ? inode_of(fd) : 0);
        slot->value.store(value);
    }
    return slot != nullptr || value == 0;
}

void forget(int fd) {
    marks.forget(fd);
}

// A copy made by dup and its kin is what its original is.
int copied(int original, int copy) {
    if (copy >= 0 && copy != original) {
        if (!mark(copy, mark_value_of(original))) {
            real_close()(copy);
            errno = ENOMEM;
            return -1;
        }
    }
    return copy;
}

int close_marked(int fd) {
    return descriptor_table::close(marks, real_close(), fd);
}

int close_range_marked(unsigned first, unsigned last, int flags) {
    return descriptor_table::close_range(marks, real_close_range(), first, last, flags);
}

void closefrom_marked(int first) {
    descriptor_table::closefrom(marks, real_closefrom(), first);
}

// fcntl's argument is an int or a pointer, by command; passed on as the
// word it came in, as the C library itself does.
int fcntl_copying(const char *symbol, int fd, int command, va_list arguments) {
    static std::atomic<fcntl_fn> cached[3];
    const size_t which = strcmp(symbol, "fcntl") == 0 ? 0 : strcmp(symbol, "fcntl64") == 0 ? 1 : 2;
    fcntl_fn fn = cached[which].load();
    if (fn == nullptr) {
        fn = next<fcntl_fn>(symbol);
        if (fn == nullptr) {
            fn = next<fcntl_fn>("fcntl");
        }
        cached[which].store(fn);
    }
    void *argument = va_arg(arguments, void *);
    const int result = fn(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        return copied(fd, result);
    }
    return result;
}

}  // namespace redirect
