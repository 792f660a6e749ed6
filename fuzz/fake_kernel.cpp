// The fake kernel's system calls and the expected outcome of a script.
#include "fake_kernel.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "dravctl.h"

namespace fake_kernel {

using fuzz::require;

namespace {

// The descriptor that stands for the netlink socket: a real descriptor on
// /dev/null that stays open for the life of the process, so no other open()
// can be handed its number.
int netlink_fd() {
    // The static opens the descriptor on the first call and keeps it, so each exchange gets the
    // same number.
    static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

// One exchange's script and what has been seen of it, shared by the system calls below.
// `record.events_taken` doubles as the position in `events`: advancing the count moves the script
// on.
struct State {
    uint8_t *frame = nullptr;
    size_t frame_size = 0;
    std::vector<Event> events;
    bool refuse_socket = false;
    bool open = false;
    bool interrupt_pending = false;  // the next event's EINTR is still to come
    int status_flags = O_RDWR;
    Record record;
};

// A function-local static is built on first use, so a call that is only passing through to libc
// during start-up still finds a constructed State.
State &state() {
    static State instance;
    return instance;
}

// The library's numbering of requests (see expected_outcome), which lasts as
// long as the process.
struct Numbering {
    uint32_t last = 0;  // 0: no exchange has run out of time
    // Set by late() when a reply carries the request's number or one in `since_answered`, and not
    // cleared again. From then on a reply numbered 0 is late too.
    bool echoes = false;
    // The numbers of the requests since the last one whose reply was taken,
    // that one's included: a reply that carries any of them is late.
    std::unordered_set<uint32_t> since_answered;
};

// The step between two numbers, as the header gives it.
constexpr uint32_t kStep = 0x9E3779B9u;

// Whether a reply that carries `got` is another request's, to the request
// numbered `seq`.
bool late(Numbering &numbers, uint32_t got, uint32_t seq) {
    // Callers pass a nonzero `seq`, so this match cannot be confused with the case of 0 below.
    // `seq` itself joins `since_answered` only after its outcome is known.
    if (got == seq) {
        numbers.echoes = true;
        return false;
    }
    // A 0 is taken until an echo has been seen, and dropped afterwards.
    if (got == 0) {
        return numbers.echoes;
    }
    if (numbers.since_answered.count(got) != 0) {
        numbers.echoes = true;
        return true;
    }
    return false;
}

Numbering &numbering() {
    static Numbering instance;
    return instance;
}

template <typename Fn>
Fn real(const char *name) {
    // RTLD_NEXT finds the definition after this executable's own, which is libc's. Calling the
    // function by its plain name here would lead back into the fake.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool is_fake(int fd) {
    // `open` is tested first, so the number counts as fake only between a successful socket() and
    // its close(); outside that span calls on it go to libc.
    return state().open && fd == netlink_fd();
}

// The frame that the library was given, as a range: a receive or send must
// stay inside it.
bool inside_frame(const void *buffer, size_t length) {
    const State &s = state();
    const auto *begin = static_cast<const uint8_t *>(buffer);
    // `length` is compared with the frame size before the subtraction, which therefore cannot
    // wrap. In a 100-byte frame, 40 bytes at offset 60 pass (60 <= 60), while 41 bytes there fail
    // (60 > 59).
    return begin >= s.frame && length <= s.frame_size &&
           static_cast<size_t>(begin - s.frame) <= s.frame_size - length;
}

const Event *next_event() {
    State &s = state();
    // Only looks at the event; poll and recvfrom advance `events_taken` themselves. A null result
    // means that the script is used up.
    return s.record.events_taken < s.events.size() ? &s.events[s.record.events_taken] : nullptr;
}

}  // namespace

void arm(void *frame, size_t frame_size, std::vector<Event> events, bool refuse_socket) {
    State &s = state();
    require(!s.open, "a socket of the previous exchange is still open");
    s.frame = static_cast<uint8_t *>(frame);
    s.frame_size = frame_size;
    s.events = std::move(events);
    s.refuse_socket = refuse_socket;
    // Loads the first event's interruption; recvfrom does the same for each later event when it
    // takes the one before.
    s.interrupt_pending = !s.events.empty() && s.events[0].interrupted_first;
    s.status_flags = O_RDWR;
    // Clearing the record also rewinds the script, since `events_taken` is its position.
    s.record = Record{};
}

const Record &record() {
    // The reference is to the live record, so the next arm() clears what an earlier caller still
    // holds.
    return state().record;
}

namespace {

// The outcome, and whether a reply was taken.
std::pair<Outcome, bool> outcome_of(const std::vector<uint8_t> &request,
                                    const std::vector<Event> &events, uint32_t seq) {
    Numbering &numbers = numbering();
    // The frame starts as the request because replies land on top of it, and the failure status
    // stands until a reply is taken.
    Outcome outcome{DRAV_STATUS_FAILURE, request, 0};
    for (const Event &event : events) {
        // Counted before the kind is looked at: a failed poll or receive uses up its event as
        // well, just as poll and recvfrom below count it.
        ++outcome.events_taken;
        if (event.kind != Event::kDatagram) {
            return {outcome, false};
        }
        const size_t received = std::min(event.bytes.size(), request.size());
        if (received == 0) {
            return {outcome, false};
        }
        // The copy comes before the sender and number are checked, so dropped datagrams leave
        // their bytes too. With a 200-byte message, a dropped 200-byte datagram followed by one of
        // 120 bytes leaves bytes 120 to 199 from the first.
        std::copy_n(event.bytes.begin(), received, outcome.frame.begin());
        const bool from_kernel = event.address_len >= sizeof(sockaddr_nl) &&
                                 event.family == AF_NETLINK && event.port == 0;
        if (!from_kernel) {
            continue;
        }
        // Tested after the sender: a short datagram from someone else is skipped, but a short one
        // from the kernel ends the exchange.
        if (received < sizeof(bridge_msg_header)) {
            return {outcome, false};
        }
        // An unnumbered request has nothing to compare with, so the first whole header from the
        // kernel is its reply, whatever number it carries.
        if (seq != 0) {
            uint32_t got = 0;
            memcpy(&got, outcome.frame.data() + offsetof(bridge_msg_header, nlmsg_seq), sizeof got);
            if (late(numbers, got, seq)) {
                continue;
            }
        }
        memcpy(&outcome.status, outcome.frame.data() + offsetof(bridge_msg_header, status),
               sizeof outcome.status);
        return {outcome, true};
    }
    // Nothing more arrives: the wait runs out, and numbering begins.
    if (numbers.last == 0) {
        // Only a wait that runs out gets here, not a failed poll or receive. This value itself
        // goes to no request at this point: sendto adds the step first, so the next request is
        // numbered 0x3C6EF372, twice kStep modulo 2^32.
        numbers.last = kStep;
    }
    return {outcome, false};
}

}  // namespace

Outcome expected_outcome(const std::vector<uint8_t> &request, const std::vector<Event> &events) {
    Numbering &numbers = numbering();
    // The number was set by sendto, so this must run after the send and before the next arm()
    // clears the record.
    const uint32_t seq = state().record.number;
    auto [outcome, taken] = outcome_of(request, events, seq);
    if (seq != 0 && taken) {
        // A taken reply makes the older numbers irrelevant, but this one stays so that a second
        // reply to the same request is recognised as late.
        numbers.since_answered = {seq};
    } else if (seq != 0) {
        // Without a taken reply the set grows: if requests A and B go unanswered and C is
        // answered, it holds A and B until C replaces them.
        numbers.since_answered.insert(seq);
    }
    return outcome;
}

std::vector<Event> read_events(fuzz::Reader &input) {
    std::vector<Event> events(input.u8() % 8);
    for (Event &event : events) {
        const uint8_t flags = input.u8();
        event.interrupted_first = (flags & 0x80) != 0;
        event.family = AF_NETLINK;
        event.port = 0;
        event.address_len = sizeof(sockaddr_nl);
        // The datagram is read before the sender's fields below; changing that order would change
        // what existing inputs mean.
        event.bytes = input.bytes(input.u16() % 8192);
        // For example, flags 0xA0 have bit 7 set, so one EINTR comes first, and (0xA0 >> 4) & 7 is
        // 2, so a port follows.
        switch ((flags >> 4) & 7) {
        case 2:
            // The input may give 0 here, in which case the datagram still counts as the kernel's.
            event.port = input.u32();
            break;
        case 3:
            event.family = input.u16();
            break;
        case 4:
            event.address_len = input.u8();
            break;
        case 5:
            event.kind = Event::kRecvError;
            break;
        case 6:
            event.kind = Event::kPollError;
            break;
        default:
            break;
        }
    }
    return events;
}

}  // namespace fake_kernel

using fake_kernel::state;
using fuzz::require;

extern "C" {

int socket(int domain, int type, int protocol) {
    if (domain != AF_NETLINK) {
        return fake_kernel::real<int (*)(int, int, int)>("socket")(domain, type, protocol);
    }
    auto &s = state();
    require(type == SOCK_RAW, "netlink socket is not SOCK_RAW");
    require(!s.open, "a second netlink socket while one is open");
    // Counted before the refusal, so a refused exchange shows one socket opened and none closed.
    ++s.record.sockets_opened;
    s.record.protocol = protocol;
    if (s.refuse_socket) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    s.open = true;
    return fake_kernel::netlink_fd();
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    const long argument = va_arg(args, long);
    va_end(args);
    if (!fake_kernel::is_fake(fd)) {
        return fake_kernel::real<int (*)(int, int, ...)>("fcntl")(fd, command, argument);
    }
    auto &s = state();
    if (command == F_GETFL) {
        return s.status_flags;
    }
    require(command == F_SETFL, "fcntl other than F_GETFL or F_SETFL");
    s.status_flags = static_cast<int>(argument);
    // Recomputed on each F_SETFL, so the record tells how the socket was last set.
    s.record.nonblocking = (argument & O_NONBLOCK) != 0;
    return 0;
}

int bind(int fd, const sockaddr *address, socklen_t length) {
    if (!fake_kernel::is_fake(fd)) {
        return fake_kernel::real<int (*)(int, const sockaddr *, socklen_t)>("bind")(fd, address,
                                                                                    length);
    }
    require(length == sizeof(sockaddr_nl), "bind with a length other than sockaddr_nl's");
    const auto *local = reinterpret_cast<const sockaddr_nl *>(address);
    require(local->nl_family == AF_NETLINK, "bind to another family");
    auto &s = state();
    s.record.bound = true;
    // The port is recorded but not judged here; that is left to the fuzz program.
    s.record.bound_port = local->nl_pid;
    return 0;
}

int setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    if (!fake_kernel::is_fake(fd)) {
        return fake_kernel::real<int (*)(int, int, int, const void *, socklen_t)>("setsockopt")(
            fd, level, option, value, length);
    }
    require(level == SOL_SOCKET && length == sizeof(int), "setsockopt of an unexpected kind");
    int size = 0;
    memcpy(&size, value, sizeof size);
    auto &s = state();
    if (option == SO_SNDBUFFORCE) {
        s.record.send_buffer = size;
    } else {
        require(option == SO_RCVBUFFORCE, "setsockopt of another option");
        s.record.receive_buffer = size;
    }
    return 0;
}

ssize_t sendto(int fd, const void *buffer, size_t length, int flags, const sockaddr *address,
               socklen_t address_len) {
    if (!fake_kernel::is_fake(fd)) {
        return fake_kernel::real<ssize_t (*)(int, const void *, size_t, int, const sockaddr *,
                                             socklen_t)>("sendto")(fd, buffer, length, flags,
                                                                   address, address_len);
    }
    require(fake_kernel::inside_frame(buffer, length), "send reaches past the frame");
    require(address_len == sizeof(sockaddr_nl), "send to an address of another length");
    const auto *kernel = reinterpret_cast<const sockaddr_nl *>(address);
    require(kernel->nl_family == AF_NETLINK && kernel->nl_pid == 0, "send to someone else");
    auto &s = state();
    ++s.record.sends;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // Copied at the time of the send, because replies will overwrite the frame. The copy's size is
    // also the length that recvfrom insists on.
    s.record.request.assign(bytes, bytes + length);
    fake_kernel::Numbering &numbers = fake_kernel::numbering();
    // Numbering stays off at 0 until expected_outcome has seen a wait run out, so skipping that
    // call for an exchange would put the two out of step.
    if (numbers.last != 0) {
        numbers.last += fake_kernel::kStep;
    }
    s.record.number = numbers.last;
    return static_cast<ssize_t>(length);
}

int poll(pollfd *fds, nfds_t count, int timeout) {
    if (count != 1 || !fake_kernel::is_fake(fds[0].fd)) {
        return fake_kernel::real<int (*)(pollfd *, nfds_t, int)>("poll")(fds, count, timeout);
    }
    auto &s = state();
    require(s.record.sends == 1, "waiting for a reply before the request went out");
    require(fds[0].events == POLLIN, "poll for something other than POLLIN");
    require(timeout >= 0 && timeout <= DRAVCTL_REPLY_WAIT_MS, "poll outside the library's wait");
    ++s.record.polls;
    // A script of seven interrupted events accounts for 15 polls: two for each event and one that
    // runs out. The limit turns an endless wait loop into a crash.
    require(s.record.polls <= 64, "poll goes on after the script has ended");
    const fake_kernel::Event *event = fake_kernel::next_event();
    if (event == nullptr) {
        fds[0].revents = 0;
        return 0;  // the wait runs out
    }
    // The interruption uses up no event: the flag is cleared and the next poll meets the same
    // event.
    if (s.interrupt_pending) {
        s.interrupt_pending = false;
        errno = EINTR;
        return -1;
    }
    if (event->kind == fake_kernel::Event::kPollError) {
        // Taken here because recvfrom is not meant to see this kind of event.
        ++s.record.events_taken;
        errno = ENOMEM;
        return -1;
    }
    // Readiness leaves the event in place for recvfrom to take, and a scripted receive error is
    // reported as ready too.
    fds[0].revents = POLLIN;
    return 1;
}

ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *address,
                 socklen_t *address_len) {
    if (!fake_kernel::is_fake(fd)) {
        return fake_kernel::real<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>(
            "recvfrom")(fd, buffer, length, flags, address, address_len);
    }
    auto &s = state();
    require(fake_kernel::inside_frame(buffer, length), "receive could write past the frame");
    require(length == s.record.request.size(), "receive length differs from the message length");
    const fake_kernel::Event *event = fake_kernel::next_event();
    require(event != nullptr && event->kind != fake_kernel::Event::kPollError,
            "receive without a datagram that poll reported");
    ++s.record.events_taken;
    // The position has just moved on, so this is the event after the one being delivered; `event`
    // still points into the unchanged script.
    const fake_kernel::Event *following = fake_kernel::next_event();
    s.interrupt_pending = following != nullptr && following->interrupted_first;
    if (event->kind == fake_kernel::Event::kRecvError) {
        errno = ENOBUFS;
        return -1;
    }
    // A datagram socket hands over at most `length` bytes of a datagram and
    // drops the rest.
    const size_t received = std::min(length, event->bytes.size());
    std::copy_n(event->bytes.begin(), received, static_cast<uint8_t *>(buffer));
    if (address != nullptr && address_len != nullptr) {
        sockaddr_nl sender{};
        sender.nl_family = event->family;
        sender.nl_pid = event->port;
        // At most the caller's buffer length is written, while the length reported next is the
        // script's, which may be shorter or longer than the address.
        memcpy(address, &sender, std::min<size_t>(*address_len, sizeof sender));
        *address_len = event->address_len;
    }
    return static_cast<ssize_t>(received);
}

int close(int fd) {
    if (!fake_kernel::is_fake(fd)) {
        return fake_kernel::real<int (*)(int)>("close")(fd);
    }
    auto &s = state();
    // The descriptor on /dev/null is not really closed; the fake merely stops claiming its number,
    // which the next socket() hands out again.
    s.open = false;
    ++s.record.sockets_closed;
    return 0;
}

}  // extern "C"
