// Fuzz target: arbitrary replies to netlink_msg().
//
// Input: payload length (u16, as int16: negative is refused), protocol (u8;
// bit 7 makes socket() fail), message type (u32), a byte that the frame's
// bytes are made from, then the reply script (fake_kernel::read_events).
//
// The frame is a heap block of exactly the message length, so AddressSanitizer
// sees any byte written behind it. Beyond that the program checks the request
// that went out, the status returned, every byte of the frame afterwards, the
// datagrams consumed, and that the socket was closed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "dravctl.h"
#include "fake_kernel.hpp"

namespace {

using fuzz::require;

constexpr int32_t kMaxFuzzPayload = 4096;

uint32_t message_length(int32_t payload_len) {
    return (static_cast<uint32_t>(payload_len) + DRAV_HEADER_SIZE + 3u) & ~3u;
}

void check_request(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &before,
                   int32_t msg_type, uint32_t number) {
    bridge_msg_header expected{};
    memcpy(&expected, before.data(), sizeof expected);
    expected.nlmsg_len = static_cast<uint32_t>(before.size());
    expected.nlmsg_type = static_cast<uint16_t>(msg_type);
    expected.nlmsg_flags = 0;
    expected.nlmsg_pid = static_cast<uint32_t>(getpid());
    if (number != 0) {
        expected.nlmsg_seq = number;
    }
    require(sent.size() == before.size(), "request of another length than the message");
    require(memcmp(sent.data(), &expected, sizeof expected) == 0,
            "request header other than the frame's with length, type, flags, pid and number");
    require(memcmp(sent.data() + sizeof expected, before.data() + sizeof expected,
                   sent.size() - sizeof expected) == 0,
            "request payload other than the frame's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader input(data, size);
    const auto payload_raw = static_cast<int16_t>(input.u16());
    const uint8_t protocol_byte = input.u8();
    const uint32_t msg_type = input.u32();
    const uint8_t fill = input.u8();
    std::vector<fake_kernel::Event> events = fake_kernel::read_events(input);

    const int32_t payload_len = payload_raw < 0 ? payload_raw : payload_raw % kMaxFuzzPayload;
    const int32_t protocol = protocol_byte & 0x7f;
    const bool refuse_socket = (protocol_byte & 0x80) != 0;
    const size_t frame_size = payload_len < 0 ? DRAV_HEADER_SIZE : message_length(payload_len);

    auto *frame = static_cast<uint8_t *>(malloc(frame_size));
    for (size_t i = 0; i < frame_size; ++i) {
        frame[i] = static_cast<uint8_t>(fill + i * 7);
    }
    const std::vector<uint8_t> before(frame, frame + frame_size);

    fake_kernel::arm(frame, frame_size, events, refuse_socket);
    const uint32_t status =
        netlink_msg(static_cast<int32_t>(msg_type), frame, payload_len, protocol);
    const fake_kernel::Record &record = fake_kernel::record();

    require(record.sockets_opened == record.sockets_closed || refuse_socket,
            "a socket was left open");
    if (payload_len < 0 || refuse_socket) {
        require(status == DRAV_STATUS_FAILURE, "a refused exchange did not fail");
        require(record.sends == 0, "a refused exchange sent");
        require(payload_len >= 0 || record.sockets_opened == 0,
                "a negative payload length opened a socket");
        require(memcmp(frame, before.data(), frame_size) == 0, "a refused exchange wrote");
        free(frame);
        return 0;
    }

    require(record.sockets_opened == 1 && record.protocol == protocol,
            "not one socket on the caller's protocol");
    require(record.nonblocking, "the socket was not made non-blocking");
    require(record.bound && record.bound_port == static_cast<uint32_t>(getpid()),
            "not bound to the process id");
    require(record.send_buffer == static_cast<int>(frame_size) &&
                record.receive_buffer == static_cast<int>(frame_size),
            "buffer sizes other than the message length");
    require(record.sends == 1, "not exactly one send");
    check_request(record.request, before, static_cast<int32_t>(msg_type), record.number);

    const fake_kernel::Outcome expected = fake_kernel::expected_outcome(record.request, events);
    require(status == expected.status, "status other than the reply's");
    require(record.events_taken == expected.events_taken,
            "consumed other datagrams than up to the reply");
    require(memcmp(frame, expected.frame.data(), frame_size) == 0,
            "frame other than the received bytes over the request");
    free(frame);
    return 0;
}
