// A preloadable library that points a process's netlink sockets of the
// protocols that the module stand-in named by $DRAVCTL_STANDIN serves at that
// stand-in, and leaves every other socket to the kernel.
//
// socket() asks the stand-in whether it serves the protocol. A socket of a
// protocol it serves becomes an AF_UNIX datagram socket that keeps the
// netlink behaviour the control library relies on:
//  - bind() to a port id is exclusive (EADDRINUSE), and an unbound socket
//    gets a unique address of its own when it sends;
//  - a send to nl_pid 0 reaches the stand-in, which answers the sender;
//  - recvfrom() reports the stand-in as nl_pid 0, anyone else as non-zero,
//    and cuts a datagram to the receive length.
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
//    (address.hpp), both ways, so that the whole tables fit;
//  - a send of 0 bytes fails with ENODATA;
//  - dup, dup2, dup3, fcntl(F_DUPFD, F_DUPFD_CLOEXEC) give a copy that is
//    redirected as the original is; close, close_range and closefrom, and
//    dup2/dup3 onto a redirected number, forget it; descriptors of any
//    number are tracked.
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
#include <dlfcn.h>
#include <errno.h>
#include <linux/close_range.h>
#include <linux/fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "../address.hpp"
#include "../frame_file.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr *, socklen_t);
using connect_fn = int (*)(int, const sockaddr *, socklen_t);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using close_fn = int (*)(int);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using close_range_fn = int (*)(unsigned, unsigned, int);
using closefrom_fn = void (*)(int);
using fcntl_fn = int (*)(int, int, ...);

template <typename Fn>
Fn next(const char *symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

socket_fn real_socket() { static const socket_fn fn = next<socket_fn>("socket"); return fn; }
bind_fn real_bind() { static const bind_fn fn = next<bind_fn>("bind"); return fn; }
connect_fn real_connect() { static const connect_fn fn = next<connect_fn>("connect"); return fn; }
sendto_fn real_sendto() { static const sendto_fn fn = next<sendto_fn>("sendto"); return fn; }
recvfrom_fn real_recvfrom() { static const recvfrom_fn fn = next<recvfrom_fn>("recvfrom"); return fn; }
close_fn real_close() { static const close_fn fn = next<close_fn>("close"); return fn; }
setsockopt_fn real_setsockopt() {
    static const setsockopt_fn fn = next<setsockopt_fn>("setsockopt");
    return fn;
}

dup_fn real_dup() { static const dup_fn fn = next<dup_fn>("dup"); return fn; }
dup2_fn real_dup2() { static const dup2_fn fn = next<dup2_fn>("dup2"); return fn; }
dup3_fn real_dup3() { static const dup3_fn fn = next<dup3_fn>("dup3"); return fn; }
close_range_fn real_close_range() {
    static const close_range_fn fn = next<close_range_fn>("close_range");
    return fn;
}
closefrom_fn real_closefrom() { static const closefrom_fn fn = next<closefrom_fn>("closefrom"); return fn; }
fcntl_fn real_fcntl() { static const fcntl_fn fn = next<fcntl_fn>("fcntl"); return fn; }

// The netlink protocol of each redirected descriptor, plus one; 0 for a
// descriptor that is not redirected. Descriptors come in blocks, made when a
// redirected socket first takes a number in them and kept for the life of
// the process, so that a lookup takes no lock: a block's pointer is set
// once, and every mark is an atomic of its own.
constexpr size_t kBlockBits = 12;
constexpr size_t kBlockSize = size_t{1} << kBlockBits;
constexpr size_t kBlocks = size_t{1} << (31 - kBlockBits);  // every non-negative int
using Block = std::atomic<int>[kBlockSize];
std::atomic<Block *> blocks[kBlocks];

std::atomic<int> *mark_of(int fd, bool make) {
    if (fd < 0) {
        return nullptr;
    }
    std::atomic<Block *> &slot = blocks[static_cast<size_t>(fd) >> kBlockBits];
    Block *block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
        if (!make) {
            return nullptr;
        }
        auto *made = static_cast<Block *>(calloc(1, sizeof(Block)));
        if (made == nullptr) {
            return nullptr;
        }
        if (!slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) {
            free(made);  // another thread made it first; `block` is that one
        } else {
            block = made;
        }
    }
    return &(*block)[static_cast<size_t>(fd) & (kBlockSize - 1)];
}

