// A preloadable library that points a process's netlink sockets of the
// protocols that the module stand-in named by $DRAVCTL_STANDIN serves at that
// stand-in, and leaves every other socket to the kernel.
//
// socket() asks the stand-in whether it serves the protocol. A SOCK_RAW or
// SOCK_DGRAM socket of a protocol it serves becomes an AF_UNIX datagram
// socket that keeps the netlink behaviour the control library relies on:
//  - bind() to a port id is exclusive (EADDRINUSE); a bind to port id 0, or
//    the first send of an unbound socket, picks a port id as the kernel's
//    autobind does: the process id if it is free, else a free negative one;
//  - a send to nl_pid 0, or a send with no address (send, write, writev,
//    sendmsg without msg_name), reaches the stand-in, which answers the
//    sender; sendmsg and writev send their pieces as one frame, and
//    sendmsg's ancillary data is not passed on;
//  - a receive (recvfrom, recvmsg, recv, read, readv) reports the stand-in as
//    nl_pid 0 in a sockaddr_nl, anyone else as its port id, and cuts a
//    datagram to the receive length (its whole length with MSG_TRUNC, and
//    recvmsg's msg_flags say MSG_TRUNC when it was cut), with MSG_PEEK
//    leaving it queued;
//  - getsockname() gives a sockaddr_nl with the socket's port id (0 while
//    unbound), and getsockopt() SO_TYPE, SO_DOMAIN and SO_PROTOCOL give the
//    type the socket was made with, AF_NETLINK and the netlink protocol.
// Every send and every receive goes through one worker of each kind, so the
// points below hold whichever call a program uses.
// Any other netlink protocol (route, uevent, generic netlink, ...) is the
// kernel's own socket, and so is every netlink socket while the variable is
// unset or no stand-in runs under the name: the kernel decides what it
// supports, and the calls on such a socket stay the real system calls.
//
// A redirected socket behaves as the kernel's netlink socket does in these
// points as well:
//  - a send to nl_pid 0 never fails because the stand-in is busy: while the
//    stand-in's queue is full it waits for room, at most 1500 ms, three
//    quarters of the exchange's own wait (then EAGAIN), queued with the
//    other senders that wait there;
//  - a frame too long for one datagram travels in a file beside it
//    (address.hpp), both ways, so that the whole tables fit; a receive reads
//    such a file only when it comes from the stand-in or a redirected peer
//    and is shared memory (a memfd), and drops any other descriptor with its
//    datagram, which a kernel's socket would never have queued;
//  - a send of 0 bytes fails with ENODATA (before any check of its address),
//    and a read of 0 bytes returns 0 and leaves the next frame queued;
//  - socket() leaves a type other than SOCK_RAW and SOCK_DGRAM, and a
//    protocol beyond MAX_LINKS, to the kernel, which refuses them;
//  - a second bind() to the port id it holds succeeds, to any other fails
//    with EINVAL;
//  - dup, dup2, dup3, fcntl(F_DUPFD, F_DUPFD_CLOEXEC) give a copy that is
//    redirected as the original is; close, close_range and closefrom, and
//    dup2/dup3 onto a redirected number, forget it; a number whose socket
//    went by a path that the redirect does not see (fclose() of a FILE
//    made with fdopen(), a raw close or close_range system call) holds
//    another inode, by which it is forgotten on its next use; descriptors
//    of any number are tracked.
// A $DRAVCTL_STANDIN longer than an abstract address holds (address.hpp)
// names no stand-in: the redirect says so once on standard error and
// leaves every socket to the kernel.
//
// fcntl's other commands, poll and close stay the real system calls on a
// redirected socket too, and so does setsockopt: the kernel still checks CAP_NET_ADMIN for the
// forcing buffer options. With $DRAVCTL_STANDIN_UNPRIVILEGED set to 1, a
// forcing buffer option (SO_SNDBUFFORCE, SO_RCVBUFFORCE) that the kernel
// refuses with EPERM on a redirected socket is retried as the plain one
// (SO_SNDBUF, SO_RCVBUF), so that a program runs against the stand-in as an
// ordinary user. No other socket sees the setting.
//
// The redirect's parts, a file each: which sockets are redirected
// (redirected_socket), the marks of their descriptors (descriptor_marks,
// on the table that the capture preload shares), their port ids
// (port_table), the send path (send_path), the receive path
// (receive_path), the socket options (socket_options), and the next
// definitions that it passes calls on to (next_calls). The definitions here
// are the symbols a program's calls reach: each hands its call to one of
// those parts.
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "descriptor_marks.hpp"
#include "next_calls.hpp"
#include "port_table.hpp"
#include "receive_path.hpp"
#include "redirected_socket.hpp"
#include "send_path.hpp"
#include "socket_options.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace redirect;

