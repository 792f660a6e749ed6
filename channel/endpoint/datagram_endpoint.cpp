#include "endpoint/datagram_endpoint.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "frame_file.hpp"
#include "endpoint/peer_queue.hpp"

namespace standin {

namespace {

constexpr int kSocketBuffer = 16 << 20;
// Datagrams taken from one socket before the next gets its turn.
constexpr int kTurn = 64;
// An answer that takes this long or longer is sent only if its sender's
// socket is still open (see answer()).
constexpr auto kSlowAnswer = std::chrono::milliseconds(5);
// What a message costs a netlink socket's receive buffer beyond its bytes:
// the kernel's buffer head and shared info, about this much.
constexpr size_t kMessageCost = 768;

// Sends one reply without waiting, in a file when it is too long for a
// datagram; -1 with errno as sendto leaves it.
ssize_t send_now(int fd, const uint8_t *bytes, size_t length, const Peer &to) {
    const auto *address = reinterpret_cast<const sockaddr *>(&to.address);
    ssize_t sent = sendto(fd, bytes, length, MSG_DONTWAIT, address, to.length);
    if (sent < 0 && too_long_for_a_datagram(errno)) {
        sent = send_frame_in_file(fd, bytes, length, MSG_DONTWAIT, address, to.length);
    }
    return sent;
}

bool would_wait(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

bool Peer::operator==(const Peer &other) const {
    return length == other.length && memcmp(&address, &other.address, length) == 0;
}

Descriptor datagram_socket() {
    Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    }
    // The forcing options need CAP_NET_ADMIN; without it take what the
    // system allows.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) !=
        0) {
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) !=
        0) {
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    return fd;
}

Descriptor bound_datagram_socket(const UnixAddress &address, const std::string &name,
                                 bool pass_credentials) {
    Descriptor fd = datagram_socket();
    const int on = 1;
    if (pass_credentials && setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        throw std::runtime_error(std::string("SO_PASSCRED: ") + strerror(errno));
    }
    if (bind(fd.get(), address.raw(), address.length) != 0) {
        throw std::runtime_error(errno == EADDRINUSE ? "a stand-in already serves \"" + name + "\""
                                                     : std::string("bind: ") + strerror(errno));
    }
    return fd;
}

DatagramEndpoint::DatagramEndpoint(std::string name, std::vector<int> protocols,
                                   FrameHandler handler, pid_t only_from)
    : name_(std::move(name)), handler_(std::move(handler)), accepted_pid_(only_from) {
    if (!name_fits(name_.c_str())) {
        throw std::runtime_error("the name \"" + name_ + "\" is longer than " +
                                 std::to_string(kMaxNameLength) +
                                 " characters, more than its addresses hold");
    }
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    stop_read_.reset(stop_pipe[0]);
    stop_write_.reset(stop_pipe[1]);
    for (const int protocol : protocols) {
        served_.push_back({protocol, bound_datagram_socket(module_address(name_.c_str(), protocol),
                                                           name_, accepted_pid_ != 0)});
    }
    buffer_.resize(kLargestDatagram);
}

bool DatagramEndpoint::accepted(msghdr &message) const {
    if (accepted_pid_ == 0) {
        return true;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred sender{};
            memcpy(&sender, CMSG_DATA(c), sizeof sender);
            return sender.pid == accepted_pid_;
        }
    }
    return false;
}

void DatagramEndpoint::watch(int fd, std::function<void()> on_readable) {
    watched_.push_back({fd, std::move(on_readable)});
}

void DatagramEndpoint::stop() noexcept {
    const char byte = 0;
    (void)!write(stop_write_.get(), &byte, 1);
}

