// The socket options that a redirected socket answers as a netlink one.
#include "socket_options.hpp"

#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>

#include "address.hpp"

#include "descriptor_marks.hpp"
#include "next_calls.hpp"
#include "redirected_socket.hpp"

namespace redirect {

namespace {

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

}  // namespace

int socket_option(const Redirected &socket, int fd, int level, int option, void *value,
                  socklen_t *length) {
    int netlink;
    switch (option) {
    case SO_TYPE:
        netlink = type_of(fd);
        break;
    case SO_DOMAIN:
        netlink = AF_NETLINK;
        break;
    case SO_PROTOCOL:
        netlink = socket.protocol;
        break;
    default:
        return real_getsockopt()(fd, level, option, value, length);
    }
    // Answered here, not by the system's answer for the AF_UNIX socket: an
    // emulator need not know every option. The room is checked as the
    // kernel checks it, and a short one gets the value's first bytes.
    if (value == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (static_cast<int>(*length) < 0) {
        errno = EINVAL;
        return -1;
    }
    if (*length > sizeof netlink) {
        *length = sizeof netlink;
    }
    memcpy(value, &netlink, *length);
    return 0;
}

int set_socket_option(int fd, int level, int option, const void *value, socklen_t length) {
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

}  // namespace redirect
