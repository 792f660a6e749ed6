// A preloadable library that points a process's netlink sockets of the
// protocols that the module stand-in named by $DRAVCTL_STANDIN serves at that
// stand-in, and leaves every other socket to the kernel.
//
// socket() asks the stand-in whether it serves the protocol. A socket of a
// protocol it serves becomes an AF_UNIX datagram socket that keeps the
// netlink behaviour the control library relies on:
//  - bind() to a port id is exclusive (EADDRINUSE), and an unbound socket
//    gets a unique address of its own when it sends;
//  - a send to nl_pid 0 reaches the stand-in, which answers the sender;
//  - recvfrom() reports the stand-in as nl_pid 0, anyone else as non-zero,
//    and cuts a datagram to the receive length.
// Any other netlink protocol (route, uevent, generic netlink, ...) is the
// kernel's own socket, and so is every netlink socket while the variable is
// unset or no stand-in runs under the name: the kernel decides what it
// supports, and the calls on such a socket stay the real system calls.
//
// fcntl, poll and close stay the real system calls on a redirected socket
// too, and so does setsockopt: the kernel still checks CAP_NET_ADMIN for the
// forcing buffer options. With $DRAVCTL_STANDIN_UNPRIVILEGED set to 1, a
// forcing buffer option (SO_SNDBUFFORCE, SO_RCVBUFFORCE) that the kernel
// refuses with EPERM on a redirected socket is retried as the plain one
// (SO_SNDBUF, SO_RCVBUF), so that a program runs against the stand-in as an
// ordinary user. No other socket sees the setting.
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "../address.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr *, socklen_t);
using connect_fn = int (*)(int, const sockaddr *, socklen_t);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using close_fn = int (*)(int);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);

template <typename Fn>
Fn next(const char *symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

socket_fn real_socket() { static const socket_fn fn = next<socket_fn>("socket"); return fn; }
bind_fn real_bind() { static const bind_fn fn = next<bind_fn>("bind"); return fn; }
connect_fn real_connect() { static const connect_fn fn = next<connect_fn>("connect"); return fn; }
sendto_fn real_sendto() { static const sendto_fn fn = next<sendto_fn>("sendto"); return fn; }
recvfrom_fn real_recvfrom() { static const recvfrom_fn fn = next<recvfrom_fn>("recvfrom"); return fn; }
close_fn real_close() { static const close_fn fn = next<close_fn>("close"); return fn; }
setsockopt_fn real_setsockopt() {
    static const setsockopt_fn fn = next<setsockopt_fn>("setsockopt");
    return fn;
}

// The netlink protocol of each redirected descriptor, plus one; 0 for a
// descriptor that is not redirected.
constexpr int kMaxDescriptors = 4096;
std::atomic<int> redirected[kMaxDescriptors];

int protocol_of(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) {
        return -1;
    }
    return redirected[fd].load() - 1;
}

const char *standin_name() {
    const char *name = getenv(standin::kEnvironmentVariable);
    return (name != nullptr && name[0] != '\0') ? name : nullptr;
}

// Whether the forcing buffer options may fall back to the plain ones.
bool unprivileged() {
    const char *setting = getenv(standin::kUnprivilegedVariable);
    return setting != nullptr && strcmp(setting, "1") == 0;
}

// The plain option that a forcing buffer option stands for; -1 for any other.
int plain_buffer_option(int level, int option) {
    if (level != SOL_SOCKET) {
        return -1;
    }
    switch (option) {
    case SO_SNDBUFFORCE:
        return SO_SNDBUF;
    case SO_RCVBUFFORCE:
        return SO_RCVBUF;
    default:
        return -1;
    }
}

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

bool is_bound(int fd) {
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) == 0 &&
           own_len > sizeof(sa_family_t);
}

// The kernel gives an unbound netlink socket a port id when it first sends;
// Linux's autobind gives an unbound AF_UNIX socket a unique address likewise.
int autobind(int fd) {
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    return real_bind()(fd, reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t));
}

