/*
 * Builds the byte images that tests compare with frames and buffers, and describes how two byte
 * strings differ. frame() puts a payload behind the header from request(), while prepared() fills
 * in only the name and the capacity, so length, type and process id stay zero.
 */
#include "wire.hpp"

#include <stdio.h>
#include <unistd.h>

namespace wire {

Bytes request(size_t frame_len, uint16_t type, const std::string &bridge, uint32_t capacity) {
    // The name is cut to 15 bytes, so offset 31 stays zero and ends the text before the capacity
    // at 32.
    Bytes frame(frame_len);
    frame.u32(0, static_cast<uint32_t>(frame_len))
        .u16(4, type)
        .u32(12, static_cast<uint32_t>(getpid()))
        .text(16, bridge.substr(0, 15))
        .u32(32, capacity);
    return frame;
}

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t> &payload,
                           const std::string &bridge) {
    Bytes bytes =
        request(kHeader + payload.size(), type, bridge, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) {
        bytes.raw(kHeader, payload.data(), payload.size());
    }
    return bytes.bytes();
}

Bytes prepared(size_t frame_len, const std::string &bridge) {
    Bytes frame(frame_len);
    frame.text(16, bridge.substr(0, 15)).u32(32, static_cast<uint32_t>(frame_len - kHeader));
    return frame;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Neighbours differ by 13 modulo 256, and as 13 is odd the values repeat only after 256
        // bytes. Seed 7 gives 7, 20, 33.
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return bytes;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char cell[32];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) {
            snprintf(cell, sizeof cell, "\n%4zu:", i);
            out += cell;
        }
        snprintf(cell, sizeof cell, " %02x", bytes[i]);
        out += cell;
    }
    return out;
}

::testing::AssertionResult same_bytes(const std::vector<uint8_t> &expected,
                                      const std::vector<uint8_t> &actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    if (expected.size() != actual.size()) {
        failure << "length " << actual.size() << ", expected " << expected.size() << "\n";
    }
    const size_t common = expected.size() < actual.size() ? expected.size() : actual.size();
    int shown = 0;
    // Lists at most eight differing offsets within the shorter length; the dumps that follow show
    // both sides in full.
    for (size_t i = 0; i < common && shown < 8; ++i) {
        if (expected[i] != actual[i]) {
            char line[64];
            snprintf(line, sizeof line, "offset %zu: 0x%02x, expected 0x%02x\n", i, actual[i],
                     expected[i]);
            failure << line;
            ++shown;
        }
    }
    return failure << "actual:" << hex(actual) << "\nexpected:" << hex(expected);
}

}  // namespace wire
