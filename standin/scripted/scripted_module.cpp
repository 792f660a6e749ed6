/*
 * Plays a module on one datagram socket per protocol, answering requests from a queue of prepared
 * replies and keeping what it received. A thread started at the end of the constructor polls the
 * sockets; for each frame, handle() stores it, calls the observer, takes the next reply and sends
 * it. The queue, the stored frames and the observer are shared with the caller's thread under
 * mutex_, while served_ and the stop pipe are read without a lock and so must be complete before
 * the thread starts.
 */
#include "scripted_module.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "../address.hpp"

namespace standin {

namespace {

constexpr size_t kHeaderSize = 52;
constexpr size_t kSeqOffset = 8;
constexpr size_t kPayloadCapacityOffset = 32;
constexpr size_t kStatusOffset = 40;
constexpr size_t kBytesReturnedOffset = 44;
constexpr size_t kBytesRequiredOffset = 48;
constexpr size_t kLargestDatagram = 8u << 20;
constexpr int kSocketBuffer = 16 << 20;

void sleep_ms(int ms) {
    if (ms <= 0) {
        return;
    }
    // 1500 ms becomes 1 s and 500,000,000 ns. An interrupted nanosleep writes the time left into
    // pause, so the loop goes on with the rest.
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

// Writes in host order. A field that does not fit whole is skipped, so a reply made short on
// purpose is not written past its end.
void put_u32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
    if (offset + sizeof value <= bytes.size()) {
        memcpy(bytes.data() + offset, &value, sizeof value);
    }
}

int datagram_socket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("stand-in: socket failed");
    }
    // Large tables and snooping payloads travel as single datagrams. The
    // forcing option needs CAP_NET_ADMIN; without it take what the system
    // allows.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    return fd;
}

}  // namespace

// Zero also stands for a field that runs past the end of the frame; check the size where the two
// must be told apart.
uint32_t Frame::u32(size_t offset) const {
    uint32_t value = 0;
    if (offset + sizeof value <= bytes.size()) {
        memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

uint16_t Frame::u16(size_t offset) const {
    uint16_t value = 0;
    if (offset + sizeof value <= bytes.size()) {
        memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

ScriptedModule::ScriptedModule(std::string name, std::vector<int> protocols)
    : name_(std::move(name)), buffer_(kLargestDatagram) {
    for (const int protocol : protocols) {
        const int fd = datagram_socket();
        const UnixAddress address = module_address(name_.c_str(), protocol);
        if (bind(fd, address.raw(), address.length) != 0) {
            close(fd);
            throw std::runtime_error("stand-in: module address in use: " + name_);
        }
        served_.push_back({protocol, fd});
    }
    // The foreign sender has an address of its own, as any other netlink
    // socket would.
    foreign_fd_ = datagram_socket();
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    // On Linux, binding with the family alone makes the kernel pick a unique abstract address.
    bind(foreign_fd_, reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t));
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("stand-in: pipe failed");
    }
    thread_ = std::thread([this] { run(); });
}

// The byte in the pipe wakes poll, and the join comes before the closes so that the thread does
// not use a closed descriptor. The join also waits out a handle() under way, with its delays.
ScriptedModule::~ScriptedModule() {
    const char stop = 0;
    (void)!write(stop_pipe_[1], &stop, 1);
    thread_.join();
    for (const Served &served : served_) {
        close(served.fd);
    }
    close(foreign_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

// Replies are used first in, first out, across all protocols. A frame that finds the queue empty
// gets a default Reply, so queue before the request is sent or, at the latest, from the observer.
void ScriptedModule::answer(Reply reply) {
    const std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
}

std::vector<Frame> ScriptedModule::frames() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

void ScriptedModule::observe(std::function<void(const Frame &)> observer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

size_t ScriptedModule::frame_count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

Reply ScriptedModule::next_reply() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty()) {
        return Reply{};
    }
    Reply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

void ScriptedModule::run() {
    std::vector<pollfd> waiting;
    waiting.push_back({stop_pipe_[0], POLLIN, 0});
    for (const Served &served : served_) {
        waiting.push_back({served.fd, POLLIN, 0});
    }
    for (;;) {
        if (poll(waiting.data(), waiting.size(), -1) < 0) {
            continue;
        }
        if (waiting[0].revents != 0) {
            return;
        }
        for (size_t i = 1; i < waiting.size(); ++i) {
            if ((waiting[i].revents & POLLIN) != 0) {
                handle(served_[i - 1]);
            }
        }
    }
}

void ScriptedModule::handle(const Served &served) {
    sockaddr_un client{};
    socklen_t client_len = sizeof client;
    const ssize_t received = recvfrom(served.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr *>(&client), &client_len);
    if (received < 0) {
        return;
    }
    Frame frame;
    frame.protocol = served.protocol;
    frame.bytes.assign(buffer_.begin(), buffer_.begin() + received);
    std::function<void(const Frame &)> observer;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        // Copied here and called after the lock is released: the observer may then call answer()
        // or frames() without deadlock, and a reply it queues can still serve this frame.
        observer = observer_;
    }
    if (observer) {
        observer(frame);
    }

    const Reply reply = next_reply();
    const auto *to = reinterpret_cast<const sockaddr *>(&client);
    // These go out even when the reply is silent. With two of them 10 ms apart and a delay of 50
    // ms, they leave after about 10 and 20 ms and the module's own answer after about 70; the
    // thread serves no other request meanwhile.
    for (int i = 0; i < reply.foreign_datagrams; ++i) {
        sleep_ms(reply.foreign_interval_ms);
        // Shaped like a real answer, with a status the real one never has,
        // so that a client which takes it shows at once.
        std::vector<uint8_t> foreign(frame.bytes);
        put_u32(foreign, kStatusOffset, 0xF0F0F0F0u);
        sendto(foreign_fd_, foreign.data(), foreign.size(), 0, to, client_len);
    }
    if (reply.silent) {
        return;
    }
    sleep_ms(reply.delay_ms);

    std::vector<uint8_t> bytes(frame.bytes);
    // A length below the request's cuts the echo, a greater one pads it with 0xEE. At a length of
    // 48, status and bytes_returned still fit, but bytes_required, at 48 to 51, is left out.
    bytes.resize(reply.length.value_or(frame.bytes.size()), 0xEE);
    put_u32(bytes, kStatusOffset, reply.status);
    put_u32(bytes, kBytesReturnedOffset, reply.bytes_returned);
    put_u32(bytes, kBytesRequiredOffset, reply.bytes_required);
    if (reply.seq) {
        put_u32(bytes, kSeqOffset, *reply.seq);
    }
    if (reply.payload_capacity) {
        put_u32(bytes, kPayloadCapacityOffset, *reply.payload_capacity);
    }
    // The payload overwrites the echoed bytes after the header and does not lengthen the reply: at
    // a length of 60, only its first 8 bytes go out.
    for (size_t i = 0; i < reply.payload.size() && kHeaderSize + i < bytes.size(); ++i) {
        bytes[kHeaderSize + i] = reply.payload[i];
    }
    sendto(served.fd, bytes.data(), bytes.size(), 0, to, client_len);
}

}  // namespace standin
