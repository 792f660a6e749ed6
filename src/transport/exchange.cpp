// One request/reply exchange with the module over a raw netlink socket.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include "cause.hpp"
#include "bound_now.hpp"
#include "deadline.hpp"
#include "dravctl_numbers.h"
#include "frame.hpp"
#include "port_id.hpp"
#include "socket.hpp"

namespace {

using dravctl::bound_now;
using dravctl::last_cause;
using dravctl::local_failure;

constexpr int kReplyTimeoutMs = DRAVCTL_REPLY_WAIT_MS;

// Every socket of a process binds the same port id, so a reply that comes
// after its request has timed out reaches whichever request of the process
// waits then. Until a request has timed out there is no late reply to fear,
// and requests go out with nlmsg_seq as the caller prepared it (0). From the
// first timeout on, each request carries a number of its own, the next of a
// sequence that steps by a large odd constant, so that no counter, constant
// or small number that a module writes of its own meets the numbers just
// sent but by a chance of a few in 2^32.
//
// Only a module that echoes the header can show a reply to be late, so only
// such a reply is dropped: one that carries the number of a request sent
// since the module last answered one (every request that timed out since,
// however many, and the one answered then), or 0 once the module has echoed
// a number of ours (the late reply of the request that timed out first,
// which went out with 0). Every other reply is taken: a module that answers
// with 0, a constant, a counter of its own or random numbers is served after
// any number of timeouts, at the price that the late reply of a request
// that timed out cannot be told from the answer to the next.
struct Sequence {
    uint32_t last;      // 0: no request has timed out; else the number sent last
    uint32_t answered;  // the number of the request whose reply was taken last; 0: none yet
    bool echoes;        // the module has answered with a number of ours
};
Sequence sequence;

constexpr uint32_t kSequenceStep = 0x9E3779B9u;

// The step's inverse modulo 2^32 (the step is odd), so that the distance
// between two numbers, counted in steps, is one multiplication away: each
// Newton step doubles the bits that are right.
constexpr uint32_t inverse(uint32_t odd) {
    uint32_t x = odd;
    for (int i = 0; i < 5; ++i) {
        x *= 2 - odd * x;
    }
    return x;
}
constexpr uint32_t kStepInverse = inverse(kSequenceStep);
static_assert(kSequenceStep * kStepInverse == 1);

uint32_t next_sequence() {
    if (sequence.last != 0) {
        sequence.last += kSequenceStep;
    }
    return sequence.last;
}

// Whether a reply to the request numbered `seq` carries a number that shows
// it to be another request's. Numbers are counted in steps back from `seq`:
// those from 1 to the answered request's are the requests sent since.
bool late(uint32_t got, uint32_t seq) {
    const uint32_t back = (seq - got) * kStepInverse;
    const uint32_t since = (seq - sequence.answered) * kStepInverse;
    const bool dropped = got == 0 ? sequence.echoes : back != 0 && back <= since;
    if (got == seq || (got != 0 && dropped)) {
        sequence.echoes = true;
    }
    if (!dropped) {
        sequence.answered = seq;
    }
    return dropped;
}

// Where every request goes: the kernel's port id, 0.
constexpr sockaddr_nl kKernel = {AF_NETLINK, 0, 0, 0};

sockaddr_nl netlink_address(uint32_t port) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = port;
    address.nl_groups = 0;
    return address;
}

// A socket-buffer size that the kernel refused: records the cause, then
// prints the option's name, a colon and the system's text for the error as
// one line on standard error. Recording the cause leaves errno as the failed
// call set it, which is what perror prints.
uint32_t buffer_refused(const char *option_name, uint32_t cause) {
    const uint32_t status = local_failure(cause);
    bound_now(perror)(option_name);
    return status;
}

bool from_kernel(const sockaddr_nl &sender, socklen_t sender_len) {
    return sender_len >= sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
}

// The status of the reply in the frame, recorded as the request's cause.
uint32_t reply_status(const void *frame) {
    const uint32_t status = static_cast<const bridge_msg_header *>(frame)->status;
    last_cause = {status == DRAV_STATUS_SUCCESS ? DRAV_CAUSE_NONE : DRAV_CAUSE_STATUS, status};
    return status;
}

uint32_t timed_out() {
    if (sequence.last == 0) {
        sequence.last = kSequenceStep;
    }
    last_cause.cause = DRAV_CAUSE_TIMEOUT;
    return DRAV_STATUS_FAILURE;
}

