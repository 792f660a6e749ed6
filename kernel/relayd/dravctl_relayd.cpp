// The relay module's daemon: takes each frame that the module queues on
// /dev/dravctl-relay, has the running dravctl-standin answer it over the
// stand-in's own addresses, and writes the answer back to the module, which
// sends it to the requester from the kernel's port id 0.
//
//   dravctl-relayd [--device PATH] [--ready-fd N] [--pid-file FILE] NAME
//
// NAME names the stand-in (as for dravctl-standin NAME); it may be started
// before or after the daemon. The daemon serves the network namespace it is
// started in, one daemon per namespace. With --ready-fd it writes one byte
// to descriptor N once it serves, and closes it; with --pid-file it writes
// its process id and a newline to FILE once it serves (whole: the file
// appears with its contents), and removes it when it stops. It runs until
// SIGINT or SIGTERM.
//
// The stand-in must serve this daemon alone: started without
// `--peer-pid PID` of the daemon, it answers whoever sends to its address,
// and a program of any user would drive the bridges that the module keeps
// for CAP_NET_ADMIN. Hence the order: the daemon first, then
// `dravctl-standin --peer-pid "$(cat FILE)" NAME`.
//
// A frame or an answer too long for one datagram to the stand-in travels in
// a file beside one, as the stand-in's protocol has it (address.hpp).
//
// Each requester at once holds a socket of its own, so the daemon raises
// its limit of open files to the hard limit when it starts (the usual soft
// limit of 1 024 would be reached by as many programs at once), and serves
// as many requesters as that limit leaves room for; frames of further ones
// go unanswered, and standard error says so.
//
// Every descriptor is non-blocking and nothing waits on a peer. A frame
// that the stand-in cannot take at once (its queue holds only so many
// datagrams) waits in a bounded backlog until it can; one beyond the bound,
// or one that the stand-in does not answer, goes unanswered, which the
// library sees as a module that did not reply. Failures are counted on
// standard error, one line each, at most one a second.
//
// When the module says that a requester's netlink socket has closed, its
// socket towards the stand-in goes, and with it every answer the stand-in
// still holds for it: a later netlink socket with the same port id is
// another requester, with a socket of its own. Frames of the closed one
// that still wait for the stand-in are passed on first, from a socket kept
// for that alone whose answers are dropped: a request sent is carried out,
// as a module does even when its sender closes at once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "address.hpp"
#include "descriptor.hpp"
#include "frame_file.hpp"
#include "relay_record.h"

namespace {

// Answers as large as the model's largest datagram travel whole.
constexpr int kSocketBuffer = 16 << 20;
// A requester's socket to the stand-in is closed when it has been idle this
// long; it is made again on its next frame.
constexpr int64_t kIdleMs = 5000;
// Descriptors kept for what is not a requester's socket: the device, the
// epoll set, standard streams, a frame's file while it is passed on.
constexpr rlim_t kOtherDescriptors = 32;
// What may wait for the stand-in, over all requesters.
constexpr size_t kMaxBacklogBytes = 64u << 20;
constexpr size_t kMaxBacklogFrames = 4096;

volatile sig_atomic_t stopping = 0;
void stop(int) {
    stopping = 1;
}

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

using standin::Descriptor;

// Sends one frame to the stand-in that `fd` is connected to, in a file when
// it is too long for a datagram; -1 with errno as send() leaves it.
ssize_t send_frame(int fd, const char *frame, size_t length) {
    const ssize_t sent = send(fd, frame, length, MSG_DONTWAIT);
    if (sent < 0 && standin::too_long_for_a_datagram(errno)) {
        return standin::send_frame_in_file(fd, frame, length, MSG_DONTWAIT, nullptr, 0);
    }
    return sent;
}

// One requester (a netlink port on one protocol): its own socket towards the
// stand-in, so that an answer tells whom it is for by where it arrives.
struct Requester {
    Descriptor socket;  // connected to the stand-in's address of the protocol
    int64_t last_used = 0;
    std::deque<std::vector<char>> backlog;  // frames the stand-in could not take yet
};

using Key = std::pair<uint32_t, uint32_t>;  // protocol, port id

class Relay {
public:
    Relay(const char *name, Descriptor device, size_t max_requesters)
        : name_(name),
          max_requesters_(max_requesters),
          device_(std::move(device)),
          buffer_(sizeof(relay_record) + RELAY_LARGEST_FRAME) {}

