#include "replay/frame_fields.hpp"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "dravctl.h"
#include "model/trace.hpp"
#include "wire_description.h"

namespace standin::replay {

namespace {

enum class Kind : uint8_t { u8, u16, s16, u32, s32, mac, hex, text };

// One field of a record: its name, where it lies and how it reads.
struct Layout {
    const char *name;
    size_t offset;
    size_t size;
    Kind kind;
};

constexpr size_t kSlot = offsetof(ha_entry, if_slots);
constexpr size_t kSlotSize = sizeof(ha_if_slot);
static_assert(DRAV_HA_IF_SLOTS == 3);

constexpr Layout kHeader[] = {
    {"length", offsetof(bridge_msg_header, nlmsg_len), 4, Kind::u32},
    {"type", offsetof(bridge_msg_header, nlmsg_type), 2, Kind::u16},
    {"flags", offsetof(bridge_msg_header, nlmsg_flags), 2, Kind::u16},
    {"seq", offsetof(bridge_msg_header, nlmsg_seq), 4, Kind::u32},
    {"pid", offsetof(bridge_msg_header, nlmsg_pid), 4, Kind::u32},
    {"bridge", offsetof(bridge_msg_header, bridge_name), DRAV_BRIDGE_NAME_SIZE, Kind::text},
    {"payload_capacity", offsetof(bridge_msg_header, payload_capacity), 4, Kind::u32},
    {"reserved", offsetof(bridge_msg_header, reserved), 4, Kind::u32},
    {"status", offsetof(bridge_msg_header, status), 4, Kind::u32},
    {"bytes_returned", offsetof(bridge_msg_header, bytes_returned), 4, Kind::u32},
    {"bytes_required", offsetof(bridge_msg_header, bytes_required), 4, Kind::u32},
};

constexpr Layout kHa[] = {
    {"value_a", offsetof(ha_entry, value_a), 2, Kind::s16},
    {"addr_1", offsetof(ha_entry, addr_1), DRAV_HA_ADDR_SIZE, Kind::mac},
    {"addr_2", offsetof(ha_entry, addr_2), DRAV_HA_ADDR_SIZE, Kind::mac},
    {"addr_3", offsetof(ha_entry, addr_3), DRAV_HA_ADDR_SIZE, Kind::mac},
    {"value_b", offsetof(ha_entry, value_b), 2, Kind::u16},
    {"value_c", offsetof(ha_entry, value_c), 2, Kind::u16},
    {"value_d", offsetof(ha_entry, value_d), 2, Kind::s16},
    {"reserved_26", offsetof(ha_entry, reserved_26), sizeof(ha_entry::reserved_26), Kind::hex},
    {"slot0.if_index", kSlot + offsetof(ha_if_slot, if_index), 4, Kind::u32},
    {"slot0.if_value", kSlot + offsetof(ha_if_slot, if_value), 4, Kind::u32},
    {"slot1.if_index", kSlot + kSlotSize + offsetof(ha_if_slot, if_index), 4, Kind::u32},
    {"slot1.if_value", kSlot + kSlotSize + offsetof(ha_if_slot, if_value), 4, Kind::u32},
    {"slot2.if_index", kSlot + 2 * kSlotSize + offsetof(ha_if_slot, if_index), 4, Kind::u32},
    {"slot2.if_value", kSlot + 2 * kSlotSize + offsetof(ha_if_slot, if_value), 4, Kind::u32},
    {"reserved_52", offsetof(ha_entry, reserved_52), sizeof(ha_entry::reserved_52), Kind::hex},
    {"value_e", offsetof(ha_entry, value_e), 4, Kind::s32},
    {"flags", offsetof(ha_entry, entry_flags), 1, Kind::u8},
    {"reserved_89", offsetof(ha_entry, reserved_89), sizeof(ha_entry::reserved_89), Kind::hex},
};

constexpr Layout kHd[] = {
    {"mac_addr", offsetof(hd_entry, mac_addr), DRAV_HD_MAC_ADDR_SIZE, Kind::mac},
    {"id", offsetof(hd_entry, id), DRAV_HD_ID_SIZE, Kind::mac},
    {"if_index_1", offsetof(hd_entry, if_index_1), 4, Kind::u32},
    {"if_index_2", offsetof(hd_entry, if_index_2), 4, Kind::u32},
    {"entry_value", offsetof(hd_entry, entry_value), 4, Kind::s32},
};

constexpr Layout kCouple[] = {
    {"name_1", offsetof(drav_wire_couple, name_1), DRAV_BRIDGE_NAME_SIZE, Kind::text},
    {"name_2", offsetof(drav_wire_couple, name_2), DRAV_BRIDGE_NAME_SIZE, Kind::text},
    {"value", offsetof(drav_wire_couple, value), 4, Kind::s32},
};

constexpr Layout kFdbName[] = {
    {"name_len", offsetof(drav_wire_fdb_name, name_len), 4, Kind::u32},
    {"name", offsetof(drav_wire_fdb_name, name), DRAV_WIRE_FDB_NAME_SIZE, Kind::text},
};

std::string hex(const uint8_t *bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string value_of(const Layout &field, const uint8_t *at, FrameOrder order) {
    char text[64];
    switch (field.kind) {
    case Kind::u8:
        snprintf(text, sizeof text, "0x%02x", at[0]);
        return text;
    case Kind::u16:
        return std::to_string(frame_u16(at, order));
    case Kind::s16:
        return std::to_string(static_cast<int16_t>(frame_u16(at, order)));
    case Kind::u32:
        return std::to_string(frame_u32(at, order));
    case Kind::s32:
        return std::to_string(static_cast<int32_t>(frame_u32(at, order)));
    case Kind::mac:
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", at[0], at[1], at[2], at[3],
                 at[4], at[5]);
        return text;
    case Kind::hex:
        return hex(at, field.size);
    case Kind::text:
        return quoted_name(reinterpret_cast<const char *>(at), field.size);
    }
    return {};
}

// Where a walk over a frame's fields goes: into named fields (decoding), or
// into a copy of the frame whose numbers it turns into the other byte order
// (the same walk, so that what is decoded and what is turned never part).
class Sink {
public:
    // Decoding a frame of `order` into `out`.
    Sink(std::vector<Field> &out, FrameOrder order) : out_(&out), order_(order) {}
    // Turning the numbers of `frame` (`base` is its start, as the walk reads it).
    Sink(uint8_t *frame, const uint8_t *base) : frame_(frame), base_(base) {}

