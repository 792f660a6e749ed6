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
// file is complete after a kill.
//
// One file for a whole tree of processes: the process that starts the
// capture creates (or empties) FILE and writes the file header, and notes
// the file in the environment (DRAVCTL_CAPTURE_FILE, its device, inode and
// absolute path, which DRAVCTL_CAPTURE then names too); a child, forked or
// exec'd (`sh -c 'dravctl ...; dravctl ...'`), appends to that same file,
// in whatever directory it runs. A child never creates or empties a file:
// when the file at that path is no longer the one started (removed, or
// another in its place), it says so and records nothing. Records of several
// processes never tear: each is one write of a file opened for appending.
//
// The file stays the capture's whatever the program does with its
// descriptors: before each packet the capture checks that its descriptor is
// still the file (device and inode), and a program that closed it (a
// closefrom(3), a close loop, a dup2 over it) gets its descriptor number
// back untouched while the capture opens the file again to append.
//
// A packet is in the file whole or not at all: a write that fails part way
// (a full disk, a file-size limit) is cut back, so that later packets still
// read, and the first such failure is said once on standard error.
//
// Nothing else in the program changes: every call goes on to the next
// definition (the C library, or a preload after this one such as the
// stand-in's redirect, LD_PRELOAD="capture redirect"), its result and errno
// are the program's, and only a call that succeeded is recorded. Without
// DRAVCTL_CAPTURE, or when FILE cannot be created, nothing is recorded.
// Sockets are known by the socket() call that made them, whatever their
// descriptor number; frames moved with write() or read() are not seen. A
// capture loaded behind a preload that takes over socket() (the redirect
// first) sees the redirected sockets only, never their netlink frames: it
// says so once on standard error.
//
// Written like the library for the device: no exceptions, RTTI or C++
// runtime; it needs libc alone.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "address.hpp"
#include "descriptor_table.hpp"
#include "dravctl_numbers.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The environment variable that names the capture file, and the one that
// tells a child which file its ancestor started: "DEVICE:INODE".
constexpr const char kCaptureVariable[] = "DRAVCTL_CAPTURE";
constexpr const char kStartedVariable[] = "DRAVCTL_CAPTURE_FILE";

// The bridging module's netlink protocols, from the header of numbers alone:
// dravctl.h cannot be included here, as the public header's struct
// if_settings shares its name with the one <linux/if.h> declares (through
// <linux/if_arp.h>); dravctl.h's "Other headers" says so.
constexpr int kProtocols[] = {DRAVCTL_NETLINK_PROTOCOL, DRAVCTL_NETLINK_PROTOCOL_SNOOPING};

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
using close_range_fn = int (*)(unsigned, unsigned, int);
using closefrom_fn = void (*)(int);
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
close_range_fn real_close_range;
closefrom_fn real_closefrom;
sendto_fn real_sendto;
send_fn real_send;
sendmsg_fn real_sendmsg;
recvfrom_fn real_recvfrom;
recv_fn real_recv;
recvmsg_fn real_recvmsg;

