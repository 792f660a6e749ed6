#include "server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "address.hpp"
#include "frame_file.hpp"
#include "model/trace.hpp"
#include "server/peer_queue.hpp"

namespace standin {

namespace {

// The largest datagram taken whole; a longer one is cut to this and then
// answered as a frame whose nlmsg_len does not match.
constexpr size_t kLargestDatagram = 8u << 20;
constexpr int kSocketBuffer = 16 << 20;
constexpr const char kControlRole[] = "control";
// Datagrams taken from one socket before the next gets its turn.
constexpr int kTurn = 64;
// What a message costs a netlink socket's receive buffer beyond its bytes:
// the kernel's buffer head and shared info, about this much.
constexpr size_t kMessageCost = 768;

// Large tables and snooping payloads travel as single datagrams. The
// forcing options need CAP_NET_ADMIN; without it take what the system allows.
void size_buffers(int fd) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
}

int bound_socket(const UnixAddress &address, const std::string &name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    }
    size_buffers(fd);
    if (bind(fd, address.raw(), address.length) != 0) {
        const int error = errno;
        close(fd);
        throw std::runtime_error(error == EADDRINUSE ? "a stand-in already serves \"" + name + "\""
                                                     : std::string("bind: ") + strerror(error));
    }
    return fd;
}

UnixAddress control_address(const std::string &name) {
    return abstract_address(name.c_str(), kControlRole, 0);
}

// A file that holds the model's state as JSON, positioned at its start; -1
// if none can be had.
int state_file(const Model &model) {
    int fd = memfd_create("dravctl-standin-state", MFD_CLOEXEC);
    if (fd < 0) {
        FILE *file = tmpfile();
        if (file == nullptr) {
            return -1;
        }
        fd = dup(fileno(file));
        fclose(file);
        if (fd < 0) {
            return -1;
        }
    }
    const int writer_fd = dup(fd);
    FILE *writer = writer_fd < 0 ? nullptr : fdopen(writer_fd, "w");
    if (writer == nullptr) {
        if (writer_fd >= 0) {
            close(writer_fd);
        }
        close(fd);
        return -1;
    }
    const bool written = model.write_json(writer);
    if (fclose(writer) != 0 || !written) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A trace line of a frame in the other byte order says so.
std::string with_order(std::string line, ByteOrder order) {
    if (order == ByteOrder::swapped) {
        line += std::string(" byte_order=") + order_name(order);
    }
    return line;
}

}  // namespace

Server::Server(std::string name, Model model, ServerOptions options)
    : name_(std::move(name)),
      options_(std::move(options)),
      model_(std::move(model)),
      buffer_(kLargestDatagram) {
    if (!name_fits(name_.c_str())) {
        throw std::runtime_error("the name \"" + name_ + "\" is longer than " +
                                 std::to_string(kMaxNameLength) +
                                 " characters, more than its addresses hold");
    }
    try {
        if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        }
        for (const int protocol : options_.protocols) {
            served_.push_back(
                {protocol, bound_socket(module_address(name_.c_str(), protocol), name_)});
        }
        // Last, so that a control request that is answered means that every
        // module address is served.
        control_fd_ = bound_socket(control_address(name_), name_);
        if (options_.trace_fd >= 0) {
            trace_ = std::make_unique<TraceLines>(options_.trace_fd);
        }
    } catch (...) {
        if (control_fd_ >= 0) {
            close(control_fd_);
        }
        for (const Served &served : served_) {
            close(served.fd);
        }
        for (const int fd : stop_pipe_) {
            if (fd >= 0) {
                close(fd);
            }
        }
        throw;
    }
}