    // One epoll set for the device and every requester's socket: with
    // hundreds of requesters at once, a wake-up costs what is ready, not
    // what is open. A requester's event names it by its key, looked up
    // afresh, so that one forgotten earlier in a batch is simply not found.
    void run() {
        if (!epoll_ || !watch(device_.get(), kDeviceEvent, EPOLLIN, EPOLL_CTL_ADD)) {
            perror("dravctl-relayd: epoll");
            return;
        }
        epoll_event events[64];
        int64_t last_sweep = now_ms();
        while (!stopping) {
            const int ready = epoll_wait(epoll_.get(), events, 64, 1000);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                perror("dravctl-relayd: epoll_wait");
                return;
            }
            uint32_t device_events = 0;
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.u64 == kDeviceEvent) {
                    device_events = events[i].events;
                    continue;
                }
                if (events[i].data.u64 & kLeavingEvent) {
                    drain(events[i].data.u64);
                    continue;
                }
                const Key key{static_cast<uint32_t>(events[i].data.u64 >> 32),
                              static_cast<uint32_t>(events[i].data.u64)};
                if (events[i].events & EPOLLOUT) {
                    flush(key);
                }
                if (events[i].events & ~static_cast<uint32_t>(EPOLLOUT)) {
                    answer(key);
                }
            }
            if (device_events & (EPOLLERR | EPOLLHUP)) {
                fprintf(stderr, "dravctl-relayd: the relay device failed\n");
                return;
            }
            if (device_events & EPOLLIN) {
                take_frames();
            }
            if (now_ms() - last_sweep >= 1000) {
                forget_idle();
                last_sweep = now_ms();
            }
        }
    }

