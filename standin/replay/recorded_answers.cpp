/*
 * Looks up a capture's exchanges for live requests. The constructor finds the shortest cut among
 * the recorded requests, then files each exchange under an exact key, which take() and recorded()
 * look up, and under four likenesses, which nearest() tries from strictest to loosest. take()
 * moves a position within the exchanges of one key, and unused_exchanges() gathers what lies
 * beyond it. failure_reply() stands apart and builds an answer from the request's own header.
 */
#include "replay/recorded_answers.hpp"

#include <string.h>

#include <algorithm>

#include "dravctl.h"

namespace standin::replay {

namespace {

constexpr size_t kSeq = offsetof(bridge_msg_header, nlmsg_seq);
constexpr size_t kPid = offsetof(bridge_msg_header, nlmsg_pid);
static_assert(kPid == kSeq + 4);

// Longer than any bridge name: the likeness of any bridge.
const std::string kAnyBridge(DRAV_BRIDGE_NAME_SIZE + 1, '*');
constexpr size_t kAnyLength = SIZE_MAX;
constexpr int kAnyType = -1;

// Empty when the header is not whole. A name that fills its field has no terminator, so strnlen
// stops at DRAV_BRIDGE_NAME_SIZE.
std::string bridge_of(const uint8_t *frame, size_t captured) {
    if (captured < DRAV_HEADER_SIZE) {
        return {};
    }
    const char *name =
        reinterpret_cast<const char *>(frame) + offsetof(bridge_msg_header, bridge_name);
    return std::string(name, strnlen(name, DRAV_BRIDGE_NAME_SIZE));
}

int type_of(const uint8_t *frame, size_t captured, FrameOrder order) {
    return captured < DRAV_HEADER_SIZE
               ? kAnyType
               : frame_u16(frame + offsetof(bridge_msg_header, nlmsg_type), order);
}

}  // namespace

std::vector<Field> sent_fields(int protocol, const uint8_t *frame, size_t captured, size_t length,
                               size_t most) {
    const std::vector<uint8_t> bytes(frame, frame + std::min(captured, most));
    return request_fields(protocol, bytes, order_or_host(bytes, length));
}

RecordedAnswers::RecordedAnswers(const Exchanges &exchanges) : exchanges_(exchanges) {
    // This pass must end before the first key() call, since key() cuts at prefix_. With cuts at
    // 256 and 200 bytes, prefix_ becomes 200, so a cut request is not read past the bytes it holds
    // although its length says more. With no cut it stays SIZE_MAX and whole requests count.
    for (const Exchange &exchange : exchanges.exchanges) {
        if (exchange.request->cut()) {
            prefix_ = std::min(prefix_, exchange.request->bytes.size());
        }
    }
    for (const Exchange &exchange : exchanges.exchanges) {
        const Packet &request = *exchange.request;
        kept_[key(request.protocol, request.bytes.data(), request.length)].exchanges.push_back(
            &exchange);
        const int type = type_of(request.bytes.data(), request.bytes.size(), exchange.order);
        const std::string bridge = bridge_of(request.bytes.data(), request.bytes.size());
        for (const Likeness &likeness :
             {Likeness{request.protocol, type, bridge, request.length},
              Likeness{request.protocol, type, bridge, kAnyLength},
              Likeness{request.protocol, type, kAnyBridge, kAnyLength},
              Likeness{request.protocol, kAnyType, kAnyBridge, kAnyLength}}) {
            std::vector<const Exchange *> &alike = alike_[likeness];
            if (alike.size() < kNearestCandidates) {
                alike.push_back(&exchange);
            }
        }
    }
}

// The key is binary: protocol, full length, then the fields up to prefix_. The length tells apart
// requests whose kept bytes agree; two that differ only beyond prefix_ share a key and are handed
// out in turn.
std::string RecordedAnswers::key(int protocol, const uint8_t *frame, size_t length) const {
    // The fields in one order, whichever the frame came in: little-endian.
    const std::vector<uint8_t> kept(frame, frame + std::min(length, prefix_));
    const std::vector<uint8_t> fields =
        in_order(protocol, kept, length, false, order_or_host(kept, length), FrameOrder::little);
    std::string text;
    text.reserve(sizeof protocol + sizeof length + fields.size());
    text.append(reinterpret_cast<const char *>(&protocol), sizeof protocol);
    text.append(reinterpret_cast<const char *>(&length), sizeof length);
    text.append(reinterpret_cast<const char *>(fields.data()), fields.size());
    // The port id and sequence number are the run's, not the request's.
    const size_t at = sizeof protocol + sizeof length;
    // With a 4-byte int and an 8-byte size_t, frame byte i sits at text[12 + i]. The eight bytes
    // from kSeq on form one run because the two fields are adjacent, as asserted above; a shorter
    // request ends the loop early.
    for (size_t i = kSeq; i < kPid + 4 && i < fields.size(); ++i) {
        text[at + i] = 0;
    }
    return text;
}

const Exchange *RecordedAnswers::take(int protocol, const uint8_t *frame, size_t length) {
    const auto found = kept_.find(key(protocol, frame, length));
    // next counts what this key has handed out. With three identical requests recorded, the fourth
    // call finds next equal to 3 and gets null, and used_ stays as it is.
    if (found == kept_.end() || found->second.next == found->second.exchanges.size()) {
        return nullptr;
    }
    ++used_;
    return found->second.exchanges[found->second.next++];
}

// Leaves the position alone, so a count above zero after take() gave null means that the answers
// ran out; report_missing() relies on this.
size_t RecordedAnswers::recorded(int protocol, const uint8_t *frame, size_t length) const {
    const auto found = kept_.find(key(protocol, frame, length));
    return found == kept_.end() ? 0 : found->second.exchanges.size();
}

const Exchange *RecordedAnswers::nearest(int protocol, const uint8_t *frame, size_t length) const {
    const size_t captured = std::min(length, prefix_);
    const std::vector<Field> fields = sent_fields(protocol, frame, captured, length, kCompared);
    const std::vector<uint8_t> head(frame, frame + std::min<size_t>(captured, DRAV_HEADER_SIZE));
    const int type = type_of(frame, captured, order_or_host(head, length));
    const std::string bridge = bridge_of(frame, captured);
    const std::vector<const Exchange *> *candidates = nullptr;
    for (const Likeness &likeness :
         {Likeness{protocol, type, bridge, length}, Likeness{protocol, type, bridge, kAnyLength},
          Likeness{protocol, type, kAnyBridge, kAnyLength},
          Likeness{protocol, kAnyType, kAnyBridge, kAnyLength}}) {
        const auto found = alike_.find(likeness);
        // The first list found wins, even if a looser one holds a closer request. A list exists
        // only once something was pushed into it, so it is not empty and best ends up set.
        if (found != alike_.end()) {
            candidates = &found->second;
            break;
        }
    }
    if (candidates == nullptr) {
        return nullptr;
    }
    const Exchange *best = nullptr;
    size_t best_score = SIZE_MAX;
    for (const Exchange *exchange : *candidates) {
        const Packet &request = *exchange->request;
        const std::vector<Field> theirs = sent_fields(
            protocol, request.bytes.data(), request.bytes.size(), request.length, kCompared);
        size_t score = 0;
        for (const FieldDifference &difference : differences(theirs, fields)) {
            score += !is_the_runs_own(difference.name);
        }
        // Strictly less, so among equal scores the earliest recorded request is kept.
        if (score < best_score) {
            best = exchange;
            best_score = score;
        }
    }
    return best;
}

std::vector<const Exchange *> RecordedAnswers::unused_exchanges() const {
    std::vector<const Exchange *> out;
    for (const auto &[key, kept] : kept_) {
        for (size_t i = kept.next; i < kept.exchanges.size(); ++i) {
            out.push_back(kept.exchanges[i]);
        }
    }
    // The walk over kept_ comes in hash order; the packet number restores the capture's order.
    std::sort(out.begin(), out.end(), [](const Exchange *a, const Exchange *b) {
        return a->request->number < b->request->number;
    });
    return out;
}

std::vector<uint8_t> failure_reply(const uint8_t *frame, size_t length, uint32_t status) {
    std::vector<uint8_t> reply(frame, frame + std::min<size_t>(length, DRAV_HEADER_SIZE));
    reply.resize(DRAV_HEADER_SIZE, 0);
    const FrameOrder order = order_or_host(
        std::vector<uint8_t>(frame, frame + std::min<size_t>(length, DRAV_HEADER_SIZE)), length);
    const auto put = [&](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            // Written byte by byte, so the host's own order does not matter: 52 becomes 34 00 00
            // 00 in hex for little and 00 00 00 34 otherwise.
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