Server::~Server() {
    for (const Backlog &backlog : backlogs_) {
        close(backlog.probe);
    }
    for (const Served &served : served_) {
        close(served.fd);
    }
    close(control_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void Server::stop() noexcept {
    const char byte = 0;
    (void)!write(stop_pipe_[1], &byte, 1);
}

nlohmann::json Server::state() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return model_.to_json();
}

void Server::load(const nlohmann::json &state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    model_.load(state);
}

void Server::run() noexcept {
    std::vector<pollfd> waiting;
    for (;;) {
        waiting.clear();
        waiting.push_back({stop_pipe_[0], POLLIN, 0});
        waiting.push_back({control_fd_, POLLIN, 0});
        for (const Served &served : served_) {
            waiting.push_back({served.fd, POLLIN, 0});
        }
        const size_t first_backlog = waiting.size();
        for (const Backlog &backlog : backlogs_) {
            waiting.push_back({backlog.probe, POLLOUT, 0});
        }
        if (poll(waiting.data(), waiting.size(), -1) < 0) {
            continue;
        }
        if (waiting[0].revents != 0) {
            char drained;
            while (read(stop_pipe_[0], &drained, 1) > 0) {
            }
            return;
        }
        if (waiting[1].revents != 0) {
            answer_control();
        }
        // Replies that waited for room go before the new requests' replies.
        for (size_t i = backlogs_.size(); i-- > 0;) {
            const short events = waiting[first_backlog + i].revents;
            if (events == 0) {
                continue;
            }
            // A client that has gone (its address unbound) takes nothing more.
            if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 || flush(backlogs_[i])) {
                close(backlogs_[i].probe);
                backlogs_.erase(backlogs_.begin() + static_cast<long>(i));
            }
        }
        // Every waiting datagram, a turn of each protocol after the other,
        // until all are drained.
        std::vector<bool> busy(served_.size());
        for (size_t i = 0; i < served_.size(); ++i) {
            busy[i] = waiting[i + 2].revents != 0;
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
    }
}

bool Server::flush(Backlog &backlog) {
    const Served &served = served_[backlog.served];
    while (!backlog.replies.empty()) {
        const Bytes &reply = backlog.replies.front();
        const auto *to = reinterpret_cast<const sockaddr *>(&backlog.client);
        ssize_t sent =
            sendto(served.fd, reply.data(), reply.size(), MSG_DONTWAIT, to, backlog.client_len);
        if (sent < 0 && too_long_for_a_datagram(errno)) {
            sent = send_frame_in_file(served.fd, reply.data(), reply.size(), MSG_DONTWAIT, to,
                                      backlog.client_len);
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        // Sent, or lost to a client that has gone: the next one.
        backlog.bytes -= reply.size() + kMessageCost;
        backlog.replies.pop_front();
    }
    return true;
}

void Server::send_reply(const Served &served, Bytes reply, const sockaddr_un &client,
                        socklen_t client_len) {
    const size_t index = static_cast<size_t>(&served - served_.data());
    const auto same_client = [&](const Backlog &b) {
        return b.served == index && b.client_len == client_len &&
               memcmp(&b.client, &client, client_len) == 0;
    };
    auto backlog = std::find_if(backlogs_.begin(), backlogs_.end(), same_client);
    const auto *to = reinterpret_cast<const sockaddr *>(&client);
    if (backlog == backlogs_.end()) {
        ssize_t sent = sendto(served.fd, reply.data(), reply.size(), MSG_DONTWAIT, to, client_len);
        if (sent < 0 && too_long_for_a_datagram(errno)) {
            sent = send_frame_in_file(served.fd, reply.data(), reply.size(), MSG_DONTWAIT, to,
                                      client_len);
        }
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return;
        }
        // Its queue is full: what its receive buffer holds beyond what waits
        // in the queue, and a probe that says when there is room.
        const std::optional<PeerQueue> queue = peer_queue(client, client_len);
        if (!queue) {
            return;
        }
        const size_t in_queue = size_t{queue->queued} * (reply.size() + kMessageCost);
        if (queue->receive_buffer <= in_queue) {
            return;
        }
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) {
            return;
        }
        if (connect(probe, to, client_len) != 0) {
            close(probe);
            return;
        }
        Backlog made;
        made.served = index;
        made.client = client;
        made.client_len = client_len;
        made.room = queue->receive_buffer - in_queue;
        made.probe = probe;
        backlogs_.push_back(std::move(made));
        backlog = backlogs_.end() - 1;
    }
    // Kept while the receive buffer holds it, as the kernel keeps a message
    // while the socket's memory is below its buffer.
    if (backlog->bytes < backlog->room) {
        backlog->bytes += reply.size() + kMessageCost;
        backlog->replies.push_back(std::move(reply));
    }
}

