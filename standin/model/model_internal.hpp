// What the model's parts share among themselves and nobody else sees: the
// description of the wire that they answer by, reading records out of
// bytes, and the few rules of a bridge's state that a request and a loaded
// state both obey.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "model.hpp"
#include "wire_description.h"

namespace standin {

inline constexpr size_t kHeader = DRAV_HEADER_SIZE;

static_assert(std::tuple_size_v<decltype(InterfaceSettings::values)> == DRAV_WIRE_IF_FIELD_COUNT);
static_assert(std::tuple_size_v<decltype(BridgeState::path_switch)::value_type> ==
              DRAV_WIRE_PATH_SWITCH_SIZE);

inline uint32_t word_at(const uint8_t *bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

template <typename Record>
Record record_at(const uint8_t *bytes) {
    Record record;
    memcpy(&record, bytes, sizeof record);
    return record;
}

inline bool printable(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// A name field that may be filled to its last byte, without a terminator.
inline std::string field_text(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

inline bool all_zero(const void *bytes, size_t size) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

inline uint32_t entry_size(uint32_t kind) {
    return drav_wire_table_kinds[kind].entry_size;
}

// The kinds that a bridge keeps as blocks of opaque entries: all but the
// two tables of public records and the secondary HA table, which the model
// answers from the HA table itself.
constexpr bool is_block_kind(uint32_t kind) {
    return kind != DRAV_TABLE_HA && kind != DRAV_TABLE_HD && kind != DRAV_TABLE_HA_SECONDARY;
}

// The words of a bridge that a request may set and a state may leave out:
// the message type that sets each and the state's name for it.
struct OptionalWord {
    uint16_t type;
    const char *key;
    std::optional<int32_t> BridgeState::*member;
};
inline constexpr OptionalWord kOptionalWords[] = {
    {DRAV_MSG_SET_TCPSP, "tcp_sp", &BridgeState::tcp_sp},
    {DRAV_MSG_SET_FOLLOWRE, "follow_re", &BridgeState::follow_re},
    {DRAV_MSG_SET_FLOOD_LIMIT, "flood_limit", &BridgeState::flood_limit},
    {DRAV_MSG_HA_SET_AGING, "ha_aging", &BridgeState::ha_aging},
    {DRAV_MSG_FDB_SET_HOLD_TIME, "fdb_hold_time", &BridgeState::fdb_hold_time}};

// Keeps a forwarding-database delete, forgetting the oldest beyond
// kMaxFdbDeletes.
inline void remember(BridgeState &bridge, FdbDelete deletion) {
    if (bridge.fdb_deletes.size() >= kMaxFdbDeletes) {
        bridge.fdb_deletes.erase(bridge.fdb_deletes.begin());
    }
    bridge.fdb_deletes.push_back(std::move(deletion));
}

// A frame of the other order in the host's: header and payload (the frame
// is at least a header long).
Bytes swapped_frame(int protocol, const uint8_t *frame, size_t length);

// A reply of the host's order, to a request of the other one, in the
// request's order.
void swap_reply(int protocol, Bytes &reply);

}  // namespace standin