private:
    static constexpr uint64_t kDeviceEvent = ~uint64_t{0};
    // The event of a closed requester's socket: this bit and a serial
    // number (a key's protocol never reaches bit 31).
    static constexpr uint64_t kLeavingEvent = uint64_t{1} << 63;

    static uint64_t event_of(const Key &key) {
        return (uint64_t{key.first} << 32) | key.second;
    }

    bool watch(int fd, uint64_t data, uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = data;
        return epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
    }

    // Reads every queued frame and passes each to the stand-in.
    void take_frames() {
        for (;;) {
            const ssize_t got = read(device_.get(), buffer_.data(), buffer_.size());
            if (got < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    perror("dravctl-relayd: read");
                }
                return;
            }
            relay_record record;
            if (static_cast<size_t>(got) < sizeof record) {
                continue;
            }
            memcpy(&record, buffer_.data(), sizeof record);
            if (record.length != static_cast<size_t>(got) - sizeof record) {
                continue;
            }
            const Key key{record.protocol, record.port_id};
            if (record.flags & RELAY_RECORD_GONE) {
                retire(key);
                continue;
            }
            if (record.flags != 0) {
                continue;
            }
            Requester *requester = requester_for(key);
            if (requester == nullptr) {
                complain("no socket towards the stand-in", errno);
                continue;
            }
            const char *frame = buffer_.data() + sizeof record;
            if (requester->backlog.empty()) {
                if (send_frame(requester->socket.get(), frame, record.length) >= 0) {
                    continue;
                }
                if (errno != EAGAIN) {
                    // The stand-in has gone or was never there: start afresh
                    // with the next frame.
                    complain("the stand-in took no frame", errno);
                    forget(requesters_.find(key));
                    continue;
                }
            }
            if (backlog_frames_ >= kMaxBacklogFrames ||
                backlog_bytes_ + record.length > kMaxBacklogBytes) {
                complain("backlog full, frame dropped", EAGAIN);
                continue;
            }
            if (requester->backlog.empty()) {
                watch(requester->socket.get(), event_of(key), EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
            }
            requester->backlog.emplace_back(frame, frame + record.length);
            ++backlog_frames_;
            backlog_bytes_ += record.length;
        }
    }

    // Passes the frames that waited to the stand-in, as far as it takes
    // them; true when none waits any more.
    bool pass_backlog(Requester &requester) {
        while (!requester.backlog.empty()) {
            const std::vector<char> &frame = requester.backlog.front();
            if (send_frame(requester.socket.get(), frame.data(), frame.size()) < 0 &&
                errno == EAGAIN) {
                return false;
            }
            --backlog_frames_;
            backlog_bytes_ -= frame.size();
            requester.backlog.pop_front();
        }
        return true;
    }

    void flush(const Key &key) {
        auto found = requesters_.find(key);
        if (found == requesters_.end() || !pass_backlog(found->second)) {
            return;
        }
        watch(found->second.socket.get(), event_of(key), EPOLLIN, EPOLL_CTL_MOD);
        found->second.last_used = now_ms();
    }

    void drop_backlog(const Requester &requester) {
        for (const std::vector<char> &frame : requester.backlog) {
            --backlog_frames_;
            backlog_bytes_ -= frame.size();
        }
    }

    void forget(std::map<Key, Requester>::iterator it) {
        drop_backlog(it->second);
        requesters_.erase(it);
    }

    // The requester's netlink socket has closed: its socket towards the
    // stand-in goes now, or once the frames that wait for the stand-in are
    // passed on. Either way the key is free for the next socket.
    void retire(const Key &key) {
        auto found = requesters_.find(key);
        if (found == requesters_.end()) {
            return;
        }
        if (!found->second.backlog.empty()) {
            const uint64_t event = kLeavingEvent | ++leaving_serial_;
            if (watch(found->second.socket.get(), event, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD)) {
                leaving_.emplace(event, std::move(found->second));
                requesters_.erase(found);
                return;
            }
        }
        forget(found);
    }

    // A closed requester's socket: its answers are for nobody; it goes
    // when its last frame is passed on, or when the stand-in takes none.
    void drain(uint64_t event) {
        auto found = leaving_.find(event);
        if (found == leaving_.end()) {
            return;
        }
        while (receive_answer(found->second.socket.get()) != -1) {
        }
        if (pass_backlog(found->second)) {
            leaving_.erase(found);
        }
    }

    // One line on standard error, at most one a second, with how many
    // failures it stands for.
    void complain(const char *what, int error) {
        ++complaints_;
        const int64_t now = now_ms();
        if (now - last_complaint_ < 1000) {
            return;
        }
        fprintf(stderr, "dravctl-relayd: %s (%s); %llu failures so far\n", what, strerror(error),
                static_cast<unsigned long long>(complaints_));
        last_complaint_ = now;
    }

    Requester *requester_for(const Key &key) {
        auto found = requesters_.find(key);
        if (found == requesters_.end()) {
            if (requesters_.size() + leaving_.size() >= max_requesters_) {
                errno = EMFILE;
                return nullptr;
            }
            Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (fd.get() < 0) {
                return nullptr;
            }
            if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer,
                           sizeof kSocketBuffer) != 0) {
                setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
            }
            if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer,
                           sizeof kSocketBuffer) != 0) {
                setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
            }
            // An address of the kernel's choosing (autobind): the stand-in
            // answers whoever sent, and no port address of a redirected
            // program in the same namespace can collide with it. Connected,
            // so that poll() says when the stand-in's queue has room.
            sockaddr_un any{};
            any.sun_family = AF_UNIX;
            const standin::UnixAddress module =
                standin::module_address(name_, static_cast<int>(key.first));
            if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t)) !=
                    0 ||
                connect(fd.get(), module.raw(), module.length) != 0) {
                return nullptr;
            }
            if (!watch(fd.get(), event_of(key), EPOLLIN, EPOLL_CTL_ADD)) {
                return nullptr;
            }
            found = requesters_.emplace(key, Requester{std::move(fd), 0, {}}).first;
        }
        found->second.last_used = now_ms();
        return &found->second;
    }

    // The next answer on a stand-in socket, into buffer_ after a record's
    // room: its length; kNotAnAnswer for a datagram that is none; -1 when
    // none waits.
    static constexpr ssize_t kNotAnAnswer = -2;
    ssize_t receive_answer(int fd) {
        char *const into = buffer_.data() + sizeof(relay_record);
        const size_t room = buffer_.size() - sizeof(relay_record);
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec data{into, room};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            return -1;
        }
        const Descriptor file(standin::carried_file(message));
        if (file) {
            // An answer in a file: its datagram says so, or it is none;
            // only shared memory is read, so that no file can block us.
            const bool tagged =
                static_cast<size_t>(got) == standin::kFrameInFileLength &&
                memcmp(into, standin::kFrameInFile, standin::kFrameInFileLength) == 0;
            got = tagged && standin::frame_file_kind(file.get()) ? standin::file_length(file.get())
                                                                 : -1;
            if (got < 0 || static_cast<size_t>(got) > room ||
                standin::read_frame_file(file.get(), into, static_cast<size_t>(got)) != got) {
                return kNotAnAnswer;
            }
        }
        if (static_cast<size_t>(got) > room) {
            return kNotAnAnswer;  // longer than any frame of the model
        }
        return got;
    }

    // Hands every answer waiting on a requester's socket to the module.
    void answer(const Key &key) {
        auto found = requesters_.find(key);
        if (found == requesters_.end()) {
            return;
        }
        relay_record record{key.first, key.second, 0, 0};
        for (;;) {
            const ssize_t got = receive_answer(found->second.socket.get());
            if (got == -1) {
                return;
            }
            found->second.last_used = now_ms();
            if (got == kNotAnAnswer) {
                continue;
            }
            record.length = static_cast<uint32_t>(got);
            memcpy(buffer_.data(), &record, sizeof record);
            // A requester that has gone or whose queue is full loses its
            // answer, as with any reply of a kernel module.
            if (write(device_.get(), buffer_.data(), sizeof record + record.length) < 0 &&
                errno != ECONNREFUSED && errno != EAGAIN) {
                complain("the module took no answer", errno);
            }
        }
    }

    void forget_idle() {
        const int64_t now = now_ms();
        for (auto it = requesters_.begin(); it != requesters_.end();) {
            auto current = it++;
            if (current->second.backlog.empty() && now - current->second.last_used > kIdleMs) {
                forget(current);
            }
        }
    }

    const char *name_;
    size_t max_requesters_;
    Descriptor device_;
    Descriptor epoll_{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<char> buffer_;
    std::map<Key, Requester> requesters_;
    std::map<uint64_t, Requester> leaving_;  // by event: closed requesters' frames
    uint64_t leaving_serial_ = 0;
    size_t backlog_frames_ = 0;
    size_t backlog_bytes_ = 0;
    uint64_t complaints_ = 0;
    int64_t last_complaint_ = -1000000;
};

