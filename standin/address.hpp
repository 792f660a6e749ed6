// Where the module stand-in and the redirected netlink sockets meet.
//
// The stand-in named N serves netlink protocol P on the abstract AF_UNIX
// datagram address "dravctl-standin/N/module/P"; a redirected socket bound to
// netlink port id I sits on "dravctl-standin/N/port/I". Abstract addresses
// vanish with their socket and cannot be bound twice, which is what netlink
// port ids do as well.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace standin {

// The environment variable that names the stand-in to talk to.
inline constexpr const char *kEnvironmentVariable = "DRAVCTL_STANDIN";

// The environment variable that, set to 1, lets a process without
// CAP_NET_ADMIN pass the forcing buffer options on its redirected sockets.
inline constexpr const char *kUnprivilegedVariable = "DRAVCTL_STANDIN_UNPRIVILEGED";

inline constexpr const char *kPrefix = "dravctl-standin/";

struct UnixAddress {
    sockaddr_un sun{};
    socklen_t length = 0;

    const sockaddr *raw() const { return reinterpret_cast<const sockaddr *>(&sun); }
};

inline UnixAddress abstract_address(const char *name, const char *role, unsigned long number) {
    UnixAddress address;
    address.sun.sun_family = AF_UNIX;
    // sun_path[0] stays zero: an abstract address.
    const int written = snprintf(address.sun.sun_path + 1, sizeof address.sun.sun_path - 1,
                                 "%s%s/%s/%lu", kPrefix, name, role, number);
    size_t path = written < 0 ? 0 : static_cast<size_t>(written);
    if (path > sizeof address.sun.sun_path - 1) {
        path = sizeof address.sun.sun_path - 1;
    }
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path);
    return address;
}

inline UnixAddress module_address(const char *name, int protocol) {
    return abstract_address(name, "module", static_cast<unsigned long>(protocol));
}

inline UnixAddress port_address(const char *name, uint32_t port) {
    return abstract_address(name, "port", port);
}

inline bool same_address(const sockaddr_un &a, socklen_t a_len, const UnixAddress &b) {
    return a_len == b.length &&
           memcmp(&a, &b.sun, static_cast<size_t>(b.length)) == 0;
}

}  // namespace standin
