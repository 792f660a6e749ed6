// The port table of redirected sockets, kept by the system as the stand-in's
// port addresses.
#include "port_table.hpp"

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "address.hpp"

#include "next_calls.hpp"
#include "redirected_socket.hpp"

namespace redirect {

size_t port_stem(const char *name, const sockaddr_un &sender, socklen_t sender_len) {
    const standin::UnixAddress port_zero = standin::port_address(name, 0);
    const size_t stem = static_cast<size_t>(port_zero.length) - 1;  // without the "0"
    return static_cast<size_t>(sender_len) > stem && memcmp(&sender, &port_zero.sun, stem) == 0
               ? stem
               : 0;
}

uint32_t port_of_sender(const char *name, int protocol, const sockaddr_un &sender,
                        socklen_t sender_len) {
    if (standin::same_address(sender, sender_len, standin::module_address(name, protocol))) {
        return 0;
    }
    // Recover the port id of a redirected peer; any other sender gets a
    // non-zero id derived from its address, as autobound netlink ports do.
    const size_t stem = port_stem(name, sender, sender_len);
    const size_t length = static_cast<size_t>(sender_len);
    if (stem != 0) {
        uint32_t port = 0;
        for (size_t i = stem; i < length; ++i) {
            port =
                port * 10 + static_cast<uint32_t>(reinterpret_cast<const char *>(&sender)[i] - '0');
        }
        if (port != 0) {
            return port;
        }
    }
    uint32_t hash = 2166136261u;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&sender);
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash | 0x80000000u;
}

bool own_port(const char *name, int protocol, int fd, uint32_t *port) {
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    if (real_getsockname()(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 ||
        own_len <= sizeof(sa_family_t)) {
        return false;
    }
    *port = port_of_sender(name, protocol, own, own_len);
    return true;
}

// The kernel's autobind, with the stand-in's port addresses: the process id
// while no socket holds it (so that a later bind of the process id fails as
// it does there), else a negative port id from a random start, counting down.
int autobind(const char *name, int fd) {
    constexpr uint32_t kHighest = static_cast<uint32_t>(-4097);  // the kernel's range ends
    constexpr uint32_t kLowest = 0x80000000u;
    constexpr int kTries = 4096;  // a bound, where the kernel tries on
    uint32_t port = static_cast<uint32_t>(getpid());
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint32_t rover =
        kLowest + static_cast<uint32_t>((static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^
                                         static_cast<uint64_t>(fd)) %
                                        (kHighest - kLowest + 1));
    for (int i = 0; i < kTries; ++i) {
        const standin::UnixAddress address = standin::port_address(name, port);
        if (real_bind()(fd, address.raw(), address.length) == 0) {
            return 0;
        }
        if (errno != EADDRINUSE) {
            return -1;
        }
        port = rover;
        rover = rover == kLowest ? kHighest : rover - 1;
    }
    return -1;
}

int bind_port(const Redirected &socket, int fd, const sockaddr *address, socklen_t length) {
    if (address == nullptr || length < sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    const auto *nl = reinterpret_cast<const sockaddr_nl *>(address);
    // A bound netlink socket keeps its port id: binding it again is a no-op.
    if (uint32_t own = 0; own_port(socket.name, socket.protocol, fd, &own)) {
        if (nl->nl_pid != own) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    if (nl->nl_pid == 0) {
        return autobind(socket.name, fd);
    }
    const standin::UnixAddress port = standin::port_address(socket.name, nl->nl_pid);
    return real_bind()(fd, port.raw(), port.length);
}

int port_name(const Redirected &socket, int fd, sockaddr *address, socklen_t *length) {
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    if (real_getsockname()(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0) {
        return -1;
    }
    if (address == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    if (own_len > sizeof(sa_family_t)) {
        nl.nl_pid = port_of_sender(socket.name, socket.protocol, own, own_len);
    }
    memcpy(address, &nl, *length < sizeof nl ? *length : sizeof nl);
    *length = sizeof nl;
    return 0;
}

}  // namespace redirect
