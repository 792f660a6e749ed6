// A frame in the pieces of a gathering send or a scattering receive, as both
// paths handle it: their total length, and a buffer for the whole frame
// where a frame in a file is written or read in one piece.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <sys/uio.h>

namespace redirect {

// A heap buffer that is freed with its holder.
class Buffer {
public:
    explicit Buffer(size_t length) : data_(static_cast<char *>(malloc(length > 0 ? length : 1))) {}
    ~Buffer() {
        free(data_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    char *data() const {
        return data_;
    }

private:
    char *data_;
};

inline size_t total_length(const iovec *pieces, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    return total;
}

}  // namespace redirect
