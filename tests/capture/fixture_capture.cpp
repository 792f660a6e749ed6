// Writes, through the stand-in's capture writer, the frames that the
// stand-in's own traffic never holds:
//   1. a NETLINK_ROUTE request and its reply, which the dissector must leave
//      to Wireshark's netlink dissector;
//   2. a request and a reply shorter than the header;
//   3. a table write longer than the capture's snapshot length, and a
//      frame longer than its nlmsg_len says;
//   4. then frames that no library sends: every message type with payloads
//      of odd lengths, and garbage of every length up to 200 bytes, in both
//      directions and on both protocols, with nlmsg_len in either byte
//      order. The dissector must take every one without an error.
//
//   fixture_capture FILE
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <exception>
#include <vector>

#include "dravctl.h"
#include "pcap_writer.hpp"

namespace {

using standin::capture::Direction;

// RTM_GETLINK for every link, as `ip link` asks for them.
std::vector<uint8_t> route_request() {
    struct {
        nlmsghdr header;
        ifinfomsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 7;
    request.header.nlmsg_pid = 4242;
    request.body.ifi_family = AF_UNSPEC;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&request);
    return {bytes, bytes + sizeof request};
}

// The end of the dump: NLMSG_DONE with its 4-byte error word.
std::vector<uint8_t> route_done() {
    struct {
        nlmsghdr header;
        int32_t error;
    } done{};
    done.header.nlmsg_len = sizeof done;
    done.header.nlmsg_type = NLMSG_DONE;
    done.header.nlmsg_flags = NLM_F_MULTI;
    done.header.nlmsg_seq = 7;
    done.header.nlmsg_pid = 4242;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&done);
    return {bytes, bytes + sizeof done};
}

// A fixed sequence of bytes that looks like nothing in particular.
class Noise {
public:
    uint8_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<uint8_t>(state_ >> 24);
    }

private:
    uint32_t state_ = 2463534242u;
};

uint32_t swapped(uint32_t value) { return __builtin_bswap32(value); }

// Every type that either protocol knows, a few of the caller's own, and
// 65535.
constexpr uint16_t kOddTypes[] = {
    1, 2, 4, 5, 6, 7, 8, 9, 13, 14, 16, 17, 30, 257, 258, 259, 260, 261, 262, 263,
    512, 513, 514, 515, 516, 517, 518, 768, 769, 770, 771, 772, 773,
    1024, 1025, 1026, 1280, 1536, 1537, 1538, 1539, 0xFFFF};

void write_odd_frames(standin::capture::PcapWriter &writer) {
    Noise noise;
    const int protocols[] = {DRAV_NETLINK_PROTOCOL, DRAV_NETLINK_PROTOCOL_SNOOPING};
    const Direction directions[] = {Direction::to_module, Direction::from_module};
    for (const int protocol : protocols) {
        for (const Direction direction : directions) {
            for (const uint16_t type : kOddTypes) {
                const size_t length = DRAV_HEADER_SIZE + noise.next() % 240;
                std::vector<uint8_t> bytes(length);
                for (uint8_t &byte : bytes) {
                    byte = noise.next();
                }
                bridge_msg_header header;
                memcpy(&header, bytes.data(), sizeof header);
                header.nlmsg_len = static_cast<uint32_t>(length);
                header.nlmsg_type = type;
                if ((type & 1) != 0) {
                    header.nlmsg_len = swapped(header.nlmsg_len);
                    header.nlmsg_type = static_cast<uint16_t>(__builtin_bswap16(type));
                }
                memcpy(bytes.data(), &header, sizeof header);
                writer.write(direction, protocol, bytes.data(), bytes.size());
            }
            for (size_t length = 0; length <= 200; ++length) {
                std::vector<uint8_t> bytes(length);
                for (uint8_t &byte : bytes) {
                    byte = noise.next();
                }
                writer.write(direction, protocol, bytes.data(), bytes.size());
            }
        }
    }
}

std::vector<uint8_t> frame(uint16_t type, const char *bridge, size_t payload) {
    std::vector<uint8_t> bytes(DRAV_HEADER_SIZE + payload);
    bridgeInitBuf(bytes.data(), static_cast<uint32_t>(bytes.size()), bridge);
    bridge_msg_header header;
    memcpy(&header, bytes.data(), sizeof header);
    header.nlmsg_len = static_cast<uint32_t>(bytes.size());
    header.nlmsg_type = type;
    header.nlmsg_pid = 4243;
    memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fixture_capture FILE\n");
        return 2;
    }
    try {
        standin::capture::PcapWriter writer(argv[1]);
        const std::vector<uint8_t> request = route_request();
        writer.write(Direction::to_module, NETLINK_ROUTE, request.data(), request.size());
        const std::vector<uint8_t> done = route_done();
        writer.write(Direction::from_module, NETLINK_ROUTE, done.data(), done.size());

        // A reply cut to 20 bytes, and a request as short.
        const std::vector<uint8_t> flush = frame(DRAV_MSG_HA_FLUSH, "fix0", 0);
        writer.write(Direction::to_module, DRAV_NETLINK_PROTOCOL, flush.data(), flush.size());
        writer.write(Direction::from_module, DRAV_NETLINK_PROTOCOL, flush.data(), 20);
        writer.write(Direction::to_module, DRAV_NETLINK_PROTOCOL, flush.data(), 20);

        // 120 entries of table kind 5: more than the snapshot length.
        const std::vector<uint8_t> big = frame(DRAV_MSG_SET_TABLE_KIND_5, "fix0", 120 * 2296);
        writer.write(Direction::to_module, DRAV_NETLINK_PROTOCOL_SNOOPING, big.data(),
                     big.size());

        // A flush with 4 bytes behind its header that nlmsg_len does not
        // count.
        std::vector<uint8_t> longer = frame(DRAV_MSG_HA_FLUSH, "fix0", 4);
        const uint32_t header_only = DRAV_HEADER_SIZE;
        memcpy(longer.data(), &header_only, sizeof header_only);
        writer.write(Direction::to_module, DRAV_NETLINK_PROTOCOL, longer.data(), longer.size());

        write_odd_frames(writer);
    } catch (const std::exception &failure) {
        fprintf(stderr, "fixture_capture: %s\n", failure.what());
        return 1;
    }
    return 0;
}