void DatagramEndpoint::run() noexcept {
    std::vector<pollfd> waiting;
    std::vector<bool> busy;
    for (;;) {
        try {
            waiting.clear();
            waiting.push_back({stop_read_.get(), POLLIN, 0});
            for (const Watched &watched : watched_) {
                waiting.push_back({watched.fd, POLLIN, 0});
            }
            const size_t first_served = waiting.size();
            for (const Served &served : served_) {
                waiting.push_back({served.socket.get(), POLLIN, 0});
            }
            const size_t first_backlog = waiting.size();
            for (const Backlog &backlog : backlogs_) {
                waiting.push_back({backlog.probe.get(), POLLOUT, 0});
            }
            if (poll(waiting.data(), waiting.size(), -1) < 0) {
                continue;
            }
            if (waiting[0].revents != 0) {
                char drained;
                while (read(stop_read_.get(), &drained, 1) > 0) {
                }
                return;
            }
            for (size_t i = 0; i < watched_.size(); ++i) {
                if (waiting[1 + i].revents != 0) {
                    watched_[i].on_readable();
                }
            }
            // Replies that waited for room go before the new requests' replies.
            for (size_t i = backlogs_.size(); i-- > 0;) {
                const short events = waiting[first_backlog + i].revents;
                if (events == 0) {
                    continue;
                }
                // A client that has gone (its address unbound) takes nothing more.
                if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 || flush(backlogs_[i])) {
                    backlogs_.erase(backlogs_.begin() + static_cast<long>(i));
                }
            }
            // Every waiting datagram, a turn of each protocol after the other,
            // until all are drained.
            busy.assign(served_.size(), false);
            for (size_t i = 0; i < served_.size(); ++i) {
                busy[i] = waiting[first_served + i].revents != 0;
            }
            for (bool any = true; any;) {
                any = false;
                for (size_t i = 0; i < served_.size(); ++i) {
                    for (int n = 0; busy[i] && n < kTurn; ++n) {
                        busy[i] = serve_one(served_[i]);
                    }
                    any = any || busy[i];
                }
            }
        } catch (...) {
            // Out of memory for the loop's own lists: serving goes on, and
            // the requests still wait in their sockets.
        }
    }
}

bool DatagramEndpoint::serve_one(const Served &served) {
    Peer client;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
    iovec data{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_name = &client.address;
    message.msg_namelen = sizeof client.address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received =
        recvmsg(served.socket.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        return errno == EINTR;
    }
    client.length = message.msg_namelen;
    const Descriptor file(carried_file(message));
    if (!accepted(message)) {
        return true;
    }
    if (!file) {
        const size_t length = std::min(static_cast<size_t>(received), buffer_.size());
        answer(served, buffer_.data(), length, static_cast<size_t>(received), client);
        return true;
    }
    // A frame in a file: its datagram says so, or it is no frame of ours.
    const bool tagged = static_cast<size_t>(received) == kFrameInFileLength &&
                        memcmp(buffer_.data(), kFrameInFile, kFrameInFileLength) == 0;
    const ssize_t whole = tagged && frame_file_kind(file.get()) ? file_length(file.get()) : -1;
    if (whole >= 0) {
        try {
            file_frame_.resize(std::min(static_cast<size_t>(whole), kLargestFrame));
            const ssize_t got = read_frame_file(file.get(), file_frame_.data(), file_frame_.size());
            if (got >= 0) {
                answer(served, file_frame_.data(), static_cast<size_t>(got),
                       static_cast<size_t>(whole), client);
            }
        } catch (...) {
            // No memory for the frame: it goes unanswered, as a module short
            // of memory would leave it.
        }
        file_frame_.clear();
        file_frame_.shrink_to_fit();
    }
    return true;
}

void DatagramEndpoint::answer(const Served &served, uint8_t *frame, size_t length, size_t received,
                              const Peer &peer) {
    try {
        // The sender's socket, as it is now: an answer that takes long may
        // find its address bound by another socket since (the client's
        // next one, on the same port id), which must not get it.
        // One probe serves every request in turn, as they are answered one
        // at a time: connected anew to each sender.
        const bool probed = only_open_senders_ && peer.answerable() &&
                            connect_probe(probe_.get(), peer.address, peer.length);
        const bool gone = only_open_senders_ && peer.answerable() && !probed &&
                          (errno == ECONNREFUSED || errno == ENOENT);
        const auto start = std::chrono::steady_clock::now();
        ReceivedFrame request{served.protocol, frame, length, received, peer};
        const std::optional<ReplyBytes> reply = handler_(request);
        if (!reply || !peer.answerable()) {
            return;
        }
        // A quick answer finds its sender still there; a slow one is sent
        // only while the socket that asked is open, as a netlink socket's
        // answers go with it.
        if (only_open_senders_ && std::chrono::steady_clock::now() - start >= kSlowAnswer &&
            (gone || (probed && !probed_socket_open(probe_.get())))) {
            return;
        }
        send_reply(served, *reply, peer);
    } catch (...) {
        // Out of memory in the handler or for a reply that must wait: the
        // frame goes unanswered and serving goes on.
    }
}

void DatagramEndpoint::answer_only_open_senders() {
    probe_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe_) {
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    }
    only_open_senders_ = true;
}