int protocol_of(int fd) {
    const std::atomic<int> *mark = mark_of(fd, false);
    return mark == nullptr ? -1 : mark->load() - 1;
}

// Marks `fd` as a redirected socket of `protocol`, or as none with -1.
// False when no room for the mark can be had.
bool mark(int fd, int protocol) {
    std::atomic<int> *slot = mark_of(fd, protocol >= 0);
    if (slot != nullptr) {
        slot->store(protocol + 1);
    }
    return slot != nullptr || protocol < 0;
}

void forget(int fd) { mark(fd, -1); }

// Forgets every descriptor from `first` to `last`, skipping blocks that
// were never made.
void forget_range(unsigned first, unsigned last) {
    if (first > static_cast<unsigned>(INT32_MAX)) {
        return;
    }
    if (last > static_cast<unsigned>(INT32_MAX)) {
        last = INT32_MAX;
    }
    for (size_t b = first >> kBlockBits; b <= (last >> kBlockBits); ++b) {
        Block *block = blocks[b].load(std::memory_order_acquire);
        if (block == nullptr) {
            continue;
        }
        const size_t from = b == (first >> kBlockBits) ? (first & (kBlockSize - 1)) : 0;
        const size_t to = b == (last >> kBlockBits) ? (last & (kBlockSize - 1)) : kBlockSize - 1;
        for (size_t i = from; i <= to; ++i) {
            (*block)[i].store(0);
        }
    }
}

// A copy made by dup and its kin is what its original is.
int copied(int original, int copy) {
    if (copy >= 0 && copy != original) {
        const int protocol = protocol_of(original);
        if (!mark(copy, protocol)) {
            real_close()(copy);
            errno = ENOMEM;
            return -1;
        }
    }
    return copy;
}

const char *standin_name() {
    const char *name = getenv(standin::kEnvironmentVariable);
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    if (!standin::name_fits(name)) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
            fprintf(stderr,
                    "dravctl redirect: %s names a stand-in of more than %zu characters, which "
                    "no stand-in can serve; netlink sockets stay the kernel's\n",
                    standin::kEnvironmentVariable, standin::kMaxNameLength);
        }
        return nullptr;
    }
    return name;
}

// Whether the forcing buffer options may fall back to the plain ones.
bool unprivileged() {
    const char *setting = getenv(standin::kUnprivilegedVariable);
    return setting != nullptr && strcmp(setting, "1") == 0;
}

// The plain option that a forcing buffer option stands for; -1 for any other.
int plain_buffer_option(int level, int option) {
    if (level != SOL_SOCKET) {
        return -1;
    }
    switch (option) {
    case SO_SNDBUFFORCE:
        return SO_SNDBUF;
    case SO_RCVBUFFORCE:
        return SO_RCVBUF;
    default:
        return -1;
    }
}

bool standin_serves(const char *name, int protocol) {
    const int probe = real_socket()(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const standin::UnixAddress module = standin::module_address(name, protocol);
    const bool serves = real_connect()(probe, module.raw(), module.length) == 0;
    real_close()(probe);
    return serves;
}

bool is_bound(int fd) {
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) == 0 &&
           own_len > sizeof(sa_family_t);
}

// The kernel gives an unbound netlink socket a port id when it first sends;
// Linux's autobind gives an unbound AF_UNIX socket a unique address likewise.
int autobind(int fd) {
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    return real_bind()(fd, reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t));
}