// Waits for the module's reply and receives it into the frame. Datagrams from
// anyone but the kernel, and replies to other requests (see Sequence), are
// dropped and the wait goes on, against the same deadline; a signal resumes
// the wait with the time that is left. A dropped datagram has passed through
// the frame too: where the real reply is shorter than it, the bytes behind
// the reply hold the dropped datagram's. Peeking at each sender first would
// cost every exchange another system call.
uint32_t receive_reply(int fd, void *frame, uint32_t length, uint32_t seq) {
    const dravctl::Deadline deadline(kReplyTimeoutMs);
    const auto *header = static_cast<const bridge_msg_header *>(frame);
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = bound_now(poll)(&waiting, 1, deadline.remaining_ms());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return timed_out();
        }
        if (ready < 0) {
            return local_failure(DRAV_CAUSE_RECEIVE);
        }
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t received = bound_now(recvfrom)(
            fd, frame, length, MSG_WAITALL, reinterpret_cast<sockaddr *>(&sender), &sender_len);
        // Readable, yet nothing to take: the datagram that woke the wait
        // was dropped on the way (a socket that is not the kernel's may do
        // so), and the wait goes on.
        if (received < 0 && errno == EAGAIN) {
            continue;
        }
        if (received <= 0) {
            return local_failure(DRAV_CAUSE_RECEIVE);
        }
        if (!from_kernel(sender, sender_len)) {
            continue;
        }
        // A reply shorter than the header carries no status of its own.
        if (static_cast<size_t>(received) < sizeof(bridge_msg_header)) {
            last_cause = {DRAV_CAUSE_RECEIVE, 0};
            return DRAV_STATUS_FAILURE;
        }
        if (seq != 0 && late(header->nlmsg_seq, seq)) {
            continue;
        }
        return reply_status(frame);
    }
}

}  // namespace

namespace dravctl {

uint32_t exchange(int32_t msg_type, void *frame, int32_t payload_len, int32_t netlink_protocol) {
    if (frame == nullptr || payload_len < 0 || payload_len > kMaxPayloadLen) {
        last_cause.cause = DRAV_CAUSE_ARGUMENT;
        return DRAV_STATUS_FAILURE;
    }
    const uint32_t port = port_id();

    const Socket sock(bound_now(socket)(AF_NETLINK, SOCK_RAW, netlink_protocol));
    if (!sock.valid()) {
        return local_failure(DRAV_CAUSE_SOCKET);
    }
    const int flags = bound_now(fcntl)(sock.fd(), F_GETFL);
    if (bound_now(fcntl)(sock.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return local_failure(DRAV_CAUSE_SOCKET);
    }

    // A failed bind is no reason to give up: the send binds the socket to an
    // address of its own, and the reply comes back to that.
    const sockaddr_nl local = netlink_address(port);
    (void)bound_now(bind)(sock.fd(), reinterpret_cast<const sockaddr *>(&local), sizeof local);

    const uint32_t length = message_length(static_cast<uint32_t>(payload_len));
    auto *header = static_cast<bridge_msg_header *>(frame);
    header->nlmsg_len = length;
    header->nlmsg_type = static_cast<uint16_t>(msg_type);
    header->nlmsg_flags = 0;
    header->nlmsg_pid = port;
    const uint32_t seq = next_sequence();
    if (seq != 0) {
        header->nlmsg_seq = seq;
    }

    const int buffer_size = static_cast<int>(length);
    if (bound_now(setsockopt)(sock.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer_size,
                              sizeof buffer_size) != 0) {
        return buffer_refused("Setsockopt SO_SNDBUF", DRAV_CAUSE_SNDBUF);
    }
    if (bound_now(setsockopt)(sock.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_size,
                              sizeof buffer_size) != 0) {
        return buffer_refused("Setsockopt SO_RCVBUF", DRAV_CAUSE_RCVBUF);
    }

    if (bound_now(sendto)(sock.fd(), frame, length, 0, reinterpret_cast<const sockaddr *>(&kKernel),
                          sizeof kKernel) <= 0) {
        return local_failure(DRAV_CAUSE_SEND);
    }
    return receive_reply(sock.fd(), frame, length, seq);
}

}  // namespace dravctl

extern "C" DRAVCTL_API uint32_t netlink_msg(int32_t msg_type, void *frame, int32_t payload_len,
                                            int32_t netlink_protocol) {
    return dravctl::exchange(msg_type, frame, payload_len, netlink_protocol);
}
