// A rule's own random numbers: splitmix64, written out so that a seed gives
// the same draws on every machine and with every C++ library (the standard
// distributions may differ between them).
#pragma once

#include <stdint.h>

namespace standin::faults {

class Chance {
public:
    explicit Chance(uint64_t seed = 0) : state_(seed) {}

    // True with probability `p` (0 to 1); every call takes one draw.
    bool draw(double p) {
        const uint64_t bits = next() >> 11;  // 53 bits, a double's mantissa
        return static_cast<double>(bits) < p * static_cast<double>(uint64_t{1} << 53);
    }

private:
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    uint64_t state_;
};

}  // namespace standin::faults
