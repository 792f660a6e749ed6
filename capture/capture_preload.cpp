// A preloadable library that records, for a program that is not changed,
// every frame it sends on netlink protocols 25 and 27 and every datagram it
// receives on them, in a pcap file:
//
//   LD_PRELOAD=/usr/lib/libdravctl_capture.so DRAVCTL_CAPTURE=FILE program
//
// The file is written as the stand-in's --pcap writes its captures (link
// type NETLINK, each frame behind the 16-byte cooked header that names the
// netlink protocol, the frame's bytes as they went), so the dissector reads
// both alike: a frame the program sends is marked "to kernel", one it
// receives "to user", as the kernel's netlink tap marks a request and its
// reply. Each packet reaches the file with one write() of its own, so the
// file is complete after a kill, and a forked child appends to the same file
// without tearing a record.
//
// Nothing else in the program changes: every call goes on to the next
// definition (the C library, or a preload after this one such as the
// stand-in's redirect, LD_PRELOAD="capture redirect"), its result and errno
// are the program's, and only a call that succeeded is recorded. Without
// DRAVCTL_CAPTURE, or when FILE cannot be created, nothing is recorded.
// Sockets are known by the socket() call that made them; frames moved with
// write() or read() are not seen.
//
// Written like the library for the device: no exceptions, RTTI or C++
// runtime; it needs libc alone.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The environment variable that names the capture file.
constexpr const char kCaptureVariable[] = "DRAVCTL_CAPTURE";

// The bridging module's netlink protocols: DRAV_NETLINK_PROTOCOL and
// DRAV_NETLINK_PROTOCOL_SNOOPING, which cannot be included here, as the public
// header's struct if_settings shares its name with the one <linux/if.h>
// declares (through <linux/if_arp.h>); dravctl.h's "Other headers" says so.
constexpr int kProtocols[] = {25, 27};

// LINKTYPE_NETLINK of the pcap file format (tcpdump.org's link-layer header
// types); no system header of the device defines it.
constexpr uint32_t kLinktypeNetlink = 253;
// As the stand-in's captures: the largest packet Wireshark reads of this link
// type; longer frames keep their first bytes and their real length.
constexpr uint32_t kSnapshotLength = 262144;

// The pcap file format's headers, in the writer's byte order (the magic
// number tells a reader which).
struct FileHeader {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(FileHeader) == 24);

struct RecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t caplen;
    uint32_t len;
};
static_assert(sizeof(RecordHeader) == 16);

// Linux's cooked pseudo-header (SLL), its fields in network byte order.
struct CookedHeader {
    uint16_t packet_type;
    uint16_t hardware_type;
    uint16_t address_length;
    uint8_t address[8];
    uint16_t protocol;
};
static_assert(sizeof(CookedHeader) == 16);

using socket_fn = int (*)(int, int, int);
using close_fn = int (*)(int);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using send_fn = ssize_t (*)(int, const void *, size_t, int);
using sendmsg_fn = ssize_t (*)(int, const msghdr *, int);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using recv_fn = ssize_t (*)(int, void *, size_t, int);
using recvmsg_fn = ssize_t (*)(int, msghdr *, int);

template <typename Fn>
Fn next(const char *symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

// The next definitions, looked up once; a race on the first use stores the
// same value twice.
socket_fn real_socket;
close_fn real_close;
sendto_fn real_sendto;
send_fn real_send;
sendmsg_fn real_sendmsg;
recvfrom_fn real_recvfrom;
recv_fn real_recv;
recvmsg_fn real_recvmsg;

void look_up() {
    real_socket = next<socket_fn>("socket");
    real_close = next<close_fn>("close");
    real_sendto = next<sendto_fn>("sendto");
    real_send = next<send_fn>("send");
    real_sendmsg = next<sendmsg_fn>("sendmsg");
    real_recvfrom = next<recvfrom_fn>("recvfrom");
    real_recv = next<recv_fn>("recv");
    real_recvmsg = next<recvmsg_fn>("recvmsg");
}

template <typename Fn>
Fn resolved(Fn &fn) {
    if (fn == nullptr) {
        look_up();
    }
    return fn;
}

// The capture file; -1 when nothing is recorded.
int capture_fd = -1;

// The netlink protocol of each watched descriptor, plus one; 0 for others.
constexpr int kMaxDescriptors = 4096;
std::atomic<int> watched[kMaxDescriptors];

int protocol_of(int fd) {
    return fd >= 0 && fd < kMaxDescriptors ? watched[fd].load(std::memory_order_relaxed) - 1 : -1;
}

bool captured_protocol(int protocol) {
    for (const int p : kProtocols) {
        if (p == protocol) {
            return true;
        }
    }
    return false;
}

__attribute__((constructor)) void open_capture() {
    look_up();
    const char *path = getenv(kCaptureVariable);
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const FileHeader header{0xa1b2c3d4u, 2, 4, 0, 0, kSnapshotLength, kLinktypeNetlink};
        if (write(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
            capture_fd = fd;
        } else {
            close(fd);
        }
    }
    errno = saved;
}

// Writes one packet: `length` bytes that the program sent or received,
// gathered from `pieces`. errno is left as it was.
void record(int protocol, bool sent, const iovec *pieces, size_t count, size_t length) {
    if (capture_fd < 0) {
        return;
    }
    const int saved = errno;
    const size_t total = sizeof(CookedHeader) + length;
    const size_t captured = total < kSnapshotLength ? total : kSnapshotLength;

    timeval now{};
    gettimeofday(&now, nullptr);
    const RecordHeader header{static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec),
                              static_cast<uint32_t>(captured), static_cast<uint32_t>(total)};
    CookedHeader cooked{};
    cooked.packet_type = htons(sent ? PACKET_KERNEL : PACKET_USER);
    cooked.hardware_type = htons(ARPHRD_NETLINK);
    cooked.protocol = htons(static_cast<uint16_t>(protocol));

    // The record's headers, then the frame's pieces up to the snapshot.
    constexpr size_t kMaxPieces = 16;
    iovec out[2 + kMaxPieces];
    out[0] = {const_cast<RecordHeader *>(&header), sizeof header};
    out[1] = {&cooked, sizeof cooked};
    size_t used = 2;
    size_t room = captured - sizeof cooked;
    for (size_t i = 0; i < count && room > 0; ++i) {
        if (used == 2 + kMaxPieces) {
            errno = saved;
            return;  // too scattered to record in one write
        }
        const size_t take = pieces[i].iov_len < room ? pieces[i].iov_len : room;
        out[used++] = {pieces[i].iov_base, take};
        room -= take;
    }
    (void)!writev(capture_fd, out, static_cast<int>(used));
    errno = saved;
}

