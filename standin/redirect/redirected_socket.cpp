// What makes a socket redirected: the stand-in named, and its answer to
// whether it serves the protocol.
#include "redirected_socket.hpp"

#include <errno.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>

#include "address.hpp"

#include "descriptor_marks.hpp"
#include "next_calls.hpp"

namespace redirect {

namespace {

bool standin_serves(const char *name, int protocol) {
    const int probe = real_socket()(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const standin::UnixAddress module = standin::module_address(name, protocol);
    const bool serves = real_connect()(probe, module.raw(), module.length) == 0;
    real_close()(probe);
    return serves;
}

// Forgets a descriptor number that a socket of the kernel's now holds, in
// case its earlier redirected socket went away by a path that the redirect
// does not see (a raw system call).
int kernels_socket(int fd) {
    if (fd >= 0) {
        forget(fd);
    }
    return fd;
}

}  // namespace

const char *standin_name() {
    const char *name = getenv(standin::kEnvironmentVariable);
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    if (!standin::name_fits(name)) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
            fprintf(stderr,
                    "dravctl redirect: %s names a stand-in of more than %zu characters, which "
                    "no stand-in can serve; netlink sockets stay the kernel's\n",
                    standin::kEnvironmentVariable, standin::kMaxNameLength);
        }
        return nullptr;
    }
    return name;
}

// The redirected socket behind `fd`; false for any other descriptor, and
// for every one while no stand-in is named.
bool redirected(int fd, Redirected *socket) {
    socket->protocol = protocol_of(fd);
    if (socket->protocol < 0) {
        return false;
    }
    socket->name = standin_name();
    return socket->name != nullptr;
}

int open_socket(int domain, int type, int protocol) {
    const char *name = standin_name();
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int kind = type & ~flags;
    // Types and protocols that the kernel's netlink refuses stay its to refuse.
    if (domain != AF_NETLINK || name == nullptr || (kind != SOCK_RAW && kind != SOCK_DGRAM) ||
        protocol < 0 || protocol >= MAX_LINKS || !standin_serves(name, protocol)) {
        return kernels_socket(real_socket()(domain, type, protocol));
    }
    const int fd = real_socket()(AF_UNIX, SOCK_DGRAM | flags, 0);
    if (fd < 0) {
        return fd;
    }
    if (!mark(fd, mark_value(protocol, kind))) {
        real_close()(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

}  // namespace redirect