uint32_t port_of_sender(const char *name, int protocol, const sockaddr_un &sender,
                        socklen_t sender_len) {
    if (standin::same_address(sender, sender_len, standin::module_address(name, protocol))) {
        return 0;
    }
    // Recover the port id of a redirected peer; any other sender gets a
    // non-zero id derived from its address, as autobound netlink ports do.
    const standin::UnixAddress port_zero = standin::port_address(name, 0);
    const size_t stem = static_cast<size_t>(port_zero.length) - 1;  // without the "0"
    const size_t length = static_cast<size_t>(sender_len);
    if (length > stem && memcmp(&sender, &port_zero.sun, stem) == 0) {
        uint32_t port = 0;
        for (size_t i = stem; i < length; ++i) {
            port = port * 10 + static_cast<uint32_t>(reinterpret_cast<const char *>(&sender)[i] - '0');
        }
        if (port != 0) {
            return port;
        }
    }
    uint32_t hash = 2166136261u;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&sender);
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash | 0x80000000u;
}

// Forgets a descriptor number that a socket of the kernel's now holds, in
// case its earlier redirected socket went away by a path that the redirect
// does not see (a raw system call).
int kernels_socket(int fd) {
    if (fd >= 0) {
        forget(fd);
    }
    return fd;
}

int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// How long a send waits for a busy stand-in: three quarters of the exchange's own wait
// for a reply (2000 ms), far more than a stand-in that is serving needs to
// make room, and short enough that a stand-in that has stopped serving
// fails the send well before an exchange would have timed out.
constexpr int64_t kBusyWaitMs = 1500;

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
        if (flags_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout_, &length) != 0) {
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

    bool ok() const { return ok_; }

private:
    int fd_;
    int flags_ = -1;
    timeval timeout_{};
    bool timeout_set_ = false;
    bool ok_ = false;
};

// A datagram, or a file where the frame is too long for one.
ssize_t send_once(int fd, const void *buffer, size_t length, int flags,
                  const standin::UnixAddress &target) {
    const ssize_t sent = real_sendto()(fd, buffer, length, flags, target.raw(), target.length);
    if (sent < 0 && standin::too_long_for_a_datagram(errno)) {
        return standin::send_frame_in_file(fd, buffer, length, flags, target.raw(), target.length);
    }
    return sent;
}

