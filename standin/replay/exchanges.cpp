#include "replay/exchanges.hpp"

#include <string.h>

#include <deque>
#include <map>
#include <utility>

#include "dravctl.h"

namespace standin::replay {

uint32_t frame_u32(const uint8_t *bytes, FrameOrder order) {
    return order == FrameOrder::little ? uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                             uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24
                                       : uint32_t{bytes[3]} | uint32_t{bytes[2]} << 8 |
                                             uint32_t{bytes[1]} << 16 | uint32_t{bytes[0]} << 24;
}

uint16_t frame_u16(const uint8_t *bytes, FrameOrder order) {
    return static_cast<uint16_t>(order == FrameOrder::little ? bytes[0] | bytes[1] << 8
                                                             : bytes[1] | bytes[0] << 8);
}

std::optional<FrameOrder> order_of_frame(const std::vector<uint8_t> &bytes, size_t length) {
    if (bytes.size() < DRAV_HEADER_SIZE) {
        return std::nullopt;
    }
    for (const FrameOrder order : {FrameOrder::little, FrameOrder::big}) {
        if (frame_u32(bytes.data(), order) == length) {
            return order;
        }
    }
    return std::nullopt;
}

FrameOrder order_or_host(const std::vector<uint8_t> &bytes, size_t length) {
    return order_of_frame(bytes, length)
        .value_or(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? FrameOrder::little : FrameOrder::big);
}

namespace {

struct Waiting {
    size_t exchange;
    uint16_t type;
    std::string bridge;
};

std::string bridge_of(const Packet &packet) {
    const char *name = reinterpret_cast<const char *>(packet.bytes.data()) +
                       offsetof(bridge_msg_header, bridge_name);
    return std::string(name, strnlen(name, DRAV_BRIDGE_NAME_SIZE));
}

}  // namespace

Exchanges pair_exchanges(const Capture &capture) {
    Exchanges result;
    // Per protocol and port id, the request that waits for its reply.
    std::map<std::pair<int, uint32_t>, Waiting> waiting;
    for (const Packet &packet : capture.packets) {
        if (packet.bytes.size() < DRAV_HEADER_SIZE) {
            if (packet.direction == PacketDirection::request) {
                ++result.short_requests;
            } else {
                ++result.orphan_replies;
            }
            continue;
        }
        const FrameOrder order = order_or_host(packet.bytes, packet.length);
        const uint32_t port =
            frame_u32(packet.bytes.data() + offsetof(bridge_msg_header, nlmsg_pid), order);
        const uint16_t type =
            frame_u16(packet.bytes.data() + offsetof(bridge_msg_header, nlmsg_type), order);
        const std::pair<int, uint32_t> key{packet.protocol, port};
        if (packet.direction == PacketDirection::request) {
            // A request still waiting under this port was never answered.
            waiting[key] = {result.exchanges.size(), type, bridge_of(packet)};
            result.exchanges.push_back({&packet, nullptr, order, port});
            continue;
        }
        auto found = waiting.find(key);
        if (found == waiting.end()) {
            const std::string bridge = bridge_of(packet);
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (it->first.first == packet.protocol && it->second.type == type &&
                    it->second.bridge == bridge &&
                    (found == waiting.end() || it->second.exchange < found->second.exchange)) {
                    found = it;
                }
            }
        }
        if (found == waiting.end()) {
            ++result.orphan_replies;
            continue;
        }
        result.exchanges[found->second.exchange].reply = &packet;
        waiting.erase(found);
    }
    return result;
}

}  // namespace standin::replay
