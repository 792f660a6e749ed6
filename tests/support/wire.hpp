// Expected frames, written field by field in host byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wire {

inline constexpr size_t kHeader = 52;

class Bytes {
public:
    explicit Bytes(size_t size) : bytes_(size, 0) {}

    Bytes &u8(size_t offset, uint8_t value) {
        return put(offset, &value, sizeof value);
    }
    Bytes &u16(size_t offset, uint16_t value) {
        return put(offset, &value, sizeof value);
    }
    Bytes &u32(size_t offset, uint32_t value) {
        return put(offset, &value, sizeof value);
    }
    Bytes &raw(size_t offset, std::initializer_list<uint8_t> values) {
        const std::vector<uint8_t> copy(values);
        return put(offset, copy.data(), copy.size());
    }
    Bytes &raw(size_t offset, const void *data, size_t size) {
        return put(offset, data, size);
    }
    Bytes &text(size_t offset, const std::string &value) {
        return put(offset, value.data(), value.size());
    }

    const std::vector<uint8_t> &bytes() const {
        return bytes_;
    }
    size_t size() const {
        return bytes_.size();
    }

private:
    Bytes &put(size_t offset, const void *data, size_t size) {
        EXPECT_LE(offset + size, bytes_.size()) << "expected frame too short";
        if (offset + size <= bytes_.size()) {
            memcpy(bytes_.data() + offset, data, size);
        }
        return *this;
    }

    std::vector<uint8_t> bytes_;
};

// The header of a request as the library sends it: every field it does not
// write stays zero.
Bytes request(size_t frame_len, uint16_t type, const std::string &bridge, uint32_t capacity);

// A whole request as the module gets it: the header of request() for `type`,
// with room for exactly `payload`, and the payload behind it.
std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t> &payload,
                           const std::string &bridge = "br0");

// The header the library prepares before the exchange completes it.
Bytes prepared(size_t frame_len, const std::string &bridge);

// Bytes that differ from their neighbours, so that a shifted, cut or
// reordered copy shows.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1);

std::string hex(const std::vector<uint8_t> &bytes);

::testing::AssertionResult same_bytes(const std::vector<uint8_t> &expected,
                                      const std::vector<uint8_t> &actual);

inline ::testing::AssertionResult same_bytes(const Bytes &expected,
                                             const std::vector<uint8_t> &actual) {
    return same_bytes(expected.bytes(), actual);
}

inline bool big_endian_host() {
    const uint16_t probe = 1;
    uint8_t first = 0;
    memcpy(&first, &probe, 1);
    return first == 0;
}

}  // namespace wire
