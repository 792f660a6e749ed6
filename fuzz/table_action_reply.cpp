// Fuzz target: arbitrary replies to bridgeTableAction().
//
// Input: the buffer's payload size (u16, mod 8192), then up to four transfers
// on that one buffer (count u8, mod 4, plus one), each: kind (u8, mod 12: 9
// and up are no table kind), direction (u8, as int8), entry count (u32),
// null flags (u8: bit 0 a null count pointer, bit 1 a null buffer), then the
// reply script (fake_kernel::read_events).
//
// bridgeAllocTableBuf() hands out a heap block that ends with the payload, so
// AddressSanitizer sees any byte written behind it. Each reply overwrites the
// header, payload_capacity included, and the next transfer on the buffer must
// still hold to the size it was allocated with. The program checks each
// result, each count, each line on standard output and every byte of the
// frame.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "dravctl.h"
#include "fake_kernel.hpp"

namespace {

using fuzz::require;

struct Kind {
    uint32_t entry_size;
    int32_t get_type;  // -1: the kind has no such direction
    int32_t set_type;
    int32_t protocol;
};

// The table kinds as the module has them, written out here on purpose and
// not taken from the wire description that the library reads: the program
// judges the library's requests (protocol, type, length) by this table, so a
// wrong row in the description shows here as a crash.
constexpr Kind kKinds[DRAV_TABLE_KIND_COUNT] = {
    {DRAV_HA_ENTRY_SIZE, DRAV_MSG_HA_GET_TABLE, DRAV_MSG_HA_ADD, DRAV_NETLINK_PROTOCOL},
    {DRAV_HD_ENTRY_SIZE, DRAV_MSG_HD_GET_TABLE, DRAV_MSG_HD_ADD, DRAV_NETLINK_PROTOCOL},
    {16, DRAV_MSG_FDB_GET_TABLE, -1, DRAV_NETLINK_PROTOCOL},
    {104, DRAV_MSG_GET_TABLE_KIND_3, -1, DRAV_NETLINK_PROTOCOL_SNOOPING},
    {52, DRAV_MSG_GET_TABLE_KIND_4, -1, DRAV_NETLINK_PROTOCOL_SNOOPING},
    {2296, -1, DRAV_MSG_SET_TABLE_KIND_5, DRAV_NETLINK_PROTOCOL_SNOOPING},
    {88, -1, DRAV_MSG_SET_TABLE_KIND_6, DRAV_NETLINK_PROTOCOL_SNOOPING},
    {36, DRAV_MSG_GET_TABLE_KIND_7, -1, DRAV_NETLINK_PROTOCOL},
    {DRAV_HA_ENTRY_SIZE, DRAV_MSG_HA_GET_TABLE_SECONDARY, -1, DRAV_NETLINK_PROTOCOL},
};

// Standard output goes into this buffer, so that each call's line can be
// compared with the one documented.
char output[512];

void start_output() {
    fflush(stdout);
    rewind(stdout);
    memset(output, 0, sizeof output);
}

void check_output(const char *expected) {
    fflush(stdout);
    const long written = ftell(stdout);
    require(written == static_cast<long>(strlen(expected)) &&
                memcmp(output, expected, strlen(expected)) == 0,
            "standard output other than the documented line");
}

int32_t printed(uint64_t bytes) {
    return static_cast<int32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
}

uint32_t word_at(const std::vector<uint8_t> &frame, size_t offset) {
    uint32_t value = 0;
    memcpy(&value, frame.data() + offset, sizeof value);
    return value;
}

void transfer(fuzz::Reader &input, uint8_t *payload, uint32_t payload_size) {
    // Every kind, and a few past the last, which the library refuses.
    const uint32_t kind = input.u8() % (DRAV_TABLE_KIND_COUNT + 3);
    const auto direction = static_cast<int8_t>(input.u8());
    const uint32_t count = input.u32();
    const uint8_t nulls = input.u8();
    std::vector<fake_kernel::Event> events = fake_kernel::read_events(input);

    uint8_t *const frame = payload - DRAV_HEADER_SIZE;
    const size_t frame_size = DRAV_HEADER_SIZE + size_t{payload_size};
    const std::vector<uint8_t> before(frame, frame + frame_size);

    uint32_t entry_count = count;
    uint32_t *const count_arg = (nulls & 1) != 0 ? nullptr : &entry_count;
    void *const buffer_arg = (nulls & 2) != 0 ? nullptr : payload;

    fake_kernel::arm(frame, frame_size, events);
    start_output();
    const int result = bridgeTableAction(nullptr, kind, count_arg, buffer_arg, direction);
    const fake_kernel::Record &record = fake_kernel::record();
    require(record.sockets_opened == record.sockets_closed, "a socket was left open");

    const uint64_t requested =
        kind < DRAV_TABLE_KIND_COUNT ? uint64_t{count} * kKinds[kind].entry_size : 0;
    if (kind >= DRAV_TABLE_KIND_COUNT || count_arg == nullptr || buffer_arg == nullptr ||
        requested > payload_size) {
        require(result == -1, "a refused transfer did not fail");
        require(record.sockets_opened == 0, "a refused transfer opened a socket");
        require(entry_count == count, "a refused transfer changed the count");
        require(memcmp(frame, before.data(), frame_size) == 0, "a refused transfer wrote");
        char line[160];
        if (kind >= DRAV_TABLE_KIND_COUNT || count_arg == nullptr || buffer_arg == nullptr) {
            snprintf(line, sizeof line, "bridgeTableAction: Invalid request\n");
        } else {
            snprintf(line, sizeof line,
                     "bridgeTableAction: Buffer too small (requested %d, allocated %d)\n",
                     printed(requested), printed(payload_size));
        }
        check_output(line);
        return;
    }

    const Kind &row = kKinds[kind];
    const int32_t msg_type = direction == DRAV_TABLE_GET ? row.get_type : row.set_type;
    const size_t length = DRAV_HEADER_SIZE + requested;
    require(record.sockets_opened == 1 && record.protocol == row.protocol,
            "not one socket on the kind's protocol");
    require(record.sends == 1 && record.request.size() == length,
            "not one send of header and entries");
    bridge_msg_header sent{};
    memcpy(&sent, record.request.data(), sizeof sent);
    require(sent.nlmsg_type == static_cast<uint16_t>(msg_type), "request of another type");
    require(sent.nlmsg_len == length && sent.nlmsg_flags == 0 &&
                sent.nlmsg_pid == static_cast<uint32_t>(getpid()),
            "request header fields other than length, zero flags and pid");
    require(
        (record.number != 0 ? sent.nlmsg_seq == record.number
                            : memcmp(record.request.data() + offsetof(bridge_msg_header, nlmsg_seq),
                                     before.data() + offsetof(bridge_msg_header, nlmsg_seq),
                                     sizeof(uint32_t)) == 0) &&
            memcmp(record.request.data() + offsetof(bridge_msg_header, bridge_name),
                   before.data() + offsetof(bridge_msg_header, bridge_name),
                   length - offsetof(bridge_msg_header, bridge_name)) == 0,
        "request other than the buffer's bytes");

    const fake_kernel::Outcome expected = fake_kernel::expected_outcome(record.request, events);
    require(record.events_taken == expected.events_taken,
            "consumed other datagrams than up to the reply");
    std::vector<uint8_t> after = before;
    std::copy(expected.frame.begin(), expected.frame.end(), after.begin());
    require(memcmp(frame, after.data(), frame_size) == 0,
            "buffer other than the received bytes over the request");

    if (expected.status == DRAV_STATUS_SUCCESS) {
        require(result == 0, "a successful reply did not give 0");
        require(
            entry_count == word_at(expected.frame, offsetof(bridge_msg_header, bytes_returned)) /
                               row.entry_size,
            "count other than bytes_returned in entries");
        check_output("");
        return;
    }
    require(result == -1, "a failed reply did not give -1");
    require(entry_count == word_at(expected.frame, offsetof(bridge_msg_header, bytes_required)) /
                               row.entry_size,
            "count other than bytes_required in entries");
    char line[160];
    snprintf(line, sizeof line, "bridgeTableAction: netlink failed, error: %s \n",
             expected.status < DRAV_STATUS_COUNT ? dravctl_status_debug[expected.status]
                                                 : "DRAV_STATUS_UNKNOWN");
    check_output(line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The library's lines go into `output` instead of the terminal.
    stdout = fmemopen(output, sizeof output, "w");
    return stdout == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader input(data, size);
    const uint32_t payload_size = input.u16() % 8192;
    const int transfers = input.u8() % 4 + 1;

    auto *payload = static_cast<uint8_t *>(bridgeAllocTableBuf(payload_size, "br-fuzz"));
    require(payload != nullptr, "no table buffer");
    for (int i = 0; i < transfers; ++i) {
        transfer(input, payload, payload_size);
    }
    bridgeFreeTableBuf(payload);
    return 0;
}
