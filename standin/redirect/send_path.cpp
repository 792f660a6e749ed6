// The send path: the frame's one datagram (or file), the wait for a busy
// stand-in, and the checks of a send in the kernel's order.
#include "send_path.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "address.hpp"
#include "dravctl_numbers.h"

#include "frame_file.hpp"

#include "frame_pieces.hpp"
#include "next_calls.hpp"
#include "port_table.hpp"
#include "redirected_socket.hpp"

namespace redirect {

namespace {

int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// How long a send waits for a busy stand-in: three quarters of the exchange's own wait
// for a reply, far more than a stand-in that is serving needs to
// make room, and short enough that a stand-in that has stopped serving
// fails the send well before an exchange would have timed out.
constexpr int64_t kBusyWaitMs = int64_t{DRAVCTL_REPLY_WAIT_MS} * 3 / 4;
static_assert(kBusyWaitMs > 0 && kBusyWaitMs < DRAVCTL_REPLY_WAIT_MS);

// Makes a socket's sends block, for at most `ms`, while it lives: the
// kernel queues a blocked sender behind the others that wait for room in the
// same queue and wakes them one at a time, so that many senders waiting for
// a busy stand-in neither storm it nor starve each other. The socket's own
// flags and send timeout are put back afterwards.
class BlockingSends {
public:
    BlockingSends(int fd, int64_t ms) : fd_(fd) {
        flags_ = real_fcntl()(fd_, F_GETFL);
        socklen_t length = sizeof timeout_;
        if (flags_ < 0 ||
            real_getsockopt()(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout_, &length) != 0) {
            return;
        }
        timeval wait{};
        wait.tv_sec = static_cast<time_t>(ms / 1000);
        wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        if (real_setsockopt()(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
            return;
        }
        timeout_set_ = true;
        ok_ = real_fcntl()(fd_, F_SETFL, flags_ & ~O_NONBLOCK) == 0;
    }
    ~BlockingSends() {
        if (ok_) {
            real_fcntl()(fd_, F_SETFL, flags_);
        }
        if (timeout_set_) {
            real_setsockopt()(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout_, sizeof timeout_);
        }
    }
    BlockingSends(const BlockingSends &) = delete;
    BlockingSends &operator=(const BlockingSends &) = delete;

    bool ok() const {
        return ok_;
    }

private:
    int fd_;
    int flags_ = -1;
    timeval timeout_{};
    bool timeout_set_ = false;
    bool ok_ = false;
};

// A datagram, or a file where the frame is too long for one. A frame in
// pieces goes as one datagram, as the kernel gathers it into one message.
ssize_t send_once(int fd, const iovec *pieces, size_t count, size_t length, int flags,
                  const standin::UnixAddress &target) {
    msghdr message{};
    message.msg_name = const_cast<sockaddr *>(target.raw());
    message.msg_namelen = target.length;
    message.msg_iov = const_cast<iovec *>(pieces);
    message.msg_iovlen = count;
    const ssize_t sent = real_sendmsg()(fd, &message, flags);
    if (sent >= 0 || !standin::too_long_for_a_datagram(errno)) {
        return sent;
    }
    if (count == 1) {
        return standin::send_frame_in_file(fd, pieces[0].iov_base, length, flags, target.raw(),
                                           target.length, real_sendmsg());
    }
    const Buffer whole(length);
    if (whole.data() == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        memcpy(whole.data() + at, pieces[i].iov_base, pieces[i].iov_len);
        at += pieces[i].iov_len;
    }
    return standin::send_frame_in_file(fd, whole.data(), length, flags, target.raw(), target.length,
                                       real_sendmsg());
}

// One frame to the stand-in or a peer. A send to the stand-in that finds
// its queue full waits for room, as a send to the kernel never finds the
// module busy.
ssize_t send_frame(int fd, const iovec *pieces, size_t count, size_t length, int flags,
                   const standin::UnixAddress &target, bool to_module) {
    ssize_t sent = send_once(fd, pieces, count, length, flags, target);
    if (sent >= 0 || !to_module || (errno != EAGAIN && errno != EWOULDBLOCK) ||
        (flags & MSG_DONTWAIT) != 0) {
        return sent;
    }
    const int64_t deadline = now_ms() + kBusyWaitMs;
    for (int64_t left = kBusyWaitMs; left > 0; left = deadline - now_ms()) {
        const BlockingSends blocking(fd, left);
        if (!blocking.ok()) {
            break;
        }
        sent = send_once(fd, pieces, count, length, flags, target);
        if (sent >= 0 || errno != EINTR) {
            break;
        }
    }
    if (sent < 0 && errno == EWOULDBLOCK) {
        errno = EAGAIN;
    }
    return sent;
}

}  // namespace

// Every send of a redirected socket, checked in the kernel's order: no
// address (or a length of 0) is the kernel's port 0, as on an unconnected
// netlink socket.
ssize_t send_redirected(const Redirected &socket, int fd, const iovec *pieces, size_t count,
                        int flags, const sockaddr *destination, socklen_t destination_len) {
    if ((flags & MSG_OOB) != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const size_t length = total_length(pieces, count);
    if (length == 0) {
        errno = ENODATA;  // as the kernel's netlink socket answers an empty send
        return -1;
    }
    uint32_t peer = 0;
    if (destination != nullptr && destination_len != 0) {
        if (destination_len < sizeof(sockaddr_nl) || destination->sa_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        peer = reinterpret_cast<const sockaddr_nl *>(destination)->nl_pid;
    }
    uint32_t own = 0;
    if (!own_port(socket.name, socket.protocol, fd, &own) && autobind(socket.name, fd) != 0) {
        return -1;
    }
    const standin::UnixAddress target = peer == 0
                                            ? standin::module_address(socket.name, socket.protocol)
                                            : standin::port_address(socket.name, peer);
    return send_frame(fd, pieces, count, length, flags, target, peer == 0);
}

ssize_t send_message(const Redirected &socket, int fd, const msghdr *message, int flags) {
    if (message == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Ancillary data is not passed on: the stand-in takes a descriptor as a
    // frame in a file, and the kernel's netlink socket makes no use of one.
    return send_redirected(socket, fd, message->msg_iov, message->msg_iovlen, flags,
                           static_cast<const sockaddr *>(message->msg_name), message->msg_namelen);
}

ssize_t send_pieces(const Redirected &socket, int fd, const iovec *pieces, int count) {
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    return send_redirected(socket, fd, pieces, static_cast<size_t>(count), 0, nullptr, 0);
}

}  // namespace redirect
