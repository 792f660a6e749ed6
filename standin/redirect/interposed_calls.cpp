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
#include <dlfcn.h>
#include <errno.h>
#include <linux/close_range.h>
#include <linux/fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
using sendmsg_fn = ssize_t (*)(int, const msghdr *, int);
using recvmsg_fn = ssize_t (*)(int, msghdr *, int);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using send_fn = ssize_t (*)(int, const void *, size_t, int);
using recv_fn = ssize_t (*)(int, void *, size_t, int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using read_fn = ssize_t (*)(int, void *, size_t);
using writev_fn = ssize_t (*)(int, const iovec *, int);
using readv_fn = ssize_t (*)(int, const iovec *, int);
using getsockname_fn = int (*)(int, sockaddr *, socklen_t *);
using getsockopt_fn = int (*)(int, int, int, void *, socklen_t *);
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

socket_fn real_socket() {
    static const socket_fn fn = next<socket_fn>("socket");
    return fn;
}
bind_fn real_bind() {
    static const bind_fn fn = next<bind_fn>("bind");
    return fn;
}
connect_fn real_connect() {
    static const connect_fn fn = next<connect_fn>("connect");
    return fn;
}
sendmsg_fn real_sendmsg() {
    static const sendmsg_fn fn = next<sendmsg_fn>("sendmsg");
    return fn;
}
recvmsg_fn real_recvmsg() {
    static const recvmsg_fn fn = next<recvmsg_fn>("recvmsg");
    return fn;
}
sendto_fn real_sendto() {
    static const sendto_fn fn = next<sendto_fn>("sendto");
    return fn;
}
recvfrom_fn real_recvfrom() {
    static const recvfrom_fn fn = next<recvfrom_fn>("recvfrom");
    return fn;
}
send_fn real_send() {
    static const send_fn fn = next<send_fn>("send");
    return fn;
}
recv_fn real_recv() {
    static const recv_fn fn = next<recv_fn>("recv");
    return fn;
}
write_fn real_write() {
    static const write_fn fn = next<write_fn>("write");
    return fn;
}
read_fn real_read() {
    static const read_fn fn = next<read_fn>("read");
    return fn;
}
writev_fn real_writev() {
    static const writev_fn fn = next<writev_fn>("writev");
    return fn;
}
readv_fn real_readv() {
    static const readv_fn fn = next<readv_fn>("readv");
    return fn;
}
getsockname_fn real_getsockname() {
    static const getsockname_fn fn = next<getsockname_fn>("getsockname");
    return fn;
}
getsockopt_fn real_getsockopt() {
    static const getsockopt_fn fn = next<getsockopt_fn>("getsockopt");
    return fn;
}
close_fn real_close() {
    static const close_fn fn = next<close_fn>("close");
    return fn;
}
setsockopt_fn real_setsockopt() {
    static const setsockopt_fn fn = next<setsockopt_fn>("setsockopt");
    return fn;
}

dup_fn real_dup() {
    static const dup_fn fn = next<dup_fn>("dup");
    return fn;
}
dup2_fn real_dup2() {
    static const dup2_fn fn = next<dup2_fn>("dup2");
    return fn;
}
dup3_fn real_dup3() {
    static const dup3_fn fn = next<dup3_fn>("dup3");
    return fn;
}
close_range_fn real_close_range() {
    static const close_range_fn fn = next<close_range_fn>("close_range");
    return fn;
}
closefrom_fn real_closefrom() {
    static const closefrom_fn fn = next<closefrom_fn>("closefrom");
    return fn;
}
fcntl_fn real_fcntl() {
    static const fcntl_fn fn = next<fcntl_fn>("fcntl");
    return fn;
}

// The netlink protocol of each redirected descriptor, plus one, and the
// socket type it was made with (mark_value()); 0 for a descriptor that is
// not redirected. Beside it, the inode of the AF_UNIX socket that stands
// for it: a descriptor can go away by a path that the redirect does not see
// (fclose() of a FILE made with fdopen(), a raw close or close_range system
// call), and its number then holds a file, a pipe or another socket, which
// the inode tells from the socket that was marked. Descriptors come in
// blocks, made when a redirected socket first takes a number in them and
// kept for the life of the process, so that a lookup takes no lock: a
// block's pointer is set once, and every mark is an atomic of its own.
constexpr size_t kBlockBits = 12;
constexpr size_t kBlockSize = size_t{1} << kBlockBits;
constexpr size_t kBlocks = size_t{1} << (31 - kBlockBits);  // every non-negative int
struct Mark {
    std::atomic<int> value;
    std::atomic<uint32_t> inode;  // 32 bits: the MIPS target has no 64-bit atomics
};
using Block = Mark[kBlockSize];
std::atomic<Block *> blocks[kBlocks];

Mark *mark_of(int fd, bool make) {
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

// A netlink protocol is below MAX_LINKS and a socket type is small, so
// both fit one mark.
constexpr int kTypeShift = 8;
static_assert(MAX_LINKS < (1 << kTypeShift));

int mark_value(int protocol, int type) {
    return (type << kTypeShift) | (protocol + 1);
}

// The inode and device of what `fd` holds now, mixed into one word; 0 for
// nothing open.
uint32_t inode_of(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return 0;
    }
    const auto inode = static_cast<uint64_t>(status.st_ino);
    return static_cast<uint32_t>(inode ^ (inode >> 32)) ^
           static_cast<uint32_t>(status.st_dev) * 2654435761u;
}

// The mark of `fd`, once the descriptor is checked to hold the socket that
// was marked; a mark that has gone stale is dropped.
int mark_value_of(int fd) {
    Mark *mark = mark_of(fd, false);
    if (mark == nullptr) {
        return 0;
    }
    const int value = mark->value.load();
    if (value != 0 && inode_of(fd) != mark->inode.load()) {
        mark->value.store(0);
        return 0;
    }
    return value;
}

int protocol_of(int fd) {
    return (mark_value_of(fd) & ((1 << kTypeShift) - 1)) - 1;
}

int type_of(int fd) {
    return mark_value_of(fd) >> kTypeShift;
}

// Sets the mark of `fd`: a redirected socket's mark_value(), or 0 for none.
// False when no room for the mark can be had.
bool mark(int fd, int value) {
    Mark *slot = mark_of(fd, value != 0);
    if (slot != nullptr) {
        slot->inode.store(value != 0 ? inode_of(fd) : 0);
        slot->value.store(value);
    }
    return slot != nullptr || value == 0;
}

void forget(int fd) {
    mark(fd, 0);
}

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
            (*block)[i].value.store(0);
        }
    }
}

