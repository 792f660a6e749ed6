// How a name from the wire (bytes, in no encoding of the module's) is read
// as UTF-8 where a text format needs it: the tool's JSON and the stand-in's
// reports both write a byte outside a well-formed sequence as the code point
// of the same number, and so must agree on what is well-formed.
#pragma once

#include <stddef.h>

namespace drav_wire {

// The length of the well-formed UTF-8 sequence at the start of `p` (`left`
// bytes, at least one), or 0 where there is none: a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short.
inline size_t utf8_sequence(const unsigned char *p, size_t left) {
    const unsigned c = p[0];
    if (c < 0x80) {
        return 1;
    }
    size_t n = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        low = c == 0xe0 ? 0xa0 : low;
        high = c == 0xed ? 0x9f : high;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        low = c == 0xf0 ? 0x90 : low;
        high = c == 0xf4 ? 0x8f : high;
    } else {
        return 0;
    }
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if (p[i] < low || p[i] > high) {
            return 0;
        }
        low = 0x80;
        high = 0xbf;
    }
    return n;
}

}  // namespace drav_wire
