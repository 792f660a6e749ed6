// The receive path: a datagram or a frame in a file, from whom a file may
// come, and the sender's port id.
#include "receive_path.hpp"

#include <errno.h>
#include <linux/netlink.h>
#include <stdint.h>
#include <string.h>

#include "address.hpp"

#include "frame_file.hpp"

#include "frame_pieces.hpp"
#include "next_calls.hpp"
#include "port_table.hpp"
#include "redirected_socket.hpp"

namespace redirect {

namespace {

// Reads the frame in `file` into the pieces; the number of bytes read, or -1.
ssize_t read_frame_file(int file, const iovec *pieces, size_t count, size_t room) {
    if (count == 1) {
        return standin::read_frame_file(file, pieces[0].iov_base, room);
    }
    const Buffer whole(room);
    if (whole.data() == nullptr) {
        return -1;
    }
    const ssize_t got = standin::read_frame_file(file, whole.data(), room);
    size_t at = 0;
    for (size_t i = 0; i < count && got > 0 && at < static_cast<size_t>(got); ++i) {
        const size_t left = static_cast<size_t>(got) - at;
        const size_t take = pieces[i].iov_len < left ? pieces[i].iov_len : left;
        memcpy(pieces[i].iov_base, whole.data() + at, take);
        at += take;
    }
    return got;
}

// Whether a frame in a file may come from `sender`: the stand-in that this
// socket's protocol is served by, or a redirected socket of the same
// stand-in. A descriptor from anyone else is not looked at.
bool may_send_files(const Redirected &socket, const sockaddr_un &sender, socklen_t sender_len) {
    if (standin::same_address(sender, sender_len,
                              standin::module_address(socket.name, socket.protocol))) {
        return true;
    }
    return port_stem(socket.name, sender, sender_len) != 0;
}

// Takes the datagram at the head of the queue off it, for one that was only
// peeked at and is dropped.
void discard_one(int fd) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte;
    iovec piece{&byte, 1};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (real_recvmsg()(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) >= 0) {
        const int file = standin::carried_file(message);
        if (file >= 0) {
            real_close()(file);
        }
    }
}

}  // namespace

// Every receive of a redirected socket: one frame, cut to the room of the
// pieces (its whole length returned with MSG_TRUNC), a frame in a file read
// as the same frame in a datagram, and the sender as a netlink address. A
// datagram whose descriptor comes from a sender that may send none, or is
// no file of shared memory (frame_file_kind()), is dropped as a kernel's
// socket would never have queued it, and the receive goes on to the next;
// a non-blocking socket with nothing else queued then answers EAGAIN.
ssize_t receive_redirected(const Redirected &socket, int fd, const iovec *pieces, size_t count,
                           int flags, Received *received) {
    sockaddr_un sender{};
    msghdr message{};
    ssize_t got;
    for (;;) {
        char control[CMSG_SPACE(sizeof(int))] = {};
        message = msghdr{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = const_cast<iovec *>(pieces);
        message.msg_iovlen = count;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        got = real_recvmsg()(fd, &message, flags | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            return got;
        }
        // The control buffer and its flag are the redirect's: the caller gets
        // no ancillary data.
        received->flags = message.msg_flags & ~(MSG_CTRUNC | (~flags & MSG_CMSG_CLOEXEC));
        const int file = standin::carried_file(message);
        if (file < 0) {
            break;
        }
        if (may_send_files(socket, sender, message.msg_namelen) && standin::frame_file_kind(file)) {
            const size_t room = total_length(pieces, count);
            const ssize_t whole = standin::file_length(file);
            const ssize_t taken = whole < 0 ? -1
                                            : read_frame_file(file, pieces, count,
                                                              room < static_cast<size_t>(whole)
                                                                  ? room
                                                                  : static_cast<size_t>(whole));
            real_close()(file);
            if (taken < 0) {
                errno = EIO;
                return -1;
            }
            received->flags = static_cast<size_t>(whole) > room ? received->flags | MSG_TRUNC
                                                                : received->flags & ~MSG_TRUNC;
            got = (flags & MSG_TRUNC) != 0 ? whole : taken;
            break;
        }
        real_close()(file);
        if ((flags & MSG_PEEK) != 0) {
            discard_one(fd);
        }
    }
    if (received->source != nullptr && received->source_len != nullptr) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_pid = port_of_sender(socket.name, socket.protocol, sender, message.msg_namelen);
        const socklen_t room = *received->source_len;
        memcpy(received->source, &nl, room < sizeof nl ? room : sizeof nl);
        *received->source_len = sizeof nl;
    }
    return got;
}

namespace {

// The kernel's read of a socket returns 0 for no room, and leaves the next
// frame queued.
ssize_t read_redirected(const Redirected &socket, int fd, const iovec *pieces, size_t count) {
    if (total_length(pieces, count) == 0) {
        return 0;
    }
    Received received;
    return receive_redirected(socket, fd, pieces, count, 0, &received);
}

}  // namespace

ssize_t receive_message(const Redirected &socket, int fd, msghdr *message, int flags) {
    if (message == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Received received;
    received.source = static_cast<sockaddr *>(message->msg_name);
    received.source_len = &message->msg_namelen;
    const ssize_t got =
        receive_redirected(socket, fd, message->msg_iov, message->msg_iovlen, flags, &received);
    if (got >= 0) {
        message->msg_controllen = 0;
        message->msg_flags = received.flags;
    }
    return got;
}

ssize_t read_pieces(const Redirected &socket, int fd, const iovec *pieces, int count) {
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    return read_redirected(socket, fd, pieces, static_cast<size_t>(count));
}

}  // namespace redirect
