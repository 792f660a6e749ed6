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

// A record's rows, from the wire description.
const drav_wire_record &record_of(drav_wire_record_id id) {
    return drav_wire_records[id];
}

// The row of a message's one word: its word and signedness.
drav_wire_row word_row(const drav_wire_word &word) {
    return {word.word,
            0,
            4,
            word.is_signed != 0 ? DRAV_WIRE_SHOW_SIGNED : DRAV_WIRE_SHOW_UNSIGNED,
            DRAV_WIRE_RECORD_NONE,
            word.label,
            word.description};
}

bool is_number(const drav_wire_row &row) {
    return row.show == DRAV_WIRE_SHOW_SIGNED || row.show == DRAV_WIRE_SHOW_UNSIGNED ||
           row.show == DRAV_WIRE_SHOW_HEX;
}

uint32_t number_at(const drav_wire_row &row, const uint8_t *at, FrameOrder order) {
    return row.size == 1 ? at[0] : row.size == 2 ? frame_u16(at, order) : frame_u32(at, order);
}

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

std::string value_of(const drav_wire_row &row, const uint8_t *at, FrameOrder order) {
    char text[64];
    switch (row.show) {
    case DRAV_WIRE_SHOW_SIGNED: {
        const uint32_t value = number_at(row, at, order);
        return std::to_string(row.size == 1   ? int32_t{static_cast<int8_t>(value)}
                              : row.size == 2 ? int32_t{static_cast<int16_t>(value)}
                                              : static_cast<int32_t>(value));
    }
    case DRAV_WIRE_SHOW_UNSIGNED:
        return std::to_string(number_at(row, at, order));
    case DRAV_WIRE_SHOW_HEX:
        snprintf(text, sizeof text, "0x%0*x", static_cast<int>(2 * row.size),
                 number_at(row, at, order));
        return text;
    case DRAV_WIRE_SHOW_MAC:
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", at[0], at[1], at[2], at[3],
                 at[4], at[5]);
        return text;
    case DRAV_WIRE_SHOW_RESERVED:
        return hex(at, row.size);
    case DRAV_WIRE_SHOW_TEXT:
        return quoted_name(reinterpret_cast<const char *>(at), row.size);
    case DRAV_WIRE_SHOW_SLOTS:
        break;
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

    // A field of a row in the record at `record`.
    void number(const std::string &prefix, const drav_wire_row &row, const uint8_t *record) {
        const uint8_t *at = record + row.offset;
        if (out_ != nullptr) {
            out_->push_back({prefix + row.word, value_of(row, at, order_)});
            return;
        }
        if (is_number(row)) {
            uint8_t *mine = frame_ + (at - base_);
            std::reverse(mine, mine + row.size);
        }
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

// The fields of one record at `at` that lie within `available` bytes; a
// SLOTS row's records as WORD[i].FIELD.
void add_record(Sink &out, const std::string &prefix, const drav_wire_record &record,
                const uint8_t *at, size_t available) {
    for (uint32_t r = 0; r < record.row_count; ++r) {
        const drav_wire_row &row = record.rows[r];
        if (row.show != DRAV_WIRE_SHOW_SLOTS) {
            if (row.offset + row.size <= available) {
                out.number(prefix, row, at);
            }
            continue;
        }
        const drav_wire_record &slot = drav_wire_records[row.slot];
        for (uint32_t i = 0; i < row.size / slot.size; ++i) {
            const size_t offset = row.offset + i * slot.size;
            add_record(out, prefix + row.word + "[" + std::to_string(i) + "].", slot, at + offset,
                       available > offset ? available - offset : 0);
        }
    }
}

// Entries of `kind`, back to back, as far as they were captured.
void add_entries(Sink &out, uint32_t kind, const uint8_t *at, size_t size, size_t captured) {
    const size_t entry = drav_wire_table_kinds[kind].entry_size;
    const uint8_t record = drav_wire_kind_records[kind];
    for (size_t i = 0; i * entry < size && i * entry < captured; ++i) {
        const std::string prefix = "entry[" + std::to_string(i) + "]";
        const size_t available = std::min(entry, std::min(size, captured) - i * entry);
        if (record != DRAV_WIRE_RECORD_NONE) {
            add_record(out, prefix + ".", drav_wire_records[record], at + i * entry, available);
        } else {
            out.text(prefix, [&] { return hex(at + i * entry, available); });
        }
    }
}

void add_payload(Sink &out, const drav_wire_message *message, const uint8_t *payload, size_t size) {
    if (size == 0) {
        return;
    }
    switch (message != nullptr ? message->shape : DRAV_WIRE_SHAPE_COUNT) {
    case DRAV_WIRE_SHAPE_WORD:
        if (const drav_wire_word *word = drav_wire_find_word(message->type);
            word != nullptr && message->protocol == DRAV_NETLINK_PROTOCOL && size == 4) {
            out.number("", word_row(*word), payload);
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
            add_record(out, "", record_of(DRAV_WIRE_RECORD_COUPLE), payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_IF_SETTING:
        if (size == sizeof(if_settings)) {
            add_record(out, "", record_of(DRAV_WIRE_RECORD_IF_SETTINGS), payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_HA_ENTRY:
        if (size == sizeof(ha_entry)) {
            add_record(out, "", record_of(DRAV_WIRE_RECORD_HA_ENTRY), payload, size);
            return;
        }
        break;
    case DRAV_WIRE_SHAPE_HD_ENTRY:
        if (size == sizeof(hd_entry)) {
            add_record(out, "", record_of(DRAV_WIRE_RECORD_HD_ENTRY), payload, size);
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
            add_record(out, "", record_of(DRAV_WIRE_RECORD_FDB_PORT), payload, size);
            return;
        }
        if (size == sizeof(drav_wire_fdb_name)) {
            add_record(out, "", record_of(DRAV_WIRE_RECORD_FDB_NAME), payload, size);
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

// The header's field of `word`: every header is decoded in full or not at all.
Field &header_field(std::vector<Field> &fields, const char *word) {
    return *std::find_if(fields.begin(), fields.end(),
                         [&](const Field &field) { return field.name == word; });
}

std::vector<Field> header_fields(const std::vector<uint8_t> &bytes, FrameOrder order) {
    std::vector<Field> out;
    Sink sink(out, order);
    add_record(sink, "", record_of(DRAV_WIRE_RECORD_HEADER), bytes.data(), bytes.size());
    return out;
}

constexpr bool is_header_word(const char *word) {
    for (const drav_wire_row &row : drav_wire_rows_HEADER) {
        if (drav_wire_same_text(row.word, word)) {
            return true;
        }
    }
    return false;
}

constexpr const char kPortId[] = "nlmsg_pid";
constexpr const char kSequence[] = "nlmsg_seq";
static_assert(is_header_word(kPortId) && is_header_word(kSequence));

}  // namespace

bool is_the_runs_own(const std::string &name) {
    return name == kPortId || name == kSequence;
}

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
    header_field(out, "nlmsg_type").value = message_name(protocol, head.type);
    // A request's status word is no status: named as the dissector names it.
    header_field(out, "status").name = "status_word";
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
    header_field(out, "nlmsg_type").value = message_name(protocol, head.type);
    header_field(out, "status").value = drav_wire_status_name(head.status);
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
    add_record(sink, "", record_of(DRAV_WIRE_RECORD_HEADER), bytes.data(), bytes.size());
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