void look_up() {
    real_socket = next<socket_fn>("socket");
    real_close = next<close_fn>("close");
    real_close_range = next<close_range_fn>("close_range");
    real_closefrom = next<closefrom_fn>("closefrom");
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

// Says one line on standard error: "dravctl capture: A B C".
void say(const char *a, const char *b = "", const char *c = "") {
    constexpr char kWho[] = "dravctl capture: ";
    const iovec line[] = {{const_cast<char *>(kWho), sizeof kWho - 1},
                          {const_cast<char *>(a), strlen(a)},
                          {const_cast<char *>(b), strlen(b)},
                          {const_cast<char *>(c), strlen(c)},
                          {const_cast<char *>("\n"), 1}};
    (void)!writev(STDERR_FILENO, line, 5);
}

// The capture file: its absolute path, the descriptor that writes it (-1
// when nothing is recorded) and the file that descriptor must still be.
char capture_path[PATH_MAX];
int capture_fd = -1;
dev_t capture_device;
ino_t capture_inode;
// Taken around every use of the three above, by the threads that record.
std::atomic_flag writing = ATOMIC_FLAG_INIT;

class Writing {
public:
    Writing() {
        while (writing.test_and_set(std::memory_order_acquire)) {
            sched_yield();
        }
    }
    ~Writing() {
        writing.clear(std::memory_order_release);
    }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;
};

// Set once the first failed write, or the wrong order of the preloads, has
// been said.
std::atomic<bool> write_failure_said;
std::atomic<bool> order_said;

// The netlink protocol of each watched descriptor, plus one; 0 for others,
// for descriptors of every number.
struct Watch {
    std::atomic<uint8_t> protocol;
    void forget() {
        protocol.store(0, std::memory_order_relaxed);
    }
};
descriptor_table::Table<Watch> watched;

int protocol_of(int fd) {
    const Watch *watch = watched.find(fd);
    return watch == nullptr ? -1 : watch->protocol.load(std::memory_order_relaxed) - 1;
}

bool captured_protocol(int protocol) {
    for (const int p : kProtocols) {
        if (p == protocol) {
            return true;
        }
    }
    return false;
}

// "DEVICE:INODE" of a file, as the environment notes it.
void identity_text(const struct stat &file, char (&text)[48]) {
    snprintf(text, sizeof text, "%llu:%llu", static_cast<unsigned long long>(file.st_dev),
             static_cast<unsigned long long>(file.st_ino));
}

// Makes `fd` the capture's descriptor, on the file that it has open.
void adopt(int fd, const struct stat &file) {
    capture_fd = fd;
    capture_device = file.st_dev;
    capture_inode = file.st_ino;
}

// The capture's descriptor, still on the capture's file: opened again to
// append when the program has closed it or put another file in its place.
// -1 when the file cannot be had again.
int capture_descriptor() {
    struct stat file {};
    if (capture_fd < 0 || (fstat(capture_fd, &file) == 0 && file.st_dev == capture_device &&
                           file.st_ino == capture_inode)) {
        return capture_fd;
    }
    // The descriptor number is the program's now: left as it is.
    const int fd = open(capture_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &file) != 0) {
        say(capture_path, ": cannot be opened again, the capture ends: ", strerror(errno));
        if (fd >= 0) {
            resolved(real_close)(fd);
        }
        capture_fd = -1;
        return -1;
    }
    adopt(fd, file);
    return fd;
}

// Whether a definition of `symbol` other than this library's comes first
// in the program's lookup order: a preload ahead of this one takes over the
// call. Says so, once, naming the library.
void check_order(const char *symbol) {
    Dl_info first{};
    Dl_info own{};
    void *found = dlsym(RTLD_DEFAULT, symbol);
    if (found == nullptr || dladdr(found, &first) == 0 ||
        dladdr(reinterpret_cast<void *>(&check_order), &own) == 0 ||
        first.dli_fbase == own.dli_fbase || order_said.exchange(true)) {
        return;
    }
    say(first.dli_fname != nullptr ? first.dli_fname : "a library",
        " takes over socket() ahead of the capture: its netlink frames are not recorded; "
        "put libdravctl_capture.so first in LD_PRELOAD");
}