bool Server::serve_one(const Served &served) {
    sockaddr_un client{};
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec data{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_name = &client;
    message.msg_namelen = sizeof client;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received =
        recvmsg(served.fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        return errno == EINTR;
    }
    const int file = carried_file(message);
    if (file < 0) {
        const size_t length = std::min(static_cast<size_t>(received), buffer_.size());
        answer(served, buffer_.data(), length, static_cast<size_t>(received), client,
               message.msg_namelen);
        return true;
    }
    // A frame in a file: its datagram says so, or it is no frame of ours.
    const bool tagged = static_cast<size_t>(received) == kFrameInFileLength &&
                        memcmp(buffer_.data(), kFrameInFile, kFrameInFileLength) == 0;
    const ssize_t whole = tagged ? file_length(file) : -1;
    if (whole >= 0) {
        try {
            file_frame_.resize(std::min(static_cast<size_t>(whole), kLargestFrame));
            const ssize_t got = read_frame_file(file, file_frame_.data(), file_frame_.size());
            if (got >= 0) {
                answer(served, file_frame_.data(), static_cast<size_t>(got),
                       static_cast<size_t>(whole), client, message.msg_namelen);
            }
        } catch (...) {
            // No memory for the frame: it goes unanswered, as a module short
            // of memory would leave it.
        }
        file_frame_.clear();
        file_frame_.shrink_to_fit();
    }
    close(file);
    return true;
}

void Server::answer(const Served &served, const uint8_t *frame, size_t length, size_t received,
                    const sockaddr_un &client, socklen_t client_len) {
    try {
        if (options_.tap) {
            options_.tap(Direction::in, served.protocol, frame, length);
        }
        const ByteOrder order = order_of(frame, length);
        if (trace_) {
            const Bytes host = in_host_order(served.protocol, frame, length);
            std::string line =
                with_order(describe_request(served.protocol, host.data(), host.size()), order);
            if (length < received) {
                line += " (cut from " + std::to_string(received) + " bytes)";
            }
            trace_->add(std::move(line));
        }
        std::optional<Bytes> reply;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            reply = model_.handle(served.protocol, frame, length);
        }
        if (!reply) {
            return;
        }
        if (options_.tap) {
            options_.tap(Direction::out, served.protocol, reply->data(), reply->size());
        }
        if (trace_) {
            const Bytes host = in_host_order(served.protocol, reply->data(), reply->size());
            trace_->add(
                with_order(describe_reply(served.protocol, host.data(), host.size()), order));
        }
        // A client without an address of its own cannot be answered.
        if (client_len > sizeof(sa_family_t)) {
            send_reply(served, std::move(*reply), client, client_len);
        }
    } catch (...) {
        // Out of memory for a trace line or a reply: the frame goes
        // unanswered and serving goes on.
    }
}

void Server::answer_control() {
    sockaddr_un client{};
    socklen_t client_len = sizeof client;
    char request[16] = {};
    const ssize_t received = recvfrom(control_fd_, request, sizeof request, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr *>(&client), &client_len);
    if (received != static_cast<ssize_t>(strlen(kDumpRequest)) ||
        memcmp(request, kDumpRequest, strlen(kDumpRequest)) != 0 ||
        client_len <= sizeof(sa_family_t)) {
        return;
    }
    int fd = -1;
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        fd = state_file(model_);
    } catch (...) {
        fd = -1;
    }
    if (fd < 0) {
        return;
    }
    send_with_file(control_fd_, kDumpAnswer, strlen(kDumpAnswer), fd, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&client), client_len);
    close(fd);
}

BackgroundServer::BackgroundServer(std::string name, Model model, ServerOptions options)
    : server_(std::move(name), std::move(model), std::move(options)),
      thread_([this] { server_.run(); }) {}

BackgroundServer::~BackgroundServer() {
    server_.stop();
    thread_.join();
}

int fetch_state_file(const std::string &name, std::string &why, int timeout_ms) {
    if (!name_fits(name.c_str())) {
        why = "the name \"" + name + "\" is longer than " + std::to_string(kMaxNameLength) +
              " characters: no stand-in serves it";
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    struct Closer {
        int fd;
        ~Closer() {
            close(fd);
        }
    } closer{fd};
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t)) != 0) {
        why = std::string("bind: ") + strerror(errno);
        return -1;
    }
    const UnixAddress control = control_address(name);
    if (sendto(fd, kDumpRequest, strlen(kDumpRequest), 0, control.raw(), control.length) < 0) {
        why = errno == ECONNREFUSED || errno == ENOENT ? "no stand-in serves \"" + name + "\""
                                                       : std::string("send: ") + strerror(errno);
        return -1;
    }
    pollfd waiting{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        why = "the stand-in \"" + name + "\" did not answer";
        return -1;
    }
    char answer[16] = {};
    char control_bytes[CMSG_SPACE(sizeof(int))] = {};
    iovec data{answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control_bytes;
    message.msg_controllen = sizeof control_bytes;
    const ssize_t received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    const cmsghdr *rights = received > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) {
        why = "the stand-in \"" + name + "\" sent no state";
        return -1;
    }
    int file;
    memcpy(&file, CMSG_DATA(rights), sizeof file);
    return file;
}

std::optional<std::string> fetch_state(const std::string &name, std::string &why, int timeout_ms) {
    const int file = fetch_state_file(name, why, timeout_ms);
    if (file < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    ssize_t got;
    while ((got = read(file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(file);
    return text;
}

}  // namespace standin
