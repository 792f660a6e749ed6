// The send path of a redirected socket: every send call (sendto, send,
// sendmsg, write, writev) as one frame to the stand-in or a redirected peer,
// checked in the kernel's order, in a file beside the datagram when it is
// too long for one, and waiting for room while the stand-in is busy.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace redirect {

struct Redirected;

// Every send of a redirected socket, of `count` pieces to `destination` (a
// sockaddr_nl, or none: the kernel's port 0).
ssize_t send_redirected(const Redirected &socket, int fd, const iovec *pieces, size_t count,
                        int flags, const sockaddr *destination, socklen_t destination_len);

// sendmsg(), and writev()'s `count` as the caller gave it.
ssize_t send_message(const Redirected &socket, int fd, const msghdr *message, int flags);
ssize_t send_pieces(const Redirected &socket, int fd, const iovec *pieces, int count);

}  // namespace redirect
