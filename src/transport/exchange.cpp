// One request/reply exchange with the module over a raw netlink socket.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "deadline.hpp"
#include "frame.hpp"
#include "port_id.hpp"
#include "socket.hpp"

namespace {

constexpr int kReplyTimeoutMs = 2000;
static_assert(kReplyTimeoutMs <= dravctl::Deadline::kMaxTimeoutMs);

sockaddr_nl netlink_address(uint32_t port) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = port;
    address.nl_groups = 0;
    return address;
}

// On failure prints the prefix, which ends in ": ", and the system's text for
// the error as one line on standard error. perror() would add a second ": ".
bool force_buffer(int fd, int option, int size, const char *failure_prefix) {
    if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) {
        fprintf(stderr, "%s%s\n", failure_prefix, strerror(errno));
        return false;
    }
    return true;
}

bool from_kernel(const sockaddr_nl &sender, socklen_t sender_len) {
    return sender_len >= sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
}

// Waits for the module's reply and receives it into the frame. Datagrams from
// anyone but the kernel are dropped and the wait goes on, against the same
// deadline; a signal resumes the wait with the time that is left. A dropped
// datagram has passed through the frame too: where the real reply is shorter
// than it, the bytes behind the reply hold the dropped datagram's. Peeking at
// each sender first would cost every exchange another system call.
uint32_t receive_reply(int fd, void *frame, uint32_t length) {
    const dravctl::Deadline deadline(kReplyTimeoutMs);
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, deadline.remaining_ms());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return DRAV_STATUS_FAILURE;
        }
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t received = recvfrom(fd, frame, length, MSG_WAITALL,
                                          reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (received <= 0) {
            return DRAV_STATUS_FAILURE;
        }
        if (!from_kernel(sender, sender_len)) {
            continue;
        }
        // A reply shorter than the header carries no status of its own.
        if (static_cast<size_t>(received) < sizeof(bridge_msg_header)) {
            return DRAV_STATUS_FAILURE;
        }
        return static_cast<const bridge_msg_header *>(frame)->status;
    }
}

}  // namespace

namespace dravctl {

uint32_t exchange(int32_t msg_type, void *frame, int32_t payload_len, int32_t netlink_protocol) {
    if (frame == nullptr || payload_len < 0 || payload_len > kMaxPayloadLen) {
        return DRAV_STATUS_FAILURE;
    }
    const uint32_t port = port_id();

    const Socket sock(socket(AF_NETLINK, SOCK_RAW, netlink_protocol));
    if (!sock.valid()) {
        return DRAV_STATUS_FAILURE;
    }
    const int flags = fcntl(sock.fd(), F_GETFL);
    if (fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return DRAV_STATUS_FAILURE;
    }

    // A failed bind is no reason to give up: the send binds the socket to an
    // address of its own, and the reply comes back to that.
    const sockaddr_nl local = netlink_address(port);
    (void)bind(sock.fd(), reinterpret_cast<const sockaddr *>(&local), sizeof local);

    const uint32_t length = message_length(static_cast<uint32_t>(payload_len));
    auto *header = static_cast<bridge_msg_header *>(frame);
    header->nlmsg_len = length;
    header->nlmsg_type = static_cast<uint16_t>(msg_type);
    header->nlmsg_flags = 0;
    header->nlmsg_pid = port;

    const int buffer_size = static_cast<int>(length);
    if (!force_buffer(sock.fd(), SO_SNDBUFFORCE, buffer_size, "Setsockopt SO_SNDBUF: ") ||
        !force_buffer(sock.fd(), SO_RCVBUFFORCE, buffer_size, "Setsockopt SO_RCVBUF: ")) {
        return DRAV_STATUS_FAILURE;
    }

    const sockaddr_nl kernel = netlink_address(0);
    if (sendto(sock.fd(), frame, length, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) <= 0) {
        return DRAV_STATUS_FAILURE;
    }
    return receive_reply(sock.fd(), frame, length);
}

}  // namespace dravctl

extern "C" DRAVCTL_API uint32_t netlink_msg(int32_t msg_type, void *frame, int32_t payload_len,
                                            int32_t netlink_protocol) {
    return dravctl::exchange(msg_type, frame, payload_len, netlink_protocol);
}