// One frame to the stand-in or a peer. A send to the stand-in that finds
// its queue full waits for room, as a send to the kernel never finds the
// module busy.
ssize_t send_frame(int fd, const void *buffer, size_t length, int flags,
                   const standin::UnixAddress &target, bool to_module) {
    ssize_t sent = send_once(fd, buffer, length, flags, target);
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
        sent = send_once(fd, buffer, length, flags, target);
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

EXPORT int socket(int domain, int type, int protocol) {
    const char *name = standin_name();
    if (domain != AF_NETLINK || name == nullptr || !standin_serves(name, protocol)) {
        return kernels_socket(real_socket()(domain, type, protocol));
    }
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int fd = real_socket()(AF_UNIX, SOCK_DGRAM | flags, 0);
    if (fd < 0) {
        return fd;
    }
    if (!mark(fd, protocol)) {
        real_close()(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

EXPORT int bind(int fd, const sockaddr *address, socklen_t length) {
    const char *name = standin_name();
    if (protocol_of(fd) < 0 || name == nullptr) {
        return real_bind()(fd, address, length);
    }
    if (address == nullptr || length < sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    const auto *nl = reinterpret_cast<const sockaddr_nl *>(address);
    if (nl->nl_pid == 0) {
        return autobind(fd);
    }
    const standin::UnixAddress port = standin::port_address(name, nl->nl_pid);
    return real_bind()(fd, port.raw(), port.length);
}

EXPORT ssize_t sendto(int fd, const void *buffer, size_t length, int flags,
                      const sockaddr *destination, socklen_t destination_len) {
    const char *name = standin_name();
    const int protocol = protocol_of(fd);
    if (protocol < 0 || name == nullptr) {
        return real_sendto()(fd, buffer, length, flags, destination, destination_len);
    }
    uint32_t peer = 0;  // no address: the kernel, as for an unconnected netlink socket
    if (destination != nullptr) {
        if (destination_len < sizeof(sockaddr_nl) || destination->sa_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        peer = reinterpret_cast<const sockaddr_nl *>(destination)->nl_pid;
    }
    if (length == 0) {
        errno = ENODATA;  // as the kernel's netlink socket answers an empty send
        return -1;
    }
    if (!is_bound(fd) && autobind(fd) != 0) {
        return -1;
    }
    const standin::UnixAddress target =
        peer == 0 ? standin::module_address(name, protocol) : standin::port_address(name, peer);
    return send_frame(fd, buffer, length, flags, target, peer == 0);
}

EXPORT ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *source,
                        socklen_t *source_len) {
    const char *name = standin_name();
    const int protocol = protocol_of(fd);
    if (protocol < 0 || name == nullptr) {
        return real_recvfrom()(fd, buffer, length, flags, source, source_len);
    }
    sockaddr_un sender{};
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec data{buffer, length};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    const socklen_t sender_len = message.msg_namelen;
    if (received >= 0) {
        // A frame in a file reads as the same frame in a datagram: cut to
        // the receive length, its whole length with MSG_TRUNC.
        const int file = standin::carried_file(message);
        if (file >= 0) {
            const ssize_t whole = standin::file_length(file);
            const ssize_t got = standin::read_frame_file(file, buffer, length);
            real_close()(file);
            if (whole < 0 || got < 0) {
                errno = EIO;
                return -1;
            }
            received = (flags & MSG_TRUNC) != 0 ? whole : got;
        }
    }
    if (received >= 0 && source != nullptr && source_len != nullptr) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_pid = port_of_sender(name, protocol, sender, sender_len);
        const socklen_t room = *source_len;
        memcpy(source, &nl, room < sizeof nl ? room : sizeof nl);
        *source_len = sizeof nl;
    }
    return received;
}

EXPORT int setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    const int result = real_setsockopt()(fd, level, option, value, length);
    if (result == 0 || errno != EPERM || protocol_of(fd) < 0) {
        return result;
    }
    const int plain = plain_buffer_option(level, option);
    if (plain < 0 || !unprivileged()) {
        errno = EPERM;
        return result;
    }
    return real_setsockopt()(fd, level, plain, value, length);
}

EXPORT int close(int fd) {
    forget(fd);
    return real_close()(fd);
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
    const close_range_fn fn = real_close_range();
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = fn(first, last, flags);
    // With CLOSE_RANGE_CLOEXEC the descriptors stay open until an exec.
    if (result == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0) {
        forget_range(first, last);
    }
    return result;
}

EXPORT void closefrom(int first) {
    if (const closefrom_fn fn = real_closefrom(); fn != nullptr) {
        fn(first);
    }
    if (first >= 0) {
        forget_range(static_cast<unsigned>(first), INT32_MAX);
    }
}

EXPORT int dup(int fd) { return copied(fd, real_dup()(fd)); }

// dup2 and dup3 close whatever `copy` held, so a number that a redirected
// socket held becomes the original's kind of descriptor.
EXPORT int dup2(int fd, int copy) { return copied(fd, real_dup2()(fd, copy)); }

EXPORT int dup3(int fd, int copy, int flags) { return copied(fd, real_dup3()(fd, copy, flags)); }

namespace {

// fcntl's argument is an int or a pointer, by command; passed on as the
// word it came in, as the C library itself does.
int fcntl_through(const char *symbol, int fd, int command, va_list arguments) {
    static std::atomic<fcntl_fn> cached[3];
    const size_t which = strcmp(symbol, "fcntl") == 0 ? 0 : strcmp(symbol, "fcntl64") == 0 ? 1 : 2;
    fcntl_fn fn = cached[which].load();
    if (fn == nullptr) {
        fn = next<fcntl_fn>(symbol);
        if (fn == nullptr) {
            fn = next<fcntl_fn>("fcntl");
        }
        cached[which].store(fn);
    }
    void *argument = va_arg(arguments, void *);
    const int result = fn(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        return copied(fd, result);
    }
    return result;
}

}  // namespace

EXPORT int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = fcntl_through("fcntl", fd, command, arguments);
    va_end(arguments);
    return result;
}

EXPORT int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = fcntl_through("fcntl64", fd, command, arguments);
    va_end(arguments);
    return result;
}

// 32-bit programs built with a 64-bit time_t call fcntl by this name.
EXPORT int __fcntl_time64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = fcntl_through("__fcntl_time64", fd, command, arguments);
    va_end(arguments);
    return result;
}
