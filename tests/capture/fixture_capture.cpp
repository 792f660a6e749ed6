// Writes a capture of the frames that the stand-in's own traffic never
// holds, and prints on standard output, as one JSON object, the library's
// status names and the cases in the order of the file:
//   1. a NETLINK_ROUTE request and its reply, which the dissector must leave
//      to Wireshark's netlink dissector;
//   2. hand-made cases, each written twice, little-endian and then
//      big-endian, whatever the machine: protocol-27 type 1, replies with
//      another port id, packet types 0 and 4, netlink control messages, cut
//      headers, cut and partial entries, short replies, HA set kinds, every
//      status, a table write longer than the snapshot length, a frame longer
//      than its nlmsg_len;
//   3. then frames that no library sends: every message type with payloads
//      of odd lengths, and garbage of every length up to 200 bytes, in both
//      directions and on both protocols, with nlmsg_len in either byte
//      order. The dissector must take every one without an error.
//
// Each record's packet type, captured length and time are its case's.
//
//   fixture_capture FILE
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "capture_file.hpp"
#include "dravctl.h"

namespace {

using fixture::CaptureFile;
using fixture::Packet;
using Capture = CaptureFile;

// A frame in a byte order of its own choosing.
class Frame {
public:
    Frame(bool big, size_t size) : big_(big), bytes_(size) {}

    Frame &u16(size_t at, uint16_t v) {
        put(at, v, 2);
        return *this;
    }
    Frame &u32(size_t at, uint32_t v) {
        put(at, v, 4);
        return *this;
    }
    Frame &raw(size_t at, const void *data, size_t size) {
        memcpy(bytes_.data() + at, data, size);
        return *this;
    }
    const std::vector<uint8_t> &bytes() const {
        return bytes_;
    }

private:
    void put(size_t at, uint32_t v, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const size_t shift = 8 * (big_ ? size - 1 - i : i);
            bytes_[at + i] = static_cast<uint8_t>(v >> shift);
        }
    }
    bool big_;
    std::vector<uint8_t> bytes_;
};

#define HDR(field) offsetof(bridge_msg_header, field)
#define HA(field) (DRAV_HEADER_SIZE + offsetof(ha_entry, field))

// A request frame as the library makes it: the header with the bridge name,
// payload_capacity and the port id.
Frame request(bool big, uint16_t type, uint32_t pid, size_t payload, const char *bridge = "fix0") {
    Frame frame(big, DRAV_HEADER_SIZE + payload);
    frame.u32(HDR(nlmsg_len), static_cast<uint32_t>(DRAV_HEADER_SIZE + payload));
    frame.u16(HDR(nlmsg_type), type);
    frame.u32(HDR(nlmsg_pid), pid);
    frame.raw(HDR(bridge_name), bridge, strlen(bridge));
    frame.u32(HDR(payload_capacity), static_cast<uint32_t>(payload));
    return frame;
}

// A reply of the module: the request's header with a status, `payload`
// bytes long.
Frame reply(bool big, uint16_t type, uint32_t pid, uint32_t status, size_t payload = 0,
            const char *bridge = "fix0") {
    Frame frame = request(big, type, pid, payload, bridge);
    frame.u32(HDR(status), status);
    return frame;
}

// Entry `i` of an HA payload: value_a 7 + i, addr_2 02:a1:b2:c3:d4:(e5 + i).
void ha_entry_at(Frame &frame, size_t i) {
    const uint8_t addr_2[6] = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, static_cast<uint8_t>(0xe5 + i)};
    const size_t at = i * sizeof(ha_entry);
    frame.u16(HA(value_a) + at, static_cast<uint16_t>(7 + i));
    frame.raw(HA(addr_2) + at, addr_2, sizeof addr_2);
}

size_t slot(size_t i, size_t field) {
    return HA(if_slots) + i * sizeof(ha_if_slot) + field;
}