    // A field of `layout` in the record at `record`.
    void number(const std::string &prefix, const Layout &field, const uint8_t *record) {
        const uint8_t *at = record + field.offset;
        if (out_ != nullptr) {
            out_->push_back({prefix + field.name, value_of(field, at, order_)});
            return;
        }
        const size_t size = field.kind == Kind::u16 || field.kind == Kind::s16   ? 2
                            : field.kind == Kind::u32 || field.kind == Kind::s32 ? 4
                                                                                 : 0;
        uint8_t *mine = frame_ + (at - base_);
        std::reverse(mine, mine + size);
    }
    // A field that is no number in the frame (a count, bytes in hex):
    // `value` makes it only when decoding.
    template <typename Value>
    void text(const char *name, Value value) {
        if (out_ != nullptr) {
            out_->push_back({name, value()});
        }
    }
    template <typename Value>
    void text(const std::string &name, Value value) {
        if (out_ != nullptr) {
            out_->push_back({name, value()});
        }
    }

private:
    std::vector<Field> *out_ = nullptr;
    FrameOrder order_ = FrameOrder::little;
    uint8_t *frame_ = nullptr;
    const uint8_t *base_ = nullptr;
};

// The fields of one record at `at` that lie within `available` bytes.
template <size_t N>
void add_record(Sink &out, const std::string &prefix, const Layout (&layout)[N], const uint8_t *at,
                size_t available) {
    for (const Layout &field : layout) {
        if (field.offset + field.size <= available) {
            out.number(prefix, field, at);
        }
    }
}

// Entries of `kind`, back to back, as far as they were captured.
void add_entries(Sink &out, uint32_t kind, const uint8_t *at, size_t size, size_t captured) {
    const size_t entry = drav_wire_table_kinds[kind].entry_size;
    for (size_t i = 0; i * entry < size && i * entry < captured; ++i) {
        const std::string prefix = "entry[" + std::to_string(i) + "]";
        const size_t available = std::min(entry, std::min(size, captured) - i * entry);
        if (kind == DRAV_TABLE_HA || kind == DRAV_TABLE_HA_SECONDARY) {
            add_record(out, prefix + ".", kHa, at + i * entry, available);
        } else if (kind == DRAV_TABLE_HD) {
            add_record(out, prefix + ".", kHd, at + i * entry, available);
        } else {
            out.text(prefix, [&] { return hex(at + i * entry, available); });
        }
    }
}

void add_payload(Sink &out, const drav_wire_message *message, const uint8_t *payload, size_t size) {
    if (size == 0) {
        return;
    }
    static constexpr Layout kWord{"value", 0, 4, Kind::s32};
    switch (message != nullptr ? message->shape : DRAV_WIRE_SHAPE_COUNT) {
    case DRAV_WIRE_SHAPE_WORD:
        if (size == 4) {
            out.number("", kWord, payload);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_PATH_SWITCH:
        if (size == DRAV_WIRE_PATH_SWITCH_SIZE) {
            out.text("record", [&] { return hex(payload, size); });
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_COUPLE:
        if (size == sizeof(drav_wire_couple)) {
            add_record(out, "", kCouple, payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_IF_SETTING:
        if (size == sizeof(if_settings)) {
            out.number("", Layout{"if_index", 0, 4, Kind::u32}, payload);
            for (size_t i = 0; i < DRAV_WIRE_IF_FIELD_COUNT; ++i) {
                out.number(
                    "",
                    Layout{drav_wire_if_fields[i].name, DRAV_WIRE_IF_FIELD_OFFSET(i), 4, Kind::s32},
                    payload);
            }
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_HA_ENTRY:
        if (size == sizeof(ha_entry)) {
            add_record(out, "", kHa, payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_HD_ENTRY:
        if (size == sizeof(hd_entry)) {
            add_record(out, "", kHd, payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_HA_ENTRIES:
    case DRAV_WIRE_SHAPE_HD_ENTRIES:
    case DRAV_WIRE_SHAPE_TABLE_WRITE:
        add_entries(out, message->kind, payload, size, size);
        return;
    case DRAV_WIRE_SHAPE_TABLE_READ:
        // The room that the read makes: its size is what counts.
        out.text("room", [&] {
            return std::to_string(size / drav_wire_table_kinds[message->kind].entry_size);
        });
        break;
    case DRAV_WIRE_SHAPE_FDB_DELETE:
        if (size == DRAV_WIRE_FDB_PORT_SIZE) {
            out.number("", Layout{"port", 0, 4, Kind::s32}, payload);
            return;
        }
        if (size == sizeof(drav_wire_fdb_name)) {
            add_record(out, "", kFdbName, payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_HEADER_ONLY:
    case DRAV_WIRE_SHAPE_SNOOPING:
    case DRAV_WIRE_SHAPE_COUNT:
        break;
    }
    out.text("payload", [&] { return hex(payload, size); });
}

// What a walk needs of the header before it walks: read in the frame's own
// order, ahead of any field that the walk turns.
struct Head {
    uint16_t type;
    uint32_t status;
    uint32_t returned;
};

Head head_of(const std::vector<uint8_t> &bytes, FrameOrder order) {
    const uint8_t *at = bytes.data();
    return {frame_u16(at + offsetof(bridge_msg_header, nlmsg_type), order),
            frame_u32(at + offsetof(bridge_msg_header, status), order),
            frame_u32(at + offsetof(bridge_msg_header, bytes_returned), order)};
}

// A request's payload, walked (the frame holds a header).
void walk_request(Sink &out, int protocol, const std::vector<uint8_t> &bytes, const Head &head) {
    add_payload(out, drav_wire_find_message(protocol, head.type), bytes.data() + DRAV_HEADER_SIZE,
                bytes.size() - DRAV_HEADER_SIZE);
}

// A reply's payload: a table read's entries (those that bytes_returned
// counts; the rest of its room is the request's, as it came) or another
// reply's payload.
void walk_reply(Sink &out, int protocol, const std::vector<uint8_t> &bytes, size_t length,
                const Head &head) {
    const drav_wire_message *message = drav_wire_find_message(protocol, head.type);
    const uint8_t *payload = bytes.data() + DRAV_HEADER_SIZE;
    const size_t captured = bytes.size() - DRAV_HEADER_SIZE;
    const size_t size = length > DRAV_HEADER_SIZE ? length - DRAV_HEADER_SIZE : 0;
    if (message != nullptr && message->shape == DRAV_WIRE_SHAPE_TABLE_READ) {
        add_entries(out, message->kind, payload, std::min<size_t>(head.returned, size), captured);
        return;
    }
    add_payload(out, message, payload, captured);
}

std::vector<Field> header_fields(const std::vector<uint8_t> &bytes, FrameOrder order) {
    std::vector<Field> out;
    Sink sink(out, order);
    add_record(sink, "", kHeader, bytes.data(), bytes.size());
    return out;
}

}  // namespace

std::string message_name(int protocol, uint16_t type) {
    const drav_wire_message *message = drav_wire_find_message(protocol, type);
    return message != nullptr ? message->name : "UNKNOWN_TYPE_" + std::to_string(type);
}

std::vector<Field> request_fields(int protocol, const std::vector<uint8_t> &bytes,
                                  FrameOrder order) {
    std::vector<Field> out = header_fields(bytes, order);
    if (bytes.size() < DRAV_HEADER_SIZE) {
        return out;
    }
    const Head head = head_of(bytes, order);
    out[1].value = message_name(protocol, head.type);
    // A request's status word is no status: named as the dissector names it.
    out[8].name = "status_word";
    Sink sink(out, order);
    walk_request(sink, protocol, bytes, head);
    return out;
}

std::vector<Field> reply_fields(int protocol, const std::vector<uint8_t> &bytes, size_t length,
                                FrameOrder order) {
    std::vector<Field> out = header_fields(bytes, order);
    // The datagram's length, which the library takes as it comes.
    out.insert(out.begin(), Field{"datagram_length", std::to_string(length)});
    if (bytes.size() < DRAV_HEADER_SIZE) {
        return out;
    }
    const Head head = head_of(bytes, order);
    out[2].value = message_name(protocol, head.type);
    out[9].value = drav_wire_status_name(head.status);
    Sink sink(out, order);
    walk_reply(sink, protocol, bytes, length, head);
    return out;
}

std::vector<uint8_t> in_order(int protocol, const std::vector<uint8_t> &bytes, size_t length,
                              bool reply, FrameOrder from, FrameOrder to) {
    std::vector<uint8_t> out(bytes);
    if (from == to || bytes.size() < DRAV_HEADER_SIZE) {
        return out;
    }
    const Head head = head_of(bytes, from);
    Sink sink(out.data(), bytes.data());
    add_record(sink, "", kHeader, bytes.data(), bytes.size());
    if (reply) {
        walk_reply(sink, protocol, bytes, length, head);
    } else {
        walk_request(sink, protocol, bytes, head);
    }
    return out;
}

std::vector<FieldDifference> differences(const std::vector<Field> &first,
                                         const std::vector<Field> &second) {
    std::vector<FieldDifference> out;
    // Both lists come from the same decoder: mostly the same names in the
    // same order, walked side by side until they part.
    size_t i = 0;
    for (; i < first.size() && i < second.size() && first[i].name == second[i].name; ++i) {
        if (first[i].value != second[i].value) {
            out.push_back({first[i].name, first[i].value, second[i].value});
        }
    }
    std::unordered_map<std::string, const Field *> rest;
    for (size_t j = i; j < second.size(); ++j) {
        rest.emplace(second[j].name, &second[j]);
    }
    for (size_t j = i; j < first.size(); ++j) {
        const auto found = rest.find(first[j].name);
        if (found == rest.end()) {
            out.push_back({first[j].name, first[j].value, ""});
            continue;
        }
        if (found->second->value != first[j].value) {
            out.push_back({first[j].name, first[j].value, found->second->value});
        }
        rest.erase(found);
    }
    for (size_t j = i; j < second.size(); ++j) {
        if (rest.count(second[j].name) != 0) {
            out.push_back({second[j].name, "", second[j].value});
        }
    }
    return out;
}

}  // namespace standin::replay
