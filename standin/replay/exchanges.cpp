#include "replay/exchanges.hpp"

#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

std::string bridge_of(const Packet &packet) {
    const char *name = reinterpret_cast<const char *>(packet.bytes.data()) +
                       offsetof(bridge_msg_header, bridge_name);
    return std::string(name, strnlen(name, DRAV_BRIDGE_NAME_SIZE));
}

// The requests that wait for a reply, found by what the reply carries: its
// port id and sequence number; from a module that does not echo the
// sequence number, the port's latest request (a process makes one exchange
// at a time); from one that echoes no port id either, the earliest latest
// request of a port with the reply's protocol, type and bridge.
class Waiting {
public:
    void add(const Packet &packet, size_t exchange, uint32_t port, uint32_t seq, uint16_t type) {
        Port &mine = ports_[{packet.protocol, port}];
        if (mine.latest) {
            // Superseded: found by its sequence number alone from now on.
            by_kind_[mine.kind].erase(*mine.latest);
        }
        mine.by_seq[seq] = exchange;
        mine.latest = exchange;
        mine.kind = Kind{packet.protocol, type, bridge_of(packet)};
        by_kind_[mine.kind].insert(exchange);
        port_of_[exchange] = {packet.protocol, port};
    }

    // The request that the reply `packet` answers, taken out; none when
    // nothing waits for it.
    std::optional<size_t> take(const Packet &packet, uint32_t port, uint32_t seq, uint16_t type) {
        const auto found = ports_.find({packet.protocol, port});
        if (found != ports_.end()) {
            Port &mine = found->second;
            const auto by_seq = mine.by_seq.find(seq);
            if (by_seq != mine.by_seq.end()) {
                const size_t exchange = by_seq->second;
                remove(mine, exchange);
                return exchange;
            }
            if (mine.latest) {
                const size_t exchange = *mine.latest;
                remove(mine, exchange);
                return exchange;
            }
        }
        const auto kind = by_kind_.find(Kind{packet.protocol, type, bridge_of(packet)});
        if (kind == by_kind_.end() || kind->second.empty()) {
            return std::nullopt;
        }
        const size_t exchange = *kind->second.begin();  // the earliest
        remove(ports_[port_of_[exchange]], exchange);
        return exchange;
    }

private:
    using Kind = std::tuple<int, uint16_t, std::string>;
    struct Port {
        std::map<uint32_t, size_t> by_seq;  // every request of the port still waiting
        std::optional<size_t> latest;       // its latest, while it waits
        Kind kind;                          // the latest's
    };

    void remove(Port &port, size_t exchange) {
        for (auto it = port.by_seq.begin(); it != port.by_seq.end(); ++it) {
            if (it->second == exchange) {
                port.by_seq.erase(it);
                break;
            }
        }
        if (port.latest == exchange) {
            by_kind_[port.kind].erase(exchange);
            port.latest.reset();
        }
    }

    std::map<std::pair<int, uint32_t>, Port> ports_;
    std::map<Kind, std::set<size_t>> by_kind_;  // the latest request of each port, by kind
    std::map<size_t, std::pair<int, uint32_t>> port_of_;
};

}  // namespace

Exchanges pair_exchanges(const Capture &capture) {
    Exchanges result;
    Waiting waiting;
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
        const uint8_t *header = packet.bytes.data();
        const uint32_t port = frame_u32(header + offsetof(bridge_msg_header, nlmsg_pid), order);
        const uint32_t seq = frame_u32(header + offsetof(bridge_msg_header, nlmsg_seq), order);
        const uint16_t type = frame_u16(header + offsetof(bridge_msg_header, nlmsg_type), order);
        if (packet.direction == PacketDirection::request) {
            waiting.add(packet, result.exchanges.size(), port, seq, type);
            result.exchanges.push_back({&packet, nullptr, order, port});
            continue;
        }
        const std::optional<size_t> request = waiting.take(packet, port, seq, type);
        if (!request) {
            ++result.orphan_replies;
            continue;
        }
        result.exchanges[*request].reply = &packet;
    }
    return result;
}

}  // namespace standin::replay
