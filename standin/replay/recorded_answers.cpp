#include "replay/recorded_answers.hpp"

#include <string.h>

#include <algorithm>

#include "dravctl.h"
#include "replay/frame_fields.hpp"

namespace standin::replay {

namespace {

constexpr size_t kSeq = offsetof(bridge_msg_header, nlmsg_seq);
constexpr size_t kPid = offsetof(bridge_msg_header, nlmsg_pid);
static_assert(kPid == kSeq + 4);

}  // namespace

RecordedAnswers::RecordedAnswers(const Exchanges &exchanges) : exchanges_(exchanges) {
    for (const Exchange &exchange : exchanges.exchanges) {
        if (exchange.request->cut()) {
            prefix_ = std::min(prefix_, exchange.request->bytes.size());
        }
    }
    for (const Exchange &exchange : exchanges.exchanges) {
        const Packet &request = *exchange.request;
        kept_[key(request.protocol, request.bytes.data(), request.length)].exchanges.push_back(
            &exchange);
    }
}

std::string RecordedAnswers::key(int protocol, const uint8_t *frame, size_t length) const {
    const size_t kept = std::min(length, prefix_);
    std::string text;
    text.reserve(sizeof protocol + sizeof length + kept);
    text.append(reinterpret_cast<const char *>(&protocol), sizeof protocol);
    text.append(reinterpret_cast<const char *>(&length), sizeof length);
    text.append(reinterpret_cast<const char *>(frame), kept);
    // The port id and sequence number are the run's, not the request's.
    const size_t at = sizeof protocol + sizeof length;
    for (size_t i = kSeq; i < kPid + 4 && i < kept; ++i) {
        text[at + i] = 0;
    }
    return text;
}

const Exchange *RecordedAnswers::take(int protocol, const uint8_t *frame, size_t length) {
    const auto found = kept_.find(key(protocol, frame, length));
    if (found == kept_.end() || found->second.next == found->second.exchanges.size()) {
        return nullptr;
    }
    ++used_;
    return found->second.exchanges[found->second.next++];
}

size_t RecordedAnswers::recorded(int protocol, const uint8_t *frame, size_t length) const {
    const auto found = kept_.find(key(protocol, frame, length));
    return found == kept_.end() ? 0 : found->second.exchanges.size();
}

const Exchange *RecordedAnswers::nearest(int protocol, const uint8_t *frame, size_t length) const {
    const std::vector<uint8_t> sent(frame, frame + std::min(length, prefix_));
    const FrameOrder order = order_or_host(sent, length);
    const std::vector<Field> fields = request_fields(protocol, sent, order);
    const std::string type = fields.size() > 1 ? fields[1].value : "";
    const Exchange *best = nullptr;
    size_t best_score = SIZE_MAX;
    for (const Exchange &exchange : exchanges_.exchanges) {
        const Packet &request = *exchange.request;
        if (request.protocol != protocol) {
            continue;
        }
        const std::vector<Field> theirs = request_fields(protocol, request.bytes, exchange.order);
        // Another message is farther than any number of fields.
        const bool same_type = theirs.size() > 1 && theirs[1].value == type;
        size_t score = same_type ? 0 : 1u << 20;
        for (const FieldDifference &difference : differences(theirs, fields)) {
            score += difference.name != "pid" && difference.name != "seq";
        }
        if (score < best_score) {
            best = &exchange;
            best_score = score;
        }
    }
    return best;
}

std::vector<uint8_t> failure_reply(const uint8_t *frame, size_t length, uint32_t status) {
    std::vector<uint8_t> reply(frame, frame + std::min<size_t>(length, DRAV_HEADER_SIZE));
    reply.resize(DRAV_HEADER_SIZE, 0);
    const FrameOrder order = order_or_host(
        std::vector<uint8_t>(frame, frame + std::min<size_t>(length, DRAV_HEADER_SIZE)), length);
    const auto put = [&](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            const size_t shift = order == FrameOrder::little ? 8 * i : 8 * (3 - i);
            reply[at + i] = static_cast<uint8_t>(value >> shift);
        }
    };
    put(offsetof(bridge_msg_header, nlmsg_len), DRAV_HEADER_SIZE);
    put(offsetof(bridge_msg_header, status), status);
    put(offsetof(bridge_msg_header, bytes_returned), 0);
    put(offsetof(bridge_msg_header, bytes_required), 0);
    return reply;
}

}  // namespace standin::replay