uint32_t port_of_sender(const char *name, int protocol, const sockaddr_un &sender,
                        socklen_t sender_len) {
    if (standin::same_address(sender, sender_len, standin::module_address(name, protocol))) {
        return 0;
    }
    // Recover the port id of a redirected peer; any other sender gets a
    // non-zero id derived from its address, as autobound netlink ports do.
    const standin::UnixAddress port_zero = standin::port_address(name, 0);
    const size_t stem = static_cast<size_t>(port_zero.length) - 1;  // without the "0"
    const size_t length = static_cast<size_t>(sender_len);
    if (length > stem && memcmp(&sender, &port_zero.sun, stem) == 0) {
        uint32_t port = 0;
        for (size_t i = stem; i < length; ++i) {
            port = port * 10 + static_cast<uint32_t>(reinterpret_cast<const char *>(&sender)[i] - '0');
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

// Forgets a descriptor number that a socket of the kernel's now holds, in
// case its earlier redirected socket went away by a path other than close().
int kernels_socket(int fd) {
    if (fd >= 0 && fd < kMaxDescriptors) {
        redirected[fd].store(0);
    }
    return fd;
}

}  // namespace

EXPORT int socket(int domain, int type, int protocol) {
    const char *name = standin_name();
    if (domain != AF_NETLINK || name == nullptr || !standin_serves(name, protocol)) {
        return kernels_socket(real_socket()(domain, type, protocol));
    }
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int fd = real_socket()(AF_UNIX, SOCK_DGRAM | flags, 0);
    if (fd < 0) {
        return fd;
    }
    if (fd >= kMaxDescriptors) {
        real_close()(fd);
        errno = EMFILE;
        return -1;
    }
    redirected[fd].store(protocol + 1);
    return fd;
}

EXPORT int bind(int fd, const sockaddr *address, socklen_t length) {
    const char *name = standin_name();
    if (protocol_of(fd) < 0 || name == nullptr) {
        return real_bind()(fd, address, length);
    }
    if (address == nullptr || length < sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    const auto *nl = reinterpret_cast<const sockaddr_nl *>(address);
    if (nl->nl_pid == 0) {
        return autobind(fd);
    }
    const standin::UnixAddress port = standin::port_address(name, nl->nl_pid);
    return real_bind()(fd, port.raw(), port.length);
}

EXPORT ssize_t sendto(int fd, const void *buffer, size_t length, int flags,
                      const sockaddr *destination, socklen_t destination_len) {
    const char *name = standin_name();
    const int protocol = protocol_of(fd);
    if (protocol < 0 || name == nullptr) {
        return real_sendto()(fd, buffer, length, flags, destination, destination_len);
    }
    uint32_t peer = 0;  // no address: the kernel, as for an unconnected netlink socket
    if (destination != nullptr) {
        if (destination_len < sizeof(sockaddr_nl) || destination->sa_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        peer = reinterpret_cast<const sockaddr_nl *>(destination)->nl_pid;
    }
    if (!is_bound(fd) && autobind(fd) != 0) {
        return -1;
    }
    const standin::UnixAddress target =
        peer == 0 ? standin::module_address(name, protocol) : standin::port_address(name, peer);
    return real_sendto()(fd, buffer, length, flags, target.raw(), target.length);
}

EXPORT ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *source,
                        socklen_t *source_len) {
    const char *name = standin_name();
    const int protocol = protocol_of(fd);
    if (protocol < 0 || name == nullptr) {
        return real_recvfrom()(fd, buffer, length, flags, source, source_len);
    }
    sockaddr_un sender{};
    socklen_t sender_len = sizeof sender;
    const ssize_t received = real_recvfrom()(fd, buffer, length, flags,
                                             reinterpret_cast<sockaddr *>(&sender), &sender_len);
    if (received >= 0 && source != nullptr && source_len != nullptr) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_pid = port_of_sender(name, protocol, sender, sender_len);
        const socklen_t room = *source_len;
        memcpy(source, &nl, room < sizeof nl ? room : sizeof nl);
        *source_len = sizeof nl;
    }
    return received;
}

EXPORT int setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    const int result = real_setsockopt()(fd, level, option, value, length);
    if (result == 0 || errno != EPERM || protocol_of(fd) < 0) {
        return result;
    }
    const int plain = plain_buffer_option(level, option);
    if (plain < 0 || !unprivileged()) {
        errno = EPERM;
        return result;
    }
    return real_setsockopt()(fd, level, plain, value, length);
}

EXPORT int close(int fd) {
    if (fd >= 0 && fd < kMaxDescriptors) {
        redirected[fd].store(0);
    }
    return real_close()(fd);
}