EXPORT int socket(int domain, int type, int protocol) {
    return open_socket(domain, type, protocol);
}

EXPORT int bind(int fd, const sockaddr *address, socklen_t length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_bind()(fd, address, length);
    }
    return bind_port(socket, fd, address, length);
}

EXPORT int getsockname(int fd, sockaddr *address, socklen_t *length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_getsockname()(fd, address, length);
    }
    return port_name(socket, fd, address, length);
}

EXPORT int getsockopt(int fd, int level, int option, void *value, socklen_t *length) {
    Redirected socket{};
    if (level != SOL_SOCKET || !redirected(fd, &socket)) {
        return real_getsockopt()(fd, level, option, value, length);
    }
    return socket_option(socket, fd, level, option, value, length);
}

EXPORT ssize_t sendto(int fd, const void *buffer, size_t length, int flags,
                      const sockaddr *destination, socklen_t destination_len) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_sendto()(fd, buffer, length, flags, destination, destination_len);
    }
    const iovec piece{const_cast<void *>(buffer), length};
    return send_redirected(socket, fd, &piece, 1, flags, destination, destination_len);
}

EXPORT ssize_t send(int fd, const void *buffer, size_t length, int flags) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_send()(fd, buffer, length, flags);
    }
    const iovec piece{const_cast<void *>(buffer), length};
    return send_redirected(socket, fd, &piece, 1, flags, nullptr, 0);
}

EXPORT ssize_t sendmsg(int fd, const msghdr *message, int flags) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_sendmsg()(fd, message, flags);
    }
    return send_message(socket, fd, message, flags);
}

EXPORT ssize_t write(int fd, const void *buffer, size_t length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_write()(fd, buffer, length);
    }
    const iovec piece{const_cast<void *>(buffer), length};
    return send_redirected(socket, fd, &piece, 1, 0, nullptr, 0);
}

EXPORT ssize_t writev(int fd, const iovec *pieces, int count) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_writev()(fd, pieces, count);
    }
    return send_pieces(socket, fd, pieces, count);
}

EXPORT ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *source,
                        socklen_t *source_len) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_recvfrom()(fd, buffer, length, flags, source, source_len);
    }
    const iovec piece{buffer, length};
    Received received;
    received.source = source;
    received.source_len = source_len;
    return receive_redirected(socket, fd, &piece, 1, flags, &received);
}

EXPORT ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_recv()(fd, buffer, length, flags);
    }
    const iovec piece{buffer, length};
    Received received;
    return receive_redirected(socket, fd, &piece, 1, flags, &received);
}

EXPORT ssize_t recvmsg(int fd, msghdr *message, int flags) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_recvmsg()(fd, message, flags);
    }
    return receive_message(socket, fd, message, flags);
}

EXPORT ssize_t read(int fd, void *buffer, size_t length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_read()(fd, buffer, length);
    }
    const iovec piece{buffer, length};
    return read_pieces(socket, fd, &piece, 1);
}

EXPORT ssize_t readv(int fd, const iovec *pieces, int count) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_readv()(fd, pieces, count);
    }
    return read_pieces(socket, fd, pieces, count);
}

EXPORT int setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    return set_socket_option(fd, level, option, value, length);
}

EXPORT int close(int fd) {
    return close_marked(fd);
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
    return close_range_marked(first, last, flags);
}

EXPORT void closefrom(int first) {
    closefrom_marked(first);
}

EXPORT int dup(int fd) {
    return copied(fd, real_dup()(fd));
}

// dup2 and dup3 close whatever `copy` held, so a number that a redirected
// socket held becomes the original's kind of descriptor.
EXPORT int dup2(int fd, int copy) {
    return copied(fd, real_dup2()(fd, copy));
}

EXPORT int dup3(int fd, int copy, int flags) {
    return copied(fd, real_dup3()(fd, copy, flags));
}

EXPORT int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = fcntl_copying("fcntl", fd, command, arguments);
    va_end(arguments);
    return result;
}

EXPORT int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = fcntl_copying("fcntl64", fd, command, arguments);
    va_end(arguments);
    return result;
}

// 32-bit programs built with a 64-bit time_t call fcntl by this name.
EXPORT int __fcntl_time64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = fcntl_copying("__fcntl_time64", fd, command, arguments);
    va_end(arguments);
    return result;
}