// A delete as the library sends it: the key, value_d, value_e and the first
// slot's interface.
Frame ha_delete(bool big) {
    Frame frame = request(big, DRAV_MSG_HA_SET, 600, sizeof(ha_entry));
    ha_entry_at(frame, 0);
    frame.u16(HA(value_d), 4);
    frame.u32(HA(value_e), 5);
    frame.u32(slot(0, offsetof(ha_if_slot, if_index)), 1);
    return frame;
}

constexpr long long kSecond = 1000000;
constexpr long long kQuarter = kSecond / 4;

struct Case {
    const char *name;
    void (*write)(Capture &, bool, long long);
};

constexpr uint16_t P25 = DRAV_NETLINK_PROTOCOL;
constexpr uint16_t P27 = DRAV_NETLINK_PROTOCOL_SNOOPING;

const Case kCases[] = {
    {"protocol 27 type 1, protocol 25 type 13",
     [](Capture &c, bool big, long long t) {
         Frame data = request(big, 1, 300, 4);
         data.u32(DRAV_HEADER_SIZE, 55);
         c.write(Packet::to_kernel, P27, data.bytes(), t);
         c.write(Packet::to_user, P27, reply(big, 1, 300, 0, 4).bytes(), t + kQuarter);
         Frame mode = request(big, DRAV_MSG_SET_BRIDGE_MODE, 300, 4);
         mode.u32(DRAV_HEADER_SIZE, 1);
         c.write(Packet::to_kernel, P25, mode.bytes(), t + kSecond);
         c.write(Packet::to_user, P25, reply(big, DRAV_MSG_SET_BRIDGE_MODE, 300, 0, 4).bytes(),
                 t + kSecond + kQuarter);
         c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_SET_TABLE_KIND_5, 300, 0).bytes(),
                 t + 2 * kSecond);
         c.write(Packet::to_user, P25,
                 reply(big, DRAV_MSG_SET_TABLE_KIND_5, 300, DRAV_STATUS_NOT_SUPPORTED).bytes(),
                 t + 2 * kSecond + kQuarter);
     }},
    {"replies with another port id",
     [](Capture &c, bool big, long long t) {
         c.write(Packet::to_kernel, P25,
                 request(big, DRAV_MSG_HA_GET_TABLE, 200, sizeof(ha_entry)).bytes(), t);
         Frame mode = request(big, DRAV_MSG_SET_BRIDGE_MODE, 100, 4);
         c.write(Packet::to_kernel, P25, mode.bytes(), t + kQuarter);
         // The module's own port id in its replies: the type tells them
         // apart, not the latest request.
         Frame overflow = reply(big, DRAV_MSG_HA_GET_TABLE, 0, DRAV_STATUS_BUFFER_OVERFLOW);
         overflow.u32(HDR(bytes_required), 3 * sizeof(ha_entry));
         c.write(Packet::to_user, P25, overflow.bytes(), t + 2 * kQuarter);
         // Another bridge, the port id of the pending request: not its reply.
         c.write(Packet::to_user, P25,
                 reply(big, DRAV_MSG_SET_BRIDGE_MODE, 100, 0, 0, "other").bytes(),
                 t + 3 * kQuarter);
         c.write(Packet::to_user, P25, reply(big, DRAV_MSG_SET_BRIDGE_MODE, 0, 0).bytes(),
                 t + kSecond);
         // Two processes: each reply to its own, in the order of the replies.
         c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_HA_FLUSH, 101, 0).bytes(),
                 t + 2 * kSecond);
         c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_HA_FLUSH, 102, 0).bytes(),
                 t + 2 * kSecond + kQuarter);
         c.write(Packet::to_user, P25, reply(big, DRAV_MSG_HA_FLUSH, 101, 0).bytes(),
                 t + 2 * kSecond + 2 * kQuarter);
         c.write(Packet::to_user, P25, reply(big, DRAV_MSG_HA_FLUSH, 102, 0).bytes(),
                 t + 3 * kSecond);
     }},
    {"packet types 0, 4 and 3",
     [](Capture &c, bool big, long long t) {
         c.write(Packet::to_us, P25, request(big, DRAV_MSG_ATTACH, 700, 0).bytes(), t);
         c.write(Packet::sent_by_us, P25, reply(big, DRAV_MSG_ATTACH, 700, 0).bytes(),
                 t + kQuarter);
         c.write(Packet::other_host, P25, request(big, DRAV_MSG_ATTACH, 700, 0).bytes(),
                 t + kSecond);
     }},
    {"netlink control messages",
     [](Capture &c, bool big, long long t) {
         Frame tcpsp = request(big, DRAV_MSG_SET_TCPSP, 400, 4);
         tcpsp.u32(DRAV_HEADER_SIZE, 5);
         c.write(Packet::to_kernel, P25, tcpsp.bytes(), t);
         // The kernel's refusal: the error and the request's netlink header.
         const size_t error_size = sizeof(nlmsghdr) + sizeof(nlmsgerr);
         Frame refusal(big, error_size);
         refusal.u32(offsetof(nlmsghdr, nlmsg_len), static_cast<uint32_t>(error_size));
         refusal.u16(offsetof(nlmsghdr, nlmsg_type), NLMSG_ERROR);
         refusal.u32(offsetof(nlmsghdr, nlmsg_pid), 400);
         refusal.u32(sizeof(nlmsghdr) + offsetof(nlmsgerr, error), static_cast<uint32_t>(-22));
         refusal.raw(sizeof(nlmsghdr) + offsetof(nlmsgerr, msg), tcpsp.bytes().data(),
                     sizeof(nlmsghdr));
         c.write(Packet::to_user, P25, refusal.bytes(), t + kQuarter);
         // The module's own answer to the same type.
         c.write(Packet::to_kernel, P25, tcpsp.bytes(), t + kSecond);
         c.write(Packet::to_user, P25, reply(big, DRAV_MSG_SET_TCPSP, 400, 0, 4).bytes(),
                 t + kSecond + kQuarter);
         // An acknowledgement that carries the whole request.
         Frame flush = request(big, DRAV_MSG_HA_FLUSH, 401, 0);
         c.write(Packet::to_kernel, P25, flush.bytes(), t + 2 * kSecond);
         const size_t ack_size = sizeof(nlmsghdr) + sizeof(int32_t) + DRAV_HEADER_SIZE;
         Frame ack(big, ack_size);
         ack.u32(offsetof(nlmsghdr, nlmsg_len), static_cast<uint32_t>(ack_size));
         ack.u16(offsetof(nlmsghdr, nlmsg_type), NLMSG_ERROR);
         ack.u32(offsetof(nlmsghdr, nlmsg_pid), 401);
         ack.raw(sizeof(nlmsghdr) + offsetof(nlmsgerr, msg), flush.bytes().data(),
                 DRAV_HEADER_SIZE);
         c.write(Packet::to_user, P25, ack.bytes(), t + 2 * kSecond + kQuarter);
         // The end of a dump, on either protocol.
         Frame done(big, sizeof(nlmsghdr) + sizeof(int32_t));
         done.u32(offsetof(nlmsghdr, nlmsg_len), static_cast<uint32_t>(done.bytes().size()));
         done.u16(offsetof(nlmsghdr, nlmsg_type), NLMSG_DONE);
         c.write(Packet::to_user, P25, done.bytes(), t + 3 * kSecond);
         c.write(Packet::to_user, P27, done.bytes(), t + 3 * kSecond);
     }},
    {"cut headers",
     [](Capture &c, bool big, long long t) {
         c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_ATTACH, 800, 0).bytes(), t,
                 sizeof(nlmsghdr) + 4);
         c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_SET_TCPSP, 800, 4).bytes(), t,
                 offsetof(nlmsghdr, nlmsg_flags));
         c.write(Packet::to_user, P25, reply(big, DRAV_MSG_HA_FLUSH, 800, 0).bytes(), t,
                 HDR(status) + 2);
         // Nothing of the frame behind the cooked header.
         c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_ATTACH, 800, 0).bytes(), t, 0);
     }},
    {"cut entries",
     [](Capture &c, bool big, long long t) {
         Frame add = request(big, DRAV_MSG_HA_ADD, 900, 3 * sizeof(ha_entry));
         for (size_t i = 0; i < 3; ++i)
             ha_entry_at(add, i);
         c.write(Packet::to_kernel, P25, add.bytes(), t, DRAV_HEADER_SIZE + sizeof(ha_entry) + 40);
         // 120 entries of table kind 5: more than the snapshot length.
         c.write(Packet::to_kernel, P27,
                 request(big, DRAV_MSG_SET_TABLE_KIND_5, 900, 120 * 2296).bytes(), t + kSecond);
     }},
    {"partial entries",
     [](Capture &c, bool big, long long t) {
         Frame add = request(big, DRAV_MSG_HA_ADD, 901, 2 * sizeof(ha_entry) + 50);
         for (size_t i = 0; i < 2; ++i)
             ha_entry_at(add, i);
         c.write(Packet::to_kernel, P25, add.bytes(), t);
         c.write(Packet::to_user, P25,
                 reply(big, DRAV_MSG_HA_ADD, 901, DRAV_STATUS_INVALID_PARAMETER).bytes(),
                 t + kQuarter);
         c.write(Packet::to_kernel, P25,
                 request(big, DRAV_MSG_HA_GET_TABLE, 901, 2 * sizeof(ha_entry)).bytes(),
                 t + kSecond);
         Frame got = reply(big, DRAV_MSG_HA_GET_TABLE, 901, 0, 2 * sizeof(ha_entry));
         ha_entry_at(got, 0);
         got.u32(HDR(bytes_returned), sizeof(ha_entry) + 50);
         got.u32(HDR(bytes_required), sizeof(ha_entry) + 50);
         c.write(Packet::to_user, P25, got.bytes(), t + kSecond + kQuarter);
     }},
    {"short frames",
     [](Capture &c, bool big, long long t) {
         Frame flush = request(big, DRAV_MSG_HA_FLUSH, 500, 0);
         c.write(Packet::to_kernel, P25, flush.bytes(), t);
         const std::vector<uint8_t> cut(flush.bytes().begin(), flush.bytes().begin() + 20);
         // Without its bridge a reply needs the port id of its request.
         Frame other = request(big, DRAV_MSG_HA_FLUSH, 999, 0);
         const std::vector<uint8_t> other_cut(other.bytes().begin(), other.bytes().begin() + 20);
         c.write(Packet::to_user, P25, other_cut, t + kQuarter);
         c.write(Packet::to_user, P25, cut, t + kQuarter);
         c.write(Packet::to_kernel, P25, cut, t + kSecond);
         // The header and a flush whose 4 bytes behind the header nlmsg_len
         // does not count.
         Frame longer = request(big, DRAV_MSG_HA_FLUSH, 500, 4);
         longer.u32(HDR(nlmsg_len), DRAV_HEADER_SIZE);
         c.write(Packet::to_kernel, P25, longer.bytes(), t + 2 * kSecond);
     }},
    {"HA set kinds",
     [](Capture &c, bool big, long long t) {
         c.write(Packet::to_kernel, P25, ha_delete(big).bytes(), t);
         Frame slot_2 = ha_delete(big);
         slot_2.u32(slot(2, offsetof(ha_if_slot, if_index)), 3);
         c.write(Packet::to_kernel, P25, slot_2.bytes(), t);
         Frame slot_2_value = ha_delete(big);
         slot_2_value.u32(slot(2, offsetof(ha_if_slot, if_value)), 9);
         c.write(Packet::to_kernel, P25, slot_2_value.bytes(), t);
         Frame slot_1 = ha_delete(big);
         slot_1.u32(slot(1, offsetof(ha_if_slot, if_index)), 2);
         c.write(Packet::to_kernel, P25, slot_1.bytes(), t);
         Frame local = ha_delete(big);
         const uint8_t local_bit = DRAV_HA_LOCAL_BIT;
         local.raw(HA(entry_flags), &local_bit, 1);
         c.write(Packet::to_kernel, P25, local.bytes(), t);
         Frame aggr = ha_delete(big);
         const uint8_t aggr_bit = DRAV_HA_AGGR_BIT;
         aggr.raw(HA(entry_flags), &aggr_bit, 1);
         c.write(Packet::to_kernel, P25, aggr.bytes(), t);
     }},
    {"every status",
     [](Capture &c, bool big, long long t) {
         for (uint32_t status = 0; status <= DRAV_STATUS_COUNT; ++status) {
             const long long at = t + status * kSecond;
             c.write(Packet::to_kernel, P25, request(big, DRAV_MSG_SET_TCPSP, 1000, 4).bytes(), at);
             c.write(Packet::to_user, P25, reply(big, DRAV_MSG_SET_TCPSP, 1000, status).bytes(),
                     at + kQuarter);
         }
     }},
};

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

