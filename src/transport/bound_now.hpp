// Calls into the C library through the address that the loader binds.
#pragma once

namespace dravctl {

// The function itself, as a pointer that the compiler cannot see through.
//
// On MIPS the linker gives every imported function that the library only
// calls a 16-byte lazy-binding stub, which the first call goes through; a
// function whose address the library takes gets none, and the loader fills
// its GOT entry when it loads the library. GCC's MIPS port ignores -fno-plt,
// so the library takes the addresses itself: bound_now(socket)(...) loads
// the GOT entry and jumps to it, the same two instructions as a plain call,
// and one such call is enough to drop the function's stub for all of its
// calls. The empty asm hides where the pointer came from, which keeps the
// compiler from turning the call back into a plain one. Other processors
// bind the same way and lose nothing either.
//
// printf keeps plain calls (a call through a pointer escapes the compiler's
// format checks), and so do the copies and fills of a constant size that the
// compiler may expand in place.
template <typename Function>
inline Function *bound_now(Function *function) {
    asm("" : "+r"(function));
    return function;
}

}  // namespace dravctl
