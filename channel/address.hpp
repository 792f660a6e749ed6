// Where the module stand-in and the redirected netlink sockets meet.
//
// The stand-in named N serves netlink protocol P on the abstract AF_UNIX
// datagram address "dravctl-standin/N/module/P"; a redirected socket bound to
// netlink port id I sits on "dravctl-standin/N/port/I". Abstract addresses
// vanish with their socket and cannot be bound twice, which is what netlink
// port ids do as well.
//
// The protocol on those addresses:
//  - A client sends each request frame as one datagram to the module address
//    of its protocol and gets the reply as one datagram from that address,
//    in the byte order that the request came in. A datagram that carries no
//    descriptor is the frame itself, byte for byte.
//  - A frame too long for one datagram (a send fails with EMSGSIZE or
//    ENOBUFS) travels in a file instead: the datagram's bytes are
//    kFrameInFile and it carries one descriptor (SCM_RIGHTS) of a file, a
//    memfd, whose whole content from offset 0 is the frame. Either side may
//    send a frame so, the stand-in's replies as well; a frame in a file is
//    answered exactly as the same bytes in a datagram would be.
//  - The stand-in takes frames of up to kLargestFrame bytes; a longer one is
//    cut to it, and its nlmsg_len then no longer fits.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "dravctl_numbers.h"

namespace standin {

// The environment variable that names the stand-in to talk to.
inline constexpr const char *kEnvironmentVariable = "DRAVCTL_STANDIN";

// The environment variable that, set to 1, lets a process without
// CAP_NET_ADMIN pass the forcing buffer options on its redirected sockets.
inline constexpr const char *kUnprivilegedVariable = "DRAVCTL_STANDIN_UNPRIVILEGED";

inline constexpr const char kPrefix[] = "dravctl-standin/";

// The datagram that stands for a frame held in the file that it carries.
inline constexpr char kFrameInFile[] = "dravctl-frame-in-file";
inline constexpr size_t kFrameInFileLength = sizeof kFrameInFile - 1;

// The largest frame that the stand-in takes whole: the header and a full
// table of the largest table kind's entries.
inline constexpr size_t kLargestFrame = DRAVCTL_LARGEST_FRAME;

// The longest role and number behind NAME: "/port/" and a 32-bit port id.
inline constexpr size_t kLongestSuffix = sizeof "/port/4294967295" - 1;
// The longest stand-in NAME whose every address fits an abstract AF_UNIX
// address (sun_path less its leading zero byte).
inline constexpr size_t kMaxNameLength =
    sizeof(sockaddr_un{}.sun_path) - 1 - (sizeof kPrefix - 1) - kLongestSuffix;

inline bool name_fits(const char *name) {
    return strlen(name) <= kMaxNameLength;
}

struct UnixAddress {
    sockaddr_un sun{};
    socklen_t length = 0;

    const sockaddr *raw() const {
        return reinterpret_cast<const sockaddr *>(&sun);
    }
};

// An address longer than an abstract address holds is cut; names that do
// not fit are refused before an address is made of them (name_fits()).
inline UnixAddress abstract_address(const char *name, const char *role, unsigned long number) {
    UnixAddress address;
    address.sun.sun_family = AF_UNIX;
    // sun_path[0] stays zero: an abstract address, which needs no NUL.
    char path[sizeof address.sun.sun_path + 1];
    const int written = snprintf(path, sizeof path, "%s%s/%s/%lu", kPrefix, name, role, number);
    size_t used = written < 0 ? 0 : static_cast<size_t>(written);
    if (used > sizeof address.sun.sun_path - 1) {
        used = sizeof address.sun.sun_path - 1;
    }
    memcpy(address.sun.sun_path + 1, path, used);
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
    return address;
}

inline UnixAddress module_address(const char *name, int protocol) {
    return abstract_address(name, "module", static_cast<unsigned long>(protocol));
}

inline UnixAddress port_address(const char *name, uint32_t port) {
    return abstract_address(name, "port", port);
}

inline bool same_address(const sockaddr_un &a, socklen_t a_len, const UnixAddress &b) {
    return a_len == b.length && memcmp(&a, &b.sun, static_cast<size_t>(b.length)) == 0;
}

}  // namespace standin