// A copy made by dup and its kin is what its original is.
int copied(int original, int copy) {
    if (copy >= 0 && copy != original) {
        if (!mark(copy, mark_value_of(original))) {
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

// The length of a port address of the stand-in `name` before its number,
// where `sender` is one; 0 for any other address.
size_t port_stem(const char *name, const sockaddr_un &sender, socklen_t sender_len) {
    const standin::UnixAddress port_zero = standin::port_address(name, 0);
    const size_t stem = static_cast<size_t>(port_zero.length) - 1;  // without the "0"
    return static_cast<size_t>(sender_len) > stem && memcmp(&sender, &port_zero.sun, stem) == 0
               ? stem
               : 0;
}

uint32_t port_of_sender(const char *name, int protocol, const sockaddr_un &sender,
                        socklen_t sender_len) {
    if (standin::same_address(sender, sender_len, standin::module_address(name, protocol))) {
        return 0;
    }
    // Recover the port id of a redirected peer; any other sender gets a
    // non-zero id derived from its address, as autobound netlink ports do.
    const size_t stem = port_stem(name, sender, sender_len);
    const size_t length = static_cast<size_t>(sender_len);
    if (stem != 0) {
        uint32_t port = 0;
        for (size_t i = stem; i < length; ++i) {
            port =
                port * 10 + static_cast<uint32_t>(reinterpret_cast<const char *>(&sender)[i] - '0');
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

// The socket's own port id, as a redirected peer sees it; false while the
// socket is unbound (or not a socket).
bool own_port(const char *name, int protocol, int fd, uint32_t *port) {
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    if (real_getsockname()(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 ||
        own_len <= sizeof(sa_family_t)) {
        return false;
    }
    *port = port_of_sender(name, protocol, own, own_len);
    return true;
}

// The kernel's autobind, with the stand-in's port addresses: the process id
// while no socket holds it (so that a later bind of the process id fails as
// it does there), else a negative port id from a random start, counting down.
int autobind(const char *name, int fd) {
    constexpr uint32_t kHighest = static_cast<uint32_t>(-4097);  // the kernel's range ends
    constexpr uint32_t kLowest = 0x80000000u;
    constexpr int kTries = 4096;  // a bound, where the kernel tries on
    uint32_t port = static_cast<uint32_t>(getpid());
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint32_t rover =
        kLowest + static_cast<uint32_t>((static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^
                                         static_cast<uint64_t>(fd)) %
                                        (kHighest - kLowest + 1));
    for (int i = 0; i < kTries; ++i) {
        const standin::UnixAddress address = standin::port_address(name, port);
        if (real_bind()(fd, address.raw(), address.length) == 0) {
            return 0;
        }
        if (errno != EADDRINUSE) {
            return -1;
        }
        port = rover;
        rover = rover == kLowest ? kHighest : rover - 1;
    }
    return -1;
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

// A heap buffer that is freed with its holder.
class Buffer {
public:
    explicit Buffer(size_t length) : data_(static_cast<char *>(malloc(length > 0 ? length : 1))) {}
    ~Buffer() {
        free(data_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    char *data() const {
        return data_;
    }

private:
    char *data_;
};

size_t total_length(const iovec *pieces, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    return total;
}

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

// A redirected socket, as its calls need it.
struct Redirected {
    const char *name;  // the stand-in's
    int protocol;
};

// The redirected socket behind `fd`; false for any other descriptor, and
// for every one while no stand-in is named.
bool redirected(int fd, Redirected *socket) {
    socket->protocol = protocol_of(fd);
    if (socket->protocol < 0) {
        return false;
    }
    socket->name = standin_name();
    return socket->name != nullptr;
}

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

// What a receive tells beside the data: the sender, and recvmsg's flags.
struct Received {
    sockaddr *source = nullptr;       // room for a sockaddr_nl, or none
    socklen_t *source_len = nullptr;  // in: the room; out: sizeof(sockaddr_nl)
    int flags = 0;                    // MSG_TRUNC when the frame was cut
};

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

EXPORT int socket(int domain, int type, int protocol) {
    const char *name = standin_name();
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int kind = type & ~flags;
    // Types and protocols that the kernel's netlink refuses stay its to refuse.
    if (domain != AF_NETLINK || name == nullptr || (kind != SOCK_RAW && kind != SOCK_DGRAM) ||
        protocol < 0 || protocol >= MAX_LINKS || !standin_serves(name, protocol)) {
        return kernels_socket(real_socket()(domain, type, protocol));
    }
    const int fd = real_socket()(AF_UNIX, SOCK_DGRAM | flags, 0);
    if (fd < 0) {
        return fd;
    }
    if (!mark(fd, mark_value(protocol, kind))) {
        real_close()(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

EXPORT int bind(int fd, const sockaddr *address, socklen_t length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_bind()(fd, address, length);
    }
    if (address == nullptr || length < sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    const auto *nl = reinterpret_cast<const sockaddr_nl *>(address);
    // A bound netlink socket keeps its port id: binding it again is a no-op.
    if (uint32_t own = 0; own_port(socket.name, socket.protocol, fd, &own)) {
        if (nl->nl_pid != own) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    if (nl->nl_pid == 0) {
        return autobind(socket.name, fd);
    }
    const standin::UnixAddress port = standin::port_address(socket.name, nl->nl_pid);
    return real_bind()(fd, port.raw(), port.length);
}

EXPORT int getsockname(int fd, sockaddr *address, socklen_t *length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_getsockname()(fd, address, length);
    }
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    if (real_getsockname()(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0) {
        return -1;
    }
    if (address == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    if (own_len > sizeof(sa_family_t)) {
        nl.nl_pid = port_of_sender(socket.name, socket.protocol, own, own_len);
    }
    memcpy(address, &nl, *length < sizeof nl ? *length : sizeof nl);
    *length = sizeof nl;
    return 0;
}

EXPORT int getsockopt(int fd, int level, int option, void *value, socklen_t *length) {
    Redirected socket{};
    if (level != SOL_SOCKET || !redirected(fd, &socket)) {
        return real_getsockopt()(fd, level, option, value, length);
    }
    int netlink;
    switch (option) {
    case SO_TYPE:
        netlink = type_of(fd);
        break;
    case SO_DOMAIN:
        netlink = AF_NETLINK;
        break;
    case SO_PROTOCOL:
        netlink = socket.protocol;
        break;
    default:
        return real_getsockopt()(fd, level, option, value, length);
    }
    // Answered here, not by the system's answer for the AF_UNIX socket: an
    // emulator need not know every option. The room is checked as the
    // kernel checks it, and a short one gets the value's first bytes.
    if (value == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (static_cast<int>(*length) < 0) {
        errno = EINVAL;
        return -1;
    }
    if (*length > sizeof netlink) {
        *length = sizeof netlink;
    }
    memcpy(value, &netlink, *length);
    return 0;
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
    if (message == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Ancillary data is not passed on: the stand-in takes a descriptor as a
    // frame in a file, and the kernel's netlink socket makes no use of one.
    return send_redirected(socket, fd, message->msg_iov, message->msg_iovlen, flags,
                           static_cast<const sockaddr *>(message->msg_name), message->msg_namelen);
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
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    return send_redirected(socket, fd, pieces, static_cast<size_t>(count), 0, nullptr, 0);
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

EXPORT ssize_t read(int fd, void *buffer, size_t length) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_read()(fd, buffer, length);
    }
    const iovec piece{buffer, length};
    return read_redirected(socket, fd, &piece, 1);
}

EXPORT ssize_t readv(int fd, const iovec *pieces, int count) {
    Redirected socket{};
    if (!redirected(fd, &socket)) {
        return real_readv()(fd, pieces, count);
    }
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    return read_redirected(socket, fd, pieces, static_cast<size_t>(count));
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
