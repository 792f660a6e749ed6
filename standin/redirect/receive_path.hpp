// The receive path of a redirected socket: every receive call (recvfrom,
// recv, recvmsg, read, readv) as one frame from the stand-in or a peer, cut
// to the caller's room as the kernel cuts it, a frame in a file read as the
// same frame in a datagram, and the sender told as a netlink address.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace redirect {

struct Redirected;

// What a receive tells beside the data: the sender, and recvmsg's flags.
struct Received {
    sockaddr *source = nullptr;       // room for a sockaddr_nl, or none
    socklen_t *source_len = nullptr;  // in: the room; out: sizeof(sockaddr_nl)
    int flags = 0;                    // MSG_TRUNC when the frame was cut
};

// Every receive of a redirected socket, into `count` pieces.
ssize_t receive_redirected(const Redirected &socket, int fd, const iovec *pieces, size_t count,
                           int flags, Received *received);

// recvmsg(): its flags and no ancillary data told in `message`.
ssize_t receive_message(const Redirected &socket, int fd, msghdr *message, int flags);

// read() and readv(), `count` as the caller gave it.
ssize_t read_pieces(const Redirected &socket, int fd, const iovec *pieces, int count);

}  // namespace redirect
