/*
 * Plays a module whose answers a test scripts. The endpoint hands each request to the private
 * answer(), which stores a copy of the frame, calls the observer, takes the next scripted reply,
 * sends the foreign datagrams that it asks for, and then builds the answer in the request's own
 * bytes. Tests queue replies and read frames from their own thread, so the script, the frames and
 * the observer are touched under mutex_ only. Queue a reply before the request it is meant for, or
 * at the latest from the observer.
 */
#include "scripted_module.hpp"

#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace standin {

namespace {

constexpr size_t kHeaderSize = 52;
constexpr size_t kSeqOffset = 8;
constexpr size_t kPayloadCapacityOffset = 32;
constexpr size_t kStatusOffset = 40;
constexpr size_t kBytesReturnedOffset = 44;
constexpr size_t kBytesRequiredOffset = 48;

void sleep_ms(int ms) {
    if (ms <= 0) {
        return;
    }
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the time still to go in pause, so the loop sleeps the rest
    // and not the whole again.
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void put_u32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
    // A field that would pass the end is left out: in a 42-byte answer the status, bytes 40 to 43,
    // is not written.
    if (offset + sizeof value <= bytes.size()) {
        memcpy(bytes.data() + offset, &value, sizeof value);
    }
}

// The sender of foreign datagrams, with an address of its own as any other
// netlink socket would have.
Descriptor foreign_sender() {
    Descriptor fd = datagram_socket();
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    // Binding with the family alone makes Linux pick an unused abstract address.
    bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t));
    return fd;
}

}  // namespace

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
    : foreign_(foreign_sender()),
      endpoint_(std::move(name), std::move(protocols),
                [this](const ReceivedFrame &request) { return answer(request); }) {}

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

std::optional<ReplyBytes> ScriptedModule::answer(const ReceivedFrame &request) {
    Frame frame;
    frame.protocol = request.protocol;
    frame.bytes.assign(request.frame, request.frame + request.length);
    std::function<void(const Frame &)> observer;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        observer = observer_;
    }
    // Called without the lock, so an observer may itself call frames() or queue a reply; mutex_ is
    // not recursive.
    if (observer) {
        observer(frame);
    }

    const Reply reply = next_reply();
    const auto *to = reinterpret_cast<const sockaddr *>(&request.peer.address);
    for (int i = 0; i < reply.foreign_datagrams; ++i) {
        sleep_ms(reply.foreign_interval_ms);
        // Shaped like a real answer, with a status the real one never has,
        // so that a client which takes it shows at once.
        std::vector<uint8_t> foreign(frame.bytes);
        put_u32(foreign, kStatusOffset, 0xF0F0F0F0u);
        sendto(foreign_.get(), foreign.data(), foreign.size(), MSG_DONTWAIT, to,
               request.peer.length);
    }
    if (reply.silent) {
        return std::nullopt;
    }
    sleep_ms(reply.delay_ms);

    // ReplyBytes is built from a pointer and a length, so the bytes have to outlive this call; the
    // member holds them.
    std::vector<uint8_t> &bytes = reply_;
    bytes = std::move(frame.bytes);
    // Resized before the fields are written, since put_u32 checks against the final size. A length
    // of 60 for a 52-byte request adds eight bytes of 0xEE.
    bytes.resize(reply.length.value_or(bytes.size()), 0xEE);
    put_u32(bytes, kStatusOffset, reply.status);
    put_u32(bytes, kBytesReturnedOffset, reply.bytes_returned);
    put_u32(bytes, kBytesRequiredOffset, reply.bytes_required);
    if (reply.seq) {
        put_u32(bytes, kSeqOffset, *reply.seq);
    }
    if (reply.payload_capacity) {
        put_u32(bytes, kPayloadCapacityOffset, *reply.payload_capacity);
    }
    for (size_t i = 0; i < reply.payload.size() && kHeaderSize + i < bytes.size(); ++i) {
        bytes[kHeaderSize + i] = reply.payload[i];
    }
    return ReplyBytes{bytes.data(), bytes.size()};
}

}  // namespace standin