// Raises the soft limit of open files to the hard one; how many requesters
// the limit then leaves room for.
size_t requesters_within_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            perror("dravctl-relayd: raising the limit of open files");
        }
    }
    // RLIM_INFINITY and the like: far more than any number of programs.
    const rlim_t room = limit.rlim_cur > (rlim_t{1} << 24) ? (rlim_t{1} << 24) : limit.rlim_cur;
    return room > 2 * kOtherDescriptors ? static_cast<size_t>(room - kOtherDescriptors)
                                        : static_cast<size_t>(room / 2 + 1);
}

int usage() {
    fprintf(stderr,
            "usage: dravctl-relayd [--device PATH] [--ready-fd N] [--pid-file FILE] NAME\n");
    return 1;
}

// FILE holding our process id, written beside it and renamed into place.
bool write_pid_file(const char *path) {
    char temporary[4096];
    char text[24];
    const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (snprintf(temporary, sizeof temporary, "%s.%d", path, static_cast<int>(getpid())) >=
        static_cast<int>(sizeof temporary)) {
        errno = ENAMETOOLONG;
        return false;
    }
    Descriptor fd(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return false;
    }
    if (write(fd.get(), text, static_cast<size_t>(length)) != length ||
        rename(temporary, path) != 0) {
        const int error = errno;
        unlink(temporary);
        errno = error;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *device_path = "/dev/" RELAY_DEVICE_NAME;
    int ready_fd = -1;
    const char *pid_file = nullptr;
    const char *name = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
            device_path = argv[++i];
        } else if (strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
            char *end = nullptr;
            ready_fd = static_cast<int>(strtol(argv[++i], &end, 10));
            if (*end != '\0' || ready_fd < 0) {
                return usage();
            }
        } else if (strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            pid_file = argv[++i];
        } else if (argv[i][0] == '-' || name != nullptr) {
            return usage();
        } else {
            name = argv[i];
        }
    }
    if (name == nullptr || name[0] == '\0') {
        return usage();
    }
    Descriptor device(open(device_path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (device.get() < 0) {
        fprintf(stderr, "dravctl-relayd: %s: %s%s\n", device_path, strerror(errno),
                errno == EBUSY    ? " (a daemon already serves this network namespace)"
                : errno == ENOENT ? " (is the module dravctl_relay loaded?)"
                                  : "");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const size_t max_requesters = requesters_within_limit();
    if (pid_file != nullptr && !write_pid_file(pid_file)) {
        fprintf(stderr, "dravctl-relayd: %s: %s\n", pid_file, strerror(errno));
        return 1;
    }
    if (ready_fd >= 0) {
        const char byte = 1;
        (void)!write(ready_fd, &byte, 1);
        close(ready_fd);
    }
    Relay(name, std::move(device), max_requesters).run();
    if (pid_file != nullptr) {
        unlink(pid_file);
    }
    return 0;
}