// Creates (or empties) the capture's file for the process that starts the
// capture, and tells the processes that it starts which file that is.
void start_capture(const char *path) {
    // Absolute, so that a program that changes its directory still writes here.
    capture_path[0] = '\0';
    if (path[0] != '/' && getcwd(capture_path, sizeof capture_path) == nullptr) {
        capture_path[0] = '\0';
    }
    const size_t directory = strlen(capture_path);
    if (snprintf(capture_path + directory, sizeof capture_path - directory, "%s%s",
                 directory != 0 ? "/" : "",
                 path) >= static_cast<int>(sizeof capture_path - directory)) {
        say(path, ": the path is too long, nothing is recorded");
        return;
    }
    const int fd = open(capture_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0) {
        say(capture_path, ": nothing is recorded: ", strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const FileHeader header{0xa1b2c3d4u, 2, 4, 0, 0, kSnapshotLength, kLinktypeNetlink};
    if (ftruncate(fd, 0) != 0 ||
        write(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
        say(capture_path, ": nothing is recorded: ", strerror(errno));
        close(fd);
        return;
    }
    char identity[48];
    identity_text(file, identity);
    char noted[sizeof identity + 1 + PATH_MAX];
    snprintf(noted, sizeof noted, "%s:%s", identity, capture_path);
    setenv(kCaptureVariable, capture_path, 1);
    setenv(kStartedVariable, noted, 1);
    adopt(fd, file);
}

// The file that the environment says a process of this tree started, when
// it is the one that DRAVCTL_CAPTURE names: "DEVICE:INODE:PATH", PATH the
// absolute path that the first process resolved (and put in DRAVCTL_CAPTURE
// too, so that a child in another directory names the same file). Another
// PATH, or none, is a capture of its own that the user started inside.
const char *tree_identity(const char *path, char (&identity)[48]) {
    const char *started = getenv(kStartedVariable);
    const char *colon = started == nullptr ? nullptr : strchr(started, ':');
    colon = colon == nullptr ? nullptr : strchr(colon + 1, ':');
    if (colon == nullptr || strcmp(colon + 1, path) != 0 ||
        static_cast<size_t>(colon - started) >= sizeof identity ||
        strlen(path) >= sizeof capture_path) {
        return nullptr;
    }
    memcpy(identity, started, static_cast<size_t>(colon - started));
    identity[colon - started] = '\0';
    return identity;
}

// Appends to the tree's file, which must still be the one that was started:
// one removed or put in its place is not the capture's, and is neither made
// again nor emptied (the user's file, or a capture that was taken away).
void join_capture(const char *path, const char *started) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat file {};
    char identity[48];
    if (fd >= 0 && fstat(fd, &file) == 0) {
        identity_text(file, identity);
        if (strcmp(identity, started) == 0) {
            strcpy(capture_path, path);
            adopt(fd, file);
            return;
        }
    }
    say(path,
        ": no longer the file that this capture started (removed or replaced), "
        "nothing is recorded");
    if (fd >= 0) {
        close(fd);
    }
}

// Starts the capture: a file of its own for the first process, the same
// file, appended to, for a child of one that started it.
__attribute__((constructor)) void open_capture() {
    look_up();
    const char *path = getenv(kCaptureVariable);
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    const int saved = errno;
    char started[48];
    if (tree_identity(path, started) != nullptr) {
        join_capture(path, started);
    } else {
        start_capture(path);
    }
    if (capture_fd >= 0) {
        // A child forked while another thread wrote holds the lock of no
        // thread of its own.
        pthread_atfork(nullptr, nullptr, [] { writing.clear(); });
        check_order("socket");
    }
    errno = saved;
}

// Appends one record, whole or not at all: what part of it a failing write
// left in the file is cut off again. The first failure is said.
void append(const iovec *out, size_t used, size_t bytes) {
    const Writing lock;
    const int fd = capture_descriptor();
    if (fd < 0) {
        return;
    }
    const ssize_t wrote = writev(fd, out, static_cast<int>(used));
    if (wrote == static_cast<ssize_t>(bytes)) {
        return;
    }
    int error = errno;
    off_t start = 0;
    if (wrote > 0) {
        // Appending leaves the offset at the end of what was written. The
        // next byte's write tells why the record stopped short; it is cut
        // off with the rest.
        start = lseek(fd, 0, SEEK_CUR) - wrote;
        const char next = 0;
        error = write(fd, &next, 1) < 0 ? errno : ENOSPC;
    }
    if (wrote > 0 && (start < 0 || ftruncate(fd, start) != 0)) {
        say(capture_path, ": a packet could not be cut back, the capture ends: ", strerror(errno));
        resolved(real_close)(fd);
        capture_fd = -1;
        return;
    }
    if (!write_failure_said.exchange(true)) {
        say(capture_path, ": packets are lost while writes fail: ", strerror(error));
    }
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
    append(out, used, sizeof header + captured);
    errno = saved;
}

// A send to one of the stand-in's addresses from a socket that is not
// watched is a frame that a preload ahead of this one has redirected: said
// once, as nothing of it can be recorded.
void check_destination(int fd, const void *destination, socklen_t length) {
    constexpr size_t kPrefixLength = sizeof standin::kPrefix - 1;
    constexpr char kModuleRole[] = "/module/";
    const auto *unix_address = static_cast<const sockaddr_un *>(destination);
    if (capture_fd < 0 || destination == nullptr || protocol_of(fd) >= 0 ||
        length < offsetof(sockaddr_un, sun_path) + 1 + kPrefixLength ||
        unix_address->sun_family != AF_UNIX || unix_address->sun_path[0] != '\0' ||
        memcmp(unix_address->sun_path + 1, standin::kPrefix, kPrefixLength) != 0 ||
        memmem(unix_address->sun_path, length - offsetof(sockaddr_un, sun_path), kModuleRole,
               sizeof kModuleRole - 1) == nullptr ||
        order_said.exchange(true)) {
        return;
    }
    say("frames reach the stand-in redirected already, and are not recorded: "
        "put libdravctl_capture.so ahead of libdravctl_redirect.so in LD_PRELOAD");
}

// What a send or receive moved, as far as the call went, from `pieces` (a
// send) or into them (a receive, cut to their room). A peek leaves the
// datagram queued, so it is recorded when it is read.
void record_moved(int fd, bool sent, int flags, const iovec *pieces, size_t count, ssize_t done) {
    const int protocol = protocol_of(fd);
    if (protocol < 0 || done < 0 || (!sent && (flags & MSG_PEEK) != 0)) {
        return;
    }
    size_t held = 0;
    for (size_t i = 0; i < count; ++i) {
        held += pieces[i].iov_len;
    }
    const size_t length = static_cast<size_t>(done) < held ? static_cast<size_t>(done) : held;
    record(protocol, sent, pieces, count, length);
}

void record_flat(int fd, bool sent, int flags, const void *buffer, size_t room, ssize_t done) {
    const iovec piece{const_cast<void *>(buffer), room};
    record_moved(fd, sent, flags, &piece, 1, done);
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
    const bool watch = domain == AF_NETLINK && captured_protocol(protocol);
    if (Watch *mark = watch ? watched.make(fd) : watched.find(fd)) {
        mark->protocol.store(watch ? static_cast<uint8_t>(protocol + 1) : 0,
                             std::memory_order_relaxed);
    }
    return fd;
}

EXPORT int close(int fd) {
    return descriptor_table::close(watched, resolved(real_close), fd);
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
    return descriptor_table::close_range(watched, resolved(real_close_range), first, last, flags);
}

EXPORT void closefrom(int first) {
    descriptor_table::closefrom(watched, resolved(real_closefrom), first);
}

EXPORT ssize_t sendto(int fd, const void *buffer, size_t length, int flags,
                      const sockaddr *destination, socklen_t destination_len) {
    const Call call;
    const ssize_t sent =
        resolved(real_sendto)(fd, buffer, length, flags, destination, destination_len);
    if (call.outermost()) {
        check_destination(fd, destination, destination_len);
        record_flat(fd, true, flags, buffer, length, sent);
    }
    return sent;
}

EXPORT ssize_t send(int fd, const void *buffer, size_t length, int flags) {
    const Call call;
    const ssize_t sent = resolved(real_send)(fd, buffer, length, flags);
    if (call.outermost()) {
        record_flat(fd, true, flags, buffer, length, sent);
    }
    return sent;
}

EXPORT ssize_t sendmsg(int fd, const msghdr *message, int flags) {
    const Call call;
    const ssize_t sent = resolved(real_sendmsg)(fd, message, flags);
    if (call.outermost() && message != nullptr) {
        check_destination(fd, message->msg_name, message->msg_namelen);
        record_moved(fd, true, flags, message->msg_iov, message->msg_iovlen, sent);
    }
    return sent;
}

EXPORT ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *source,
                        socklen_t *source_len) {
    const Call call;
    const ssize_t got = resolved(real_recvfrom)(fd, buffer, length, flags, source, source_len);
    if (call.outermost()) {
        record_flat(fd, false, flags, buffer, length, got);
    }
    return got;
}

EXPORT ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    const Call call;
    const ssize_t got = resolved(real_recv)(fd, buffer, length, flags);
    if (call.outermost()) {
        record_flat(fd, false, flags, buffer, length, got);
    }
    return got;
}

EXPORT ssize_t recvmsg(int fd, msghdr *message, int flags) {
    const Call call;
    const ssize_t got = resolved(real_recvmsg)(fd, message, flags);
    if (call.outermost() && message != nullptr) {
        record_moved(fd, false, flags, message->msg_iov, message->msg_iovlen, got);
    }
    return got;
}
