// What every fuzz program needs: a reader of its input and a check that
// aborts, which libFuzzer records as a crash with the input that caused it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fuzz {

// Aborts with a message on stderr unless `condition` holds.
void require(bool condition, const char *what);

// Reads fuzz input from the front, giving zeros once it runs out.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const {
        return size_ == 0;
    }
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // `count` bytes: as many as the input still has, then zeros.
    std::vector<uint8_t> bytes(size_t count);

private:
    const uint8_t *data_;
    size_t size_;
};

}  // namespace fuzz
