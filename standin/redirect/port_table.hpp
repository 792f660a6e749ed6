// The port ids of redirected sockets: a port id is a port address of the
// stand-in (address.hpp), so that the bound ones form a table that the
// system keeps, exclusive as the kernel's is; bind(), the kernel's autobind,
// getsockname(), and the port id of the sender of a datagram.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <stddef.h>

namespace redirect {

struct Redirected;

// The length of a port address of the stand-in `name` before its number,
// where `sender` is one; 0 for any other address.
size_t port_stem(const char *name, const sockaddr_un &sender, socklen_t sender_len);

// The netlink port id of `sender`: 0 for the stand-in, a redirected peer's
// own, and for any other a non-zero one derived from its address.
uint32_t port_of_sender(const char *name, int protocol, const sockaddr_un &sender,
                        socklen_t sender_len);

// The socket's own port id, as a redirected peer sees it; false while the
// socket is unbound (or not a socket).
bool own_port(const char *name, int protocol, int fd, uint32_t *port);

// The kernel's autobind: 0, or -1 with errno.
int autobind(const char *name, int fd);

// bind() and getsockname() of a redirected socket.
int bind_port(const Redirected &socket, int fd, const sockaddr *address, socklen_t length);
int port_name(const Redirected &socket, int fd, sockaddr *address, socklen_t *length);

}  // namespace redirect