void record_flat(int protocol, bool sent, const void *data, size_t length) {
    const iovec piece{const_cast<void *>(data), length};
    record(protocol, sent, &piece, 1, length);
}

// What a send took from the caller's buffer.
void record_sent(int fd, const void *buffer, ssize_t sent) {
    const int protocol = protocol_of(fd);
    if (protocol >= 0 && sent >= 0) {
        record_flat(protocol, true, buffer, static_cast<size_t>(sent));
    }
}

// What a receive left in the caller's buffer: the datagram, unless the
// buffer was shorter. A peek leaves the datagram queued, so it is recorded
// when it is read.
void record_received(int fd, int flags, const void *buffer, size_t room, ssize_t got) {
    const int protocol = protocol_of(fd);
    if (protocol < 0 || got < 0 || (flags & MSG_PEEK) != 0) {
        return;
    }
    const size_t length = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
    record_flat(protocol, false, buffer, length);
}

// A sendmsg() or recvmsg(): its pieces, as far as the call went (a peek, as
// for record_received(), is recorded when the datagram is read).
void record_message(int fd, const msghdr *message, ssize_t done, bool sent, int flags) {
    const int protocol = protocol_of(fd);
    if (protocol < 0 || done < 0 || message == nullptr || (!sent && (flags & MSG_PEEK) != 0)) {
        return;
    }
    size_t held = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        held += message->msg_iov[i].iov_len;
    }
    const size_t length = static_cast<size_t>(done) < held ? static_cast<size_t>(done) : held;
    record(protocol, sent, message->msg_iov, message->msg_iovlen, length);
}

// How deep the calling thread is in this file's send and receive wrappers. A
// preload after this one (the redirect) may make its datagram with further
// sends and receives of its own, which reach these wrappers again: only the
// program's own call, the outermost, is recorded. Initial-exec, as a preload
// is loaded with the program, so that the C library alone provides it.
__attribute__((tls_model("initial-exec"))) thread_local unsigned depth;

class Call {
public:
    Call() : outermost_(depth++ == 0) {}
    ~Call() {
        --depth;
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool outermost() const {
        return outermost_;
    }

private:
    bool outermost_;
};

}  // namespace

EXPORT int socket(int domain, int type, int protocol) {
    const int fd = resolved(real_socket)(domain, type, protocol);
    if (fd >= 0 && fd < kMaxDescriptors) {
        const bool watch = domain == AF_NETLINK && captured_protocol(protocol);
        watched[fd].store(watch ? protocol + 1 : 0, std::memory_order_relaxed);
    }
    return fd;
}

EXPORT int close(int fd) {
    if (fd >= 0 && fd < kMaxDescriptors && fd != capture_fd) {
        watched[fd].store(0, std::memory_order_relaxed);
    }
    return resolved(real_close)(fd);
}

EXPORT ssize_t sendto(int fd, const void *buffer, size_t length, int flags,
                      const sockaddr *destination, socklen_t destination_len) {
    const Call call;
    const ssize_t sent =
        resolved(real_sendto)(fd, buffer, length, flags, destination, destination_len);
    if (call.outermost()) {
        record_sent(fd, buffer, sent);
    }
    return sent;
}

EXPORT ssize_t send(int fd, const void *buffer, size_t length, int flags) {
    const Call call;
    const ssize_t sent = resolved(real_send)(fd, buffer, length, flags);
    if (call.outermost()) {
        record_sent(fd, buffer, sent);
    }
    return sent;
}

EXPORT ssize_t sendmsg(int fd, const msghdr *message, int flags) {
    const Call call;
    const ssize_t sent = resolved(real_sendmsg)(fd, message, flags);
    if (call.outermost()) {
        record_message(fd, message, sent, true, flags);
    }
    return sent;
}

EXPORT ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *source,
                        socklen_t *source_len) {
    const Call call;
    const ssize_t got = resolved(real_recvfrom)(fd, buffer, length, flags, source, source_len);
    if (call.outermost()) {
        record_received(fd, flags, buffer, length, got);
    }
    return got;
}

EXPORT ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    const Call call;
    const ssize_t got = resolved(real_recv)(fd, buffer, length, flags);
    if (call.outermost()) {
        record_received(fd, flags, buffer, length, got);
    }
    return got;
}

EXPORT ssize_t recvmsg(int fd, msghdr *message, int flags) {
    const Call call;
    const ssize_t got = resolved(real_recvmsg)(fd, message, flags);
    if (call.outermost()) {
        record_message(fd, message, got, false, flags);
    }
    return got;
}
