#pragma once

#include <unistd.h>

#include "bound_now.hpp"

namespace dravctl {

// Owns one socket descriptor and closes it on every path out of the scope.
// Descriptor 0 is a socket like any other; only a negative one is "none".
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            bound_now(::close)(fd_);
        }
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool valid() const {
        return fd_ >= 0;
    }
    int fd() const {
        return fd_;
    }

private:
    int fd_;
};

}  // namespace dravctl
