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

// The words that the model keeps as they come: the WORD rows of the wire
// description with a state key. A bridge holds each by its message type,
// and the saved state by the row's key.
constexpr bool is_plain_word(const drav_wire_message &message) {
    return message.shape == DRAV_WIRE_SHAPE_WORD && message.key != nullptr;
}

// The WORD rows that the model keeps by a rule of its own rather than as
// plain words: the mode (0 or 1, always there) and the advanced
// path-switch words (one map of them by type).
constexpr bool has_word_rule(uint16_t type) {
    return type == DRAV_MSG_SET_BRIDGE_MODE || (type >= DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST &&
                                                type <= DRAV_MSG_PATH_SWITCH_ADVANCED_LAST);
}

// Every WORD row is kept one way or the other, so that no word that the
// wire knows is answered DRAV_STATUS_NOT_SUPPORTED for want of a place: a
// new one takes a state key in its row.
constexpr bool every_word_is_kept() {
    for (const drav_wire_message &message : drav_wire_messages) {
        if (message.shape == DRAV_WIRE_SHAPE_WORD &&
            is_plain_word(message) == has_word_rule(message.type)) {
            return false;
        }
        if (is_plain_word(message) && message.protocol != DRAV_NETLINK_PROTOCOL) {
            return false;  // a bridge keeps its plain words by type alone
        }
    }
    return true;
}
static_assert(every_word_is_kept(),
              "a WORD row of the wire description has neither a state key nor a rule of the "
              "model's own (or has both, or is a plain word outside protocol 25)");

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
