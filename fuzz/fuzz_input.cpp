/*
 * Consumes fuzz input through one shared cursor, so each read determines where the next starts,
 * and aborts on failed checks.
 */
#include "fuzz_input.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace fuzz {

void require(bool condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

uint8_t Reader::u8() {
    // Without this, size_ would wrap and later reads would leave the input.
    if (size_ == 0) {
        return 0;
    }
    --size_;
    return *data_++;
}

uint16_t Reader::u16() {
    return static_cast<uint16_t>(u8() | u8() << 8);
}

uint32_t Reader::u32() {
    return u16() | static_cast<uint32_t>(u16()) << 16;
}

std::vector<uint8_t> Reader::bytes(size_t count) {
    std::vector<uint8_t> out(count, 0);
    // With 3 bytes left and count 10, 7 zeros remain.
    const size_t taken = std::min(count, size_);
    std::copy_n(data_, taken, out.begin());
    data_ += taken;
    size_ -= taken;
    return out;
}

}  // namespace fuzz
