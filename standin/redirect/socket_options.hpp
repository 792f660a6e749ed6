// The socket options of a redirected socket: the ones that tell what the
// socket is (SO_TYPE, SO_DOMAIN, SO_PROTOCOL) answered as the netlink socket
// it stands for, and the forcing buffer options' fallback for an ordinary
// user ($DRAVCTL_STANDIN_UNPRIVILEGED).
#pragma once

#include <sys/socket.h>

namespace redirect {

struct Redirected;

// getsockopt() of a redirected socket at SOL_SOCKET.
int socket_option(const Redirected &socket, int fd, int level, int option, void *value,
                  socklen_t *length);

// setsockopt() of any socket.
int set_socket_option(int fd, int level, int option, const void *value, socklen_t length);

}  // namespace redirect