// Every type that either protocol knows, a few of the caller's own, the
// netlink control types, and 65535.
constexpr uint16_t kOddTypes[] = {1,   2,    3,    4,    5,    6,    7,    8,    9,    13,    14,
                                  16,  17,   30,   257,  258,  259,  260,  261,  262,  263,   512,
                                  513, 514,  515,  516,  517,  518,  768,  769,  770,  771,   772,
                                  773, 1024, 1025, 1026, 1280, 1536, 1537, 1538, 1539, 0xFFFF};

size_t write_odd_frames(Capture &capture, long long t) {
    Noise noise;
    const uint16_t protocols[] = {P25, P27};
    const Packet packets[] = {Packet::to_kernel, Packet::to_user};
    size_t written = 0;
    for (const uint16_t protocol : protocols) {
        for (const Packet packet : packets) {
            for (const uint16_t type : kOddTypes) {
                const size_t length = DRAV_HEADER_SIZE + noise.next() % 240;
                const bool big = (type & 1) != 0;
                Frame frame(big, length);
                std::vector<uint8_t> garbage(length);
                for (uint8_t &byte : garbage)
                    byte = noise.next();
                frame.raw(0, garbage.data(), length);
                frame.u32(HDR(nlmsg_len), static_cast<uint32_t>(length));
                frame.u16(HDR(nlmsg_type), type);
                capture.write(packet, protocol, frame.bytes(), t);
                ++written;
            }
            for (size_t length = 0; length <= 200; ++length) {
                std::vector<uint8_t> bytes(length);
                for (uint8_t &byte : bytes)
                    byte = noise.next();
                capture.write(packet, protocol, bytes, t);
                ++written;
            }
        }
    }
    return written;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fixture_capture FILE\n");
        return 2;
    }
    Capture capture(argv[1]);
    if (!capture.ok()) {
        fprintf(stderr, "fixture_capture: %s: %s\n", argv[1], capture.error());
        return 1;
    }
    std::string out = "{\"status_names\": [";
    for (size_t i = 0; i < DRAV_STATUS_COUNT; ++i) {
        out += (i ? ", \"" : "\"") + std::string(dravctl_status_debug[i]) + "\"";
    }
    out += "], \"cases\": [";

    capture.write(Packet::to_kernel, NETLINK_ROUTE, route_request(), 0);
    capture.write(Packet::to_user, NETLINK_ROUTE, route_done(), 0);
    long long t = 100 * kSecond;
    bool first = true;
    for (const Case &c : kCases) {
        for (const bool big : {false, true}) {
            const size_t before = capture.records();
            c.write(capture, big, t);
            t += 10 * kSecond;
            char line[200];
            snprintf(line, sizeof line, "%s[\"%s\", \"%s\", %zu]", first ? "" : ", ", c.name,
                     big ? "big" : "little", capture.records() - before);
            out += line;
            first = false;
        }
    }
    const size_t odd = write_odd_frames(capture, t);
    out += "], \"odd_frames\": " + std::to_string(odd) + "}";
    puts(out.c_str());
    return 0;
}