void DatagramEndpoint::send_later(int protocol, ReplyBytes reply, const Peer &client) {
    for (const Served &served : served_) {
        if (served.protocol == protocol && client.answerable()) {
            send_reply(served, reply, client);
        }
    }
}

// The replies that wait are the socket's that was there when they began to
// wait; a socket bound to its address since then starts empty.
bool DatagramEndpoint::still_there(const Backlog &backlog) {
    const std::optional<PeerQueue> now = peer_queue(backlog.client.address, backlog.client.length);
    return now && now->inode == backlog.inode;
}

void DatagramEndpoint::send_reply(const Served &served, ReplyBytes reply, const Peer &client) {
    const size_t index = static_cast<size_t>(&served - served_.data());
    auto backlog = std::find_if(backlogs_.begin(), backlogs_.end(), [&](const Backlog &b) {
        return b.served == index && b.client == client;
    });
    if (backlog != backlogs_.end() && !still_there(*backlog)) {
        backlogs_.erase(backlog);
        backlog = backlogs_.end();
    }
    if (backlog == backlogs_.end()) {
        if (send_now(served.socket.get(), reply.data, reply.size, client) >= 0 ||
            !would_wait(errno)) {
            return;
        }
        // Its queue is full: what its receive buffer holds beyond what waits
        // in the queue, and a probe that says when there is room.
        const std::optional<PeerQueue> queue = peer_queue(client.address, client.length);
        if (!queue) {
            return;
        }
        const size_t in_queue = size_t{queue->queued} * (reply.size + kMessageCost);
        if (queue->receive_buffer <= in_queue) {
            return;
        }
        Descriptor probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe || connect(probe.get(), reinterpret_cast<const sockaddr *>(&client.address),
                              client.length) != 0) {
            return;
        }
        Backlog made;
        made.served = index;
        made.client = client;
        made.room = queue->receive_buffer - in_queue;
        made.inode = queue->inode;
        made.probe = std::move(probe);
        backlogs_.push_back(std::move(made));
        backlog = backlogs_.end() - 1;
    }
    // Kept while the receive buffer holds it, as the kernel keeps a message
    // while the socket's memory is below its buffer.
    if (backlog->bytes < backlog->room) {
        backlog->bytes += reply.size + kMessageCost;
        backlog->replies.emplace_back(reply.data, reply.data + reply.size);
    }
}

bool DatagramEndpoint::flush(Backlog &backlog) {
    const Served &served = served_[backlog.served];
    if (!still_there(backlog)) {
        return true;
    }
    while (!backlog.replies.empty()) {
        const std::vector<uint8_t> &reply = backlog.replies.front();
        if (send_now(served.socket.get(), reply.data(), reply.size(), backlog.client) < 0 &&
            would_wait(errno)) {
            return false;
        }
        // Sent, or lost to a client that has gone: the next one.
        backlog.bytes -= reply.size() + kMessageCost;
        backlog.replies.pop_front();
    }
    return true;
}

}  // namespace standin
