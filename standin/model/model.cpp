/*
 * Keeps a set of named bridges in memory, answers binary request frames against them, and reads
 * and writes the whole set as JSON. Model::handle() brings a frame into the host's byte order,
 * answer() checks it step by step and finds its bridge, apply() reads or changes that bridge, and
 * reply() builds the answer out of the request's own header and payload. A name must be attached,
 * or come from a loaded state, before other requests for it succeed. A load builds its bridges
 * aside and replaces the present ones only after the whole state has passed its checks.
 */
#include "model.hpp"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <stdexcept>

#include "messages.hpp"

namespace standin {

namespace {

// Both the offset of the payload in a frame and the least length that a frame may have: answer()
// gives no reply at all to a shorter one.
constexpr size_t kHeader = DRAV_HEADER_SIZE;

// Indexed by the status code itself, so the strings must stand in the numeric order of the codes.
// A list that is too short would still compile and leave null pointers at its end.
constexpr const char *kStatusNames[DRAV_STATUS_COUNT] = {
    "DRAV_STATUS_SUCCESS",           "DRAV_STATUS_NOT_SUPPORTED",   "DRAV_STATUS_RESOURCES",
    "DRAV_STATUS_INVALID_PARAMETER", "DRAV_STATUS_BUFFER_OVERFLOW", "DRAV_STATUS_FAILURE",
    "DRAV_STATUS_NOT_FOUND"};

// The per-interface values, in the order of the record's words behind
// if_index and of their message types (257 sets the first two).
struct IfField {
    const char *name;
    // Decides how the 32 bits of the record are widened to the stored 64: 0xFFFFFFFF becomes -1 in
    // a signed field and 4294967295 in an unsigned one.
    bool is_signed;
};
constexpr IfField kIfFields[] = {{"group_1", true}, {"group_2", true}, {"broadcast", false},
                                 {"if_type", true}, {"compat", true},  {"if_class", true},
                                 {"path", true},    {"needha", false}};
// One index serves both kIfFields and InterfaceSettings::values, here and in the JSON code, so the
// two must have the same length.
static_assert(sizeof kIfFields / sizeof kIfFields[0] ==
              std::tuple_size_v<decltype(InterfaceSettings::values)>);
// The record is the interface index followed by one word for each row above; the word offsets
// computed in apply() rest on this.
static_assert(sizeof(if_settings) ==
              sizeof(uint32_t) * (1 + sizeof kIfFields / sizeof kIfFields[0]));

// The opaque kinds, by the name that the state gives them.
struct BlockKind {
    // Also the index into BridgeState::blocks and kEntrySize, so a row here needs an entry in
    // both.
    uint32_t kind;
    const char *name;
};
// The HA and HD kinds are left out because their entries live in keyed tables and are dumped field
// by field. What is listed here is kept as plain bytes and dumped as hex.
constexpr BlockKind kBlockKinds[] = {{DRAV_TABLE_FDB, "fdb"},       {DRAV_TABLE_KIND_3, "kind_3"},
                                     {DRAV_TABLE_KIND_4, "kind_4"}, {DRAV_TABLE_KIND_5, "kind_5"},
                                     {DRAV_TABLE_KIND_6, "kind_6"}, {DRAV_TABLE_KIND_7, "kind_7"}};

// The payload of the couple request and of the delete by name; the library
// keeps these layouts to itself.
constexpr size_t kNameField = 16;
// Copied straight from the frame, so member order and sizes are the wire layout. A name may fill
// its 16 bytes with no zero at the end, which is why it is read through field_text().
struct CouplePayload {
    char name_1[kNameField];
    char name_2[kNameField];
    int32_t value;
};
// 16 + 16 + 4 bytes: any padding would make length_fits() refuse good requests.
static_assert(sizeof(CouplePayload) == 36);
struct FdbNamePayload {
    // Must equal the number of characters before the first zero in the name: 4 for "eth0". apply()
    // refuses anything else.
    uint32_t name_len;
    char name[kNameField];
};
static_assert(sizeof(FdbNamePayload) == 20);
// The delete by port and the delete by name are told apart by payload length alone, 4 bytes
// against 20, so the two lengths must stay different.
constexpr size_t kFdbPortPayload = 4;

// Copies instead of casting the pointer, as a payload need not be aligned for a 32-bit read. The
// caller must have made sure that four bytes are there.
uint32_t word_at(const uint8_t *bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

template <typename Record>
Record record_at(const uint8_t *bytes) {
    // Needs a trivially copyable Record and at least sizeof(Record) readable bytes; nothing is
    // checked here. For payloads, length_fits() has done so before apply() runs.
    Record record;
    memcpy(&record, bytes, sizeof record);
    return record;
}

// Accepts space to tilde. A byte of 0x80 or more fails whether char is signed (it is then
// negative) or not, and an empty text passes, so callers that need a name must test for that
// themselves.
bool printable(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Stops at the first zero byte or at the end of the field, whichever comes first, so a field with
// no terminator gives its full size and nothing behind it is read.
std::string field_text(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

bool all_zero(const void *bytes, size_t size) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// A set that names nothing but its key (and value_d, value_e and the first
// slot's interface, which the delete fills as well) is a delete.
bool is_delete(const ha_entry &e) {
    // The key is value_a with addr_2, as in ha_key(), so neither is looked at. The fourth test
    // covers slots 1 and 2 in one go, since the slots lie next to each other. Reserved bytes do
    // not count, while a flag of any sort makes the entry a set.
    return all_zero(e.addr_1, sizeof e.addr_1) && all_zero(e.addr_3, sizeof e.addr_3) &&
           e.value_b == 0 && e.value_c == 0 && e.if_slots[0].if_value == 0 &&
           all_zero(&e.if_slots[1], 2 * sizeof e.if_slots[1]) && e.entry_flags == 0;
}

// The result that travels from apply() and its helpers to reply(), which turns it into header
// fields and, for a read, payload bytes.
struct Outcome {
    uint32_t status = DRAV_STATUS_SUCCESS;
    uint32_t bytes_returned = 0;
    // Set by a read even when it fails for lack of room, while bytes_returned stays 0 then, so
    // that the two together tell how much room was wanting.
    uint32_t bytes_required = 0;
    Bytes entries;  // written into the reply's payload on success
};

// For results that carry a code and no bytes.
Outcome status(uint32_t code) {
    Outcome outcome;
    outcome.status = code;
    return outcome;
}

// A reply: the request's header with the answer in it; on success followed
// by the request's payload, with a read's entries written over its start.
Bytes reply(const uint8_t *frame, size_t length, const Outcome &outcome) {
    // Decides both the length of the reply and whether any payload goes with it: a failure is
    // answered by the header alone.
    const bool whole = outcome.status == DRAV_STATUS_SUCCESS;
    // Starting from the request's header hands back its sequence number, type and bridge name
    // unchanged; just the length, the status and the two byte counts are replaced.
    auto header = record_at<bridge_msg_header>(frame);
    header.nlmsg_len = static_cast<uint32_t>(whole ? length : kHeader);
    header.status = outcome.status;
    header.bytes_returned = outcome.bytes_returned;
    header.bytes_required = outcome.bytes_required;
    Bytes bytes(header.nlmsg_len);
    memcpy(bytes.data(), &header, sizeof header);
    if (whole && length > kHeader) {
        memcpy(bytes.data() + kHeader, frame + kHeader, length - kHeader);
        // read_table() has already compared the entries with the same room, so this holds for its
        // results. It keeps the copy inside the reply should another caller fill in entries.
        if (!outcome.entries.empty() && outcome.entries.size() <= length - kHeader) {
            memcpy(bytes.data() + kHeader, outcome.entries.data(), outcome.entries.size());
        }
    }
    return bytes;
}

// The one place where payload sizes are checked. apply() reads its records without looking at the
// size again, so a new shape needs its rule here first.
bool length_fits(const Message &message, size_t payload) {
    switch (message.shape) {
    case Shape::header_only:
        return payload == 0;
    case Shape::word:
        return payload == sizeof(uint32_t);
    case Shape::couple:
        return payload == sizeof(CouplePayload);
    case Shape::if_setting:
        return payload == sizeof(if_settings);
    case Shape::ha_entry:
        return payload == sizeof(ha_entry);
    case Shape::ha_entries:
        // Zero is a multiple too: a request with no entries at all passes and changes nothing.
        return payload % sizeof(ha_entry) == 0;
    case Shape::hd_entry:
        return payload == sizeof(hd_entry);
    case Shape::hd_entries:
        return payload % sizeof(hd_entry) == 0;
    case Shape::read:
        // A read's payload is merely the room for its answer, so its size is judged later, by
        // read_table(), against what there is to return.
        return true;
    case Shape::write_block:
        // The kind of such a message must have a size other than zero in kEntrySize, or this
        // divides by zero.
        return payload % kEntrySize[message.kind] == 0;
    case Shape::fdb_delete:
        return payload == kFdbPortPayload || payload == sizeof(FdbNamePayload);
    case Shape::payload:
        return true;
    }
    // Reached only by a value outside the cases above. With no default label, a compiler that
    // warns about switches can point out a new shape.
    return false;
}

template <typename Table>
Bytes entry_bytes(const Table &table, size_t entry_size) {
    // Sized for exactly the entries in the table, so copy_to() must write entry_size bytes for
    // each of them and no more.
    Bytes bytes(table.size() * entry_size);
    table.copy_to(bytes.data());
    return bytes;
}

Outcome read_table(const BridgeState &bridge, uint32_t kind, size_t room) {
    Bytes entries;
    // Both HA kinds read the same table; there is no separate store for the secondary one.
    if (kind == DRAV_TABLE_HA || kind == DRAV_TABLE_HA_SECONDARY) {
        entries = entry_bytes(bridge.ha, sizeof(ha_entry));
    } else if (kind == DRAV_TABLE_HD) {
        entries = entry_bytes(bridge.hd, sizeof(hd_entry));
    } else {
        // A copy of the block as it was last written, which keeps the byte order of whoever wrote
        // it.
        entries = bridge.blocks[kind];
    }
    Outcome outcome;
    outcome.bytes_required = static_cast<uint32_t>(entries.size());
    // With 100 bytes of entries and room for 80, the status is DRAV_STATUS_BUFFER_OVERFLOW,
    // bytes_required is 100 and bytes_returned 0, and no part of the table goes out. With room for
    // 100 or more, both counts are 100.
    if (entries.size() > room) {
        outcome.status = DRAV_STATUS_BUFFER_OVERFLOW;
        return outcome;
    }
    outcome.bytes_returned = outcome.bytes_required;
    outcome.entries = std::move(entries);
    return outcome;
}

// Inserts each record, replacing one with the same key in its place; all of
// them or none: the keys that the write would add are counted first.
template <typename Entry, uint64_t (*KeyOf)(const Entry &)>
Outcome insert(KeyedTable<Entry, KeyOf> &table, const uint8_t *payload, size_t size) {
    // length_fits() has made sure that the payload holds whole records, so nothing is left over
    // from this division.
    const size_t count = size / sizeof(Entry);
    // Counting new keys and not records lets a write that merely replaces entries go through on a
    // full table: 5 records with known keys add 0 to the size.
    if (table.size() + table.new_keys(payload, count) > kMaxTableEntries) {
        return status(DRAV_STATUS_RESOURCES);
    }
    for (size_t i = 0; i < count; ++i) {
        // Copied out of the payload first, since the bytes there need not be aligned for an Entry.
        table.put(record_at<Entry>(payload + i * sizeof(Entry)));
    }
    return {};
}

Outcome ha_change(BridgeState &bridge, uint16_t type, const ha_entry &entry) {
    // Changes and deletes act on an entry that is there already; adding one is left to insert().
    ha_entry *found = bridge.ha.find(entry);
    if (found == nullptr) {
        return status(DRAV_STATUS_NOT_FOUND);
    }
    if (type == DRAV_MSG_HA_TOGGLE_LOCAL) {
        // Takes the one bit from the request and the rest from the table. If the mask were 0x04, a
        // stored 0x11 and a sent 0x06 would give 0x15. The other fields of the request are ignored
        // apart from the key.
        found->entry_flags = static_cast<uint8_t>((found->entry_flags & ~DRAV_HA_LOCAL_BIT) |
                                                  (entry.entry_flags & DRAV_HA_LOCAL_BIT));
    } else if (ha_set_kind(entry) == std::string_view("delete")) {
        // The string_view in the test above makes it compare text and not two pointers. After the
        // erase `found` must not be used; `entry` is the caller's own copy and not part of the
        // table.
        bridge.ha.erase(entry);
    } else {
        *found = entry;  // a set or an aggr
    }
    return {};
}

Outcome hd_change(BridgeState &bridge, uint16_t type, const hd_entry &entry) {
    if (type == DRAV_MSG_HD_DEL_BY_ID) {
        // Ids are no key: a delete by id looks at every entry.
        const size_t removed = bridge.hd.erase_if(
            [&](const hd_entry &e) { return memcmp(e.id, entry.id, sizeof e.id) == 0; });
        // One id may have matched several entries, and all of them are gone by now; finding none
        // is the failure.
        return status(removed == 0 ? DRAV_STATUS_NOT_FOUND : DRAV_STATUS_SUCCESS);
    }
    // From here on the entry is found by its mac_addr, the table's key.
    hd_entry *found = bridge.hd.find(entry);
    if (found == nullptr) {
        return status(DRAV_STATUS_NOT_FOUND);
    }
    // A set replaces the whole record, id included. Any other type that reaches this point removes
    // it, so a new single-entry message needs a branch of its own.
    if (type == DRAV_MSG_HD_SET) {
        *found = entry;
    } else {
        bridge.hd.erase(entry);
    }
    return {};
}

Outcome set_word(BridgeState &bridge, uint16_t type, uint32_t word) {
    // The same 32 bits read as signed: 0xFFFFFFFF is stored as -1.
    const auto value = static_cast<int32_t>(word);
    switch (type) {
    case DRAV_MSG_SET_BRIDGE_MODE:
        // The one word whose value is checked. The state's "mode" has the same range, so a mode
        // accepted here can be dumped and loaded again.
        if (word > 1) {
            return status(DRAV_STATUS_INVALID_PARAMETER);
        }
        bridge.mode = word;
        break;
    case DRAV_MSG_SET_TCPSP:
        bridge.tcp_sp = value;
        break;
    case DRAV_MSG_SET_FOLLOWRE:
        bridge.follow_re = value;
        break;
    case DRAV_MSG_SET_FLOOD_LIMIT:
        bridge.flood_limit = value;
        break;
    case DRAV_MSG_HA_SET_AGING:
        bridge.ha_aging = value;
        break;
    case DRAV_MSG_FDB_SET_HOLD_TIME:
        bridge.fdb_hold_time = value;
        break;
    case DRAV_MSG_PATH_SWITCH: {
        // Kept as four bytes in the order sent. Copying the word back out undoes word_at(), and
        // swap_payload() leaves this payload alone, so a sender of either byte order finds its own
        // bytes in the state.
        std::array<uint8_t, 4> record;
        memcpy(record.data(), &word, sizeof word);
        bridge.path_switch = record;
        break;
    }
    default:
        // Takes whatever word message has no case above, filed by its type. A new word message
        // without a case would end up in this map, and a dump of it would not load, since
        // bridge_from_json() checks the type's range.
        bridge.path_switch_advanced[type] = value;
        break;
    }
    return {};
}

void remember(BridgeState &bridge, FdbDelete deletion) {
    // Drops the oldest record to make room, so the list holds the latest deletes, at most
    // kMaxFdbDeletes of them. Loading a state goes through here too.
    if (bridge.fdb_deletes.size() >= kMaxFdbDeletes) {
        bridge.fdb_deletes.erase(bridge.fdb_deletes.begin());
    }
    bridge.fdb_deletes.push_back(std::move(deletion));
}

Outcome apply(BridgeState &bridge, const Message &message, const bridge_msg_header &header,
              const uint8_t *payload, size_t size) {
    // answer() has put the header's type into this copy of the message. Several types share a
    // shape, and this is what tells them apart.
    const uint16_t type = message.type;
    switch (message.shape) {
    case Shape::header_only:
        // Other messages with no payload succeed and leave the bridge as it is.
        if (type == DRAV_MSG_HA_FLUSH) {
            bridge.ha.clear();
        } else if (type == DRAV_MSG_HD_FLUSH) {
            bridge.hd.clear();
        }
        return {};
    case Shape::word:
        return set_word(bridge, type, word_at(payload));
    case Shape::couple: {
        const auto couple = record_at<CouplePayload>(payload);
        Couple stored{field_text(couple.name_1, kNameField), field_text(couple.name_2, kNameField),
                      couple.value};
        // Checked before anything is stored, so a refused request leaves the earlier couple in
        // place.
        if (!printable(stored.name_1) || !printable(stored.name_2)) {
            return status(DRAV_STATUS_INVALID_PARAMETER);
        }
        bridge.couple = std::move(stored);
        return {};
    }
    case Shape::if_setting: {
        const uint32_t if_index = word_at(payload);
        // Must come before the lookup below, which would create an interface 0, an index that a
        // loaded state may not have.
        if (if_index == 0) {
            return status(DRAV_STATUS_INVALID_PARAMETER);
        }
        // Turns the message type into an index of kIfFields. The group message itself gives 0 and
        // covers two values; the type after it gives 1 + 1 = 2, "broadcast", and the sixth after
        // it gives 7, "needha", the last row. A type beyond that would run past the table.
        const size_t first = type - DRAV_MSG_SET_IF_GROUP + (type == DRAV_MSG_SET_IF_GROUP ? 0 : 1);
        const size_t count = type == DRAV_MSG_SET_IF_GROUP ? 2 : 1;
        // Creates the interface on its first setting, with its other values still unset.
        InterfaceSettings &settings = bridge.interfaces[if_index];
        for (size_t i = first; i < first + count; ++i) {
            // Word 0 is the interface index, so value i is word 1 + i: "broadcast", with i = 2, is
            // read at byte 12. The words that belong to other messages are ignored.
            const uint32_t word = word_at(payload + sizeof(uint32_t) * (1 + i));
            settings.values[i] =
                kIfFields[i].is_signed ? int64_t{static_cast<int32_t>(word)} : int64_t{word};
        }
        return {};
    }
    case Shape::ha_entries:
        return insert(bridge.ha, payload, size);
    case Shape::ha_entry:
        return ha_change(bridge, type, record_at<ha_entry>(payload));
    case Shape::hd_entries:
        return insert(bridge.hd, payload, size);
    case Shape::hd_entry:
        return hd_change(bridge, type, record_at<hd_entry>(payload));
    case Shape::read:
        return read_table(bridge, message.kind, size);
    case Shape::write_block:
        // The limit is on entries and not on bytes, hence the division; length_fits() has ruled
        // out a partial entry.
        if (size / kEntrySize[message.kind] > kMaxTableEntries) {
            return status(DRAV_STATUS_RESOURCES);
        }
        // Replaces the whole block where insert() would merge, so a write with no payload empties
        // it.
        bridge.blocks[message.kind].assign(payload, payload + size);
        return {};
    case Shape::fdb_delete:
        if (size == kFdbPortPayload) {
            remember(bridge, {static_cast<int32_t>(word_at(payload)), std::nullopt});
        } else {
            const auto named = record_at<FdbNamePayload>(payload);
            std::string name = field_text(named.name, kNameField);
            // A name needs its terminator inside the field, so it has 15 characters at most, and
            // name_len has to agree: "eth0" passes with 4 and fails with 5. A field of 16 non-zero
            // bytes gives a size of 16 and is refused.
            if (name.size() >= kNameField || named.name_len != name.size() || !printable(name)) {
                return status(DRAV_STATUS_INVALID_PARAMETER);
            }
            remember(bridge, {std::nullopt, std::move(name)});
        }
        return {};
    case Shape::payload: {
        // The caller's length is the payload capacity; the exchange rounds
        // what it sends up to a multiple of 4.
        const size_t kept = std::min<size_t>(size, header.payload_capacity);
        // Keeps one payload for each type, the latest. A capacity of 5 sent in 8 bytes keeps 5; a
        // capacity larger than what came is cut to what came, so the copy stays within the frame.
        bridge.snooping[header.nlmsg_type] = Bytes(payload, payload + kept);
        return {};
    }
    }
    return status(DRAV_STATUS_FAILURE);
}

// ---- byte order --------------------------------------------------------------

template <typename Word>
void swap_at(uint8_t *bytes) {
    // Reverses in place, byte by byte, so alignment does not matter, and doing it twice restores
    // the value. Word only gives the width; its sign has no effect.
    uint8_t *end = bytes + sizeof(Word);
    std::reverse(bytes, end);
}

// The bridge name is a byte string and stays as it is. Any number added to the header has to be
// added here as well, or it arrives reversed from senders of the other order.
void swap_header(uint8_t *frame) {
    swap_at<uint32_t>(frame + offsetof(bridge_msg_header, nlmsg_len));
    swap_at<uint16_t>(frame + offsetof(bridge_msg_header, nlmsg_type));
    swap_at<uint16_t>(frame + offsetof(bridge_msg_header, nlmsg_flags));
    swap_at<uint32_t>(frame + offsetof(bridge_msg_header, nlmsg_seq));
    swap_at<uint32_t>(frame + offsetof(bridge_msg_header, nlmsg_pid));
    for (const size_t at :
         {offsetof(bridge_msg_header, payload_capacity), offsetof(bridge_msg_header, reserved),
          offsetof(bridge_msg_header, status), offsetof(bridge_msg_header, bytes_returned),
          offsetof(bridge_msg_header, bytes_required)}) {
        swap_at<uint32_t>(frame + at);
    }
}

// Addresses, flags and reserved bytes are single bytes and need no swap. A new field wider than a
// byte must be listed here; the same routine serves requests and the entries of a read's reply.
void swap_ha(uint8_t *e) {
    swap_at<int16_t>(e + offsetof(ha_entry, value_a));
    swap_at<uint16_t>(e + offsetof(ha_entry, value_b));
    swap_at<uint16_t>(e + offsetof(ha_entry, value_c));
    swap_at<int16_t>(e + offsetof(ha_entry, value_d));
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        const size_t slot = offsetof(ha_entry, if_slots) + i * sizeof(ha_if_slot);
        swap_at<uint32_t>(e + slot + offsetof(ha_if_slot, if_index));
        swap_at<uint32_t>(e + slot + offsetof(ha_if_slot, if_value));
    }
    swap_at<int32_t>(e + offsetof(ha_entry, value_e));
}

// Both addresses are byte strings, so just the three numbers change.
void swap_hd(uint8_t *e) {
    swap_at<uint32_t>(e + offsetof(hd_entry, if_index_1));
    swap_at<uint32_t>(e + offsetof(hd_entry, if_index_2));
    swap_at<int32_t>(e + offsetof(hd_entry, entry_value));
}

// Up to three bytes at the end that make no full word are left alone: of 10 bytes, those at 0 to 3
// and 4 to 7 are swapped and the last two stay.
void swap_words(uint8_t *bytes, size_t size) {
    for (size_t at = 0; at + sizeof(uint32_t) <= size; at += sizeof(uint32_t)) {
        swap_at<uint32_t>(bytes + at);
    }
}

// Swaps the numbers of a payload of `message` that the model reads; the
// bytes that it keeps as they came (the path-switch record, snooping
// payloads, the opaque kinds, a read's room) stay.
void swap_payload(const Message &message, uint16_t type, uint8_t *payload, size_t size) {
    // Runs before answer() checks the payload length, so each case has to cope with any size
    // itself. A payload of the wrong size is swapped in part or not at all, and then refused.
    switch (message.shape) {
    case Shape::word:
        if (type != DRAV_MSG_PATH_SWITCH) {
            swap_words(payload, size);
        }
        return;
    case Shape::couple:
        if (size == sizeof(CouplePayload)) {
            swap_at<int32_t>(payload + offsetof(CouplePayload, value));
        }
        return;
    case Shape::if_setting:
        swap_words(payload, size);
        return;
    case Shape::ha_entry:
    case Shape::ha_entries:
        for (size_t at = 0; at + sizeof(ha_entry) <= size; at += sizeof(ha_entry)) {
            swap_ha(payload + at);
        }
        return;
    case Shape::hd_entry:
    case Shape::hd_entries:
        for (size_t at = 0; at + sizeof(hd_entry) <= size; at += sizeof(hd_entry)) {
            swap_hd(payload + at);
        }
        return;
    case Shape::fdb_delete:
        // Both forms begin with a number, the port or the length of the name, so the first word is
        // all there is to swap. A payload of under four bytes must not get here.
        if (size == kFdbPortPayload || size == sizeof(FdbNamePayload)) {
            swap_at<uint32_t>(payload);
        }
        return;
    case Shape::header_only:
    case Shape::read:
    case Shape::write_block:
    case Shape::payload:
        return;
    }
}

// Swaps the entries that a successful read wrote over the start of its
// reply's payload (the rest is the request's, as it came).
void swap_read_entries(uint32_t kind, uint8_t *payload, size_t size) {
    // Entries of the opaque kinds fall through untouched: their layout is not known here, so they
    // go back in the byte order in which they were written.
    if (kind == DRAV_TABLE_HA || kind == DRAV_TABLE_HA_SECONDARY) {
        for (size_t at = 0; at + sizeof(ha_entry) <= size; at += sizeof(ha_entry)) {
            swap_ha(payload + at);
        }
    } else if (kind == DRAV_TABLE_HD) {
        for (size_t at = 0; at + sizeof(hd_entry) <= size; at += sizeof(hd_entry)) {
            swap_hd(payload + at);
        }
    }
}

// A frame of the other order in the host's: header and payload (the frame
// is at least a header long).
Bytes swapped_frame(int protocol, const uint8_t *frame, size_t length) {
    // A copy, so the caller's frame stays as it came.
    Bytes copy(frame, frame + length);
    swap_header(copy.data());
    // Read after the header is swapped: before that, the type would have its bytes the wrong way
    // round and find no message, or another one.
    uint16_t type;
    memcpy(&type, copy.data() + offsetof(bridge_msg_header, nlmsg_type), sizeof type);
    // For an unknown type just the header is turned. That is enough for answer() to refuse it with
    // a readable status.
    if (const Message *message = find_message(protocol, type)) {
        swap_payload(*message, type, copy.data() + kHeader, length - kHeader);
    }
    return copy;
}

// A reply of the host's order, to a request of the other one, in the
// request's order.
void swap_reply(int protocol, Bytes &reply) {
    // Type, status and byte count are taken while the header is still in the host's order.
    bridge_msg_header header;
    memcpy(&header, reply.data(), sizeof header);
    const Message *message = find_message(protocol, header.nlmsg_type);
    if (message != nullptr && header.status == DRAV_STATUS_SUCCESS && reply.size() > kHeader) {
        const size_t size = reply.size() - kHeader;
        // A read's payload was not swapped on the way in, so what lies behind the entries must not
        // be swapped now. bytes_returned marks where the entries end.
        if (message->shape == Shape::read) {
            swap_read_entries(message->kind, reply.data() + kHeader,
                              std::min<size_t>(header.bytes_returned, size));
        } else {
            // Undoes the swap made by swapped_frame(), so the payload echoed to the sender is the
            // one it sent, byte for byte.
            swap_payload(*message, header.nlmsg_type, reply.data() + kHeader, size);
        }
    }
    // Has to come last, as the steps above need the header in the host's order.
    swap_header(reply.data());
}

// ---- JSON ------------------------------------------------------------------

using nlohmann::json;

// Errors in a state's content pass through here and share one form, such as "state:
// bridges.br0.mode: expected an integer". The exception type matters: with_unknown_keys_first()
// catches exactly this one.
[[noreturn]] void bad(const std::string &where, const std::string &what) {
    throw std::runtime_error("state: " + where + ": " + what);
}

// Two lower-case digits for each byte, high half first: 0x0A gives "0a". unhex() reads it back.
std::string hex(const uint8_t *bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Gives -1 for anything but a hex digit, which callers test before they combine two halves.
int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Bytes unhex(const json &value, const std::string &where) {
    if (!value.is_string()) {
        bad(where, "expected a string of hex digits");
    }
    const std::string &text = value.get_ref<const std::string &>();
    if (text.size() % 2 != 0) {
        bad(where, "odd number of hex digits");
    }
    // The length is even by now, so each byte has its two digits and the reads below stay inside
    // the text.
    Bytes bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            bad(where, "not a hex digit");
        }
        // "1f" gives 1 * 16 + 15 = 31.
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string mac_text(const uint8_t *addr) {
    // Six pairs and five colons make 17 characters, and one more holds the terminator.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
             addr[4], addr[5]);
    return text;
}

void mac_from(const json &value, uint8_t *addr, const std::string &where,
              const char *key = nullptr) {
    // A value that is no string becomes an empty text, fails the length test and so gets the same
    // error as a malformed address.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    bool ok = text.size() == 17;
    // The length was tested first, so the highest index read, 3 * 5 + 1 = 16, is the last
    // character. The loop ends at the first pair that is wrong.
    for (size_t i = 0; ok && i < 6; ++i) {
        const int high = nibble(text[3 * i]);
        const int low = nibble(text[3 * i + 1]);
        ok = high >= 0 && low >= 0 && (i == 5 || text[3 * i + 2] == ':');
        // Also runs for a pair that just failed, so `addr` may hold nonsense by the time of the
        // throw. Callers write into a record that the exception discards.
        addr[i] = static_cast<uint8_t>(high * 16 + low);
    }
    if (!ok) {
        bad(key == nullptr ? where : where + "." + key, "expected an address as aa:bb:cc:dd:ee:ff");
    }
}

// The path of a value is made only for its error: a full table has a
// million values that are fine.
int64_t number(const json &value, int64_t low, int64_t high, const std::string &where,
               const char *key = nullptr) {
    const auto path = [&] { return key == nullptr ? where : where + "." + key; };
    if (!value.is_number_integer()) {
        bad(path(), "expected an integer");
    }
    // Numbers held as unsigned are compared as unsigned: 18446744073709551615 read as int64_t
    // would be -1 and slip through. That branch does not look at `low`, so a range must not start
    // above 0.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > static_cast<uint64_t>(high)
                                   : (value.get<int64_t>() < low || value.get<int64_t>() > high)) {
        bad(path(), "out of range " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value.get<int64_t>();
}

// Kept as 64-bit pairs so that one number() can check both signed and unsigned fields, UINT32_MAX
// included.
constexpr int64_t kI16[] = {INT16_MIN, INT16_MAX};
constexpr int64_t kU16[] = {0, UINT16_MAX};
constexpr int64_t kI32[] = {INT32_MIN, INT32_MAX};
constexpr int64_t kU32[] = {0, UINT32_MAX};
constexpr int64_t kU8[] = {0, UINT8_MAX};

// The range has to lie within T, since the cast at the end would silently cut off anything larger.
template <typename T>
T field(const json &object, const char *key, const int64_t (&range)[2], const std::string &where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        bad(where, std::string("missing \"") + key + "\"");
    }
    return static_cast<T>(number(*found, range[0], range[1], where, key));
}

// Hands the same value back, so a check can stand inside the expression that uses it.
const json &object_at(const json &value, const std::string &where) {
    if (!value.is_object()) {
        bad(where, "expected an object");
    }
    return value;
}

// Refuses any key of `object` that is not among `known`, by its path: a
// misspelled key would otherwise vanish without a word.
template <typename Keys>
void only_keys(const json &object, const Keys &known, const std::string &where) {
    for (const auto &item : object.items()) {
        // A linear search for each key. That is fine for small objects; entries of the large
        // tables come here only when known_keys() or a failure sends them.
        if (std::find(std::begin(known), std::end(known), item.key()) == std::end(known)) {
            bad(where.empty() ? item.key() : where + "." + item.key(), "unknown key");
        }
    }
}

// A braced list cannot be deduced as a template argument, so this overload gives it a type. The
// explicit argument in the call picks the template and not this function again.
void only_keys(const json &object, std::initializer_list<std::string_view> known,
               const std::string &where) {
    only_keys<std::initializer_list<std::string_view>>(object, known, where);
}

const json &array_at(const json &value, const std::string &where) {
    if (!value.is_array()) {
        bad(where, "expected an array");
    }
    return value;
}

// Reserved bytes show only where they are not zero.
template <size_t N>
void put_reserved(json &out, const char *key, const uint8_t (&bytes)[N]) {
    // get_reserved() takes a missing key as zeros, so leaving them out loses nothing.
    if (!all_zero(bytes, N)) {
        out[key] = hex(bytes, N);
    }
}

template <size_t N>
bool get_reserved(const json &in, const char *key, uint8_t (&bytes)[N], const std::string &where) {
    // Tells whether the key was there, which ha_from_json() adds to its count of known keys. When
    // it is missing, the bytes are not touched, so the caller must have zeroed them.
    const auto found = in.find(key);
    if (found == in.end()) {
        return false;
    }
    const Bytes value = unhex(*found, where + "." + key);
    if (value.size() != N) {
        bad(where + "." + key, "expected " + std::to_string(N) + " bytes");
    }
    memcpy(bytes, value.data(), N);
    return true;
}

// write_ha() prints the same entry by hand: a field added here has to be added there, in kHaKeys
// and in ha_from_json() too.
json ha_to_json(const ha_entry &e) {
    json out = {{"value_a", e.value_a},         {"addr_1", mac_text(e.addr_1)},
                {"addr_2", mac_text(e.addr_2)}, {"addr_3", mac_text(e.addr_3)},
                {"value_b", e.value_b},         {"value_c", e.value_c},
                {"value_d", e.value_d},         {"if_slots", json::array()},
                {"value_e", e.value_e},         {"entry_flags", e.entry_flags}};
    for (const ha_if_slot &slot : e.if_slots) {
        out["if_slots"].push_back({{"if_index", slot.if_index}, {"if_value", slot.if_value}});
    }
    put_reserved(out, "reserved_26", e.reserved_26);
    put_reserved(out, "reserved_52", e.reserved_52);
    put_reserved(out, "reserved_89", e.reserved_89);
    return out;
}

// The keys that an object may have are checked by count on the way, so that
// a table of a million fields costs no search for each; an object with a key
// beyond them (or a failure) is searched for the unknown key, which is then
// named rather than what it left missing.
template <typename Keys>
void known_keys(const json &object, size_t found, const Keys &known, const std::string &where) {
    // An entry with its 10 required keys and one reserved key has found = 11. A size of 12 means
    // that one key is unknown, and only then are the keys searched for it.
    if (object.size() != found) {
        only_keys(object, known, where);
    }
}

template <typename Keys, typename Convert>
auto with_unknown_keys_first(const json &object, const Keys &known, const std::string &where,
                             Convert convert) {
    // With "value_aa" in place of "value_a", the conversion fails on the missing "value_a"; the
    // search in the handler then reports the misspelled key, which is the real mistake.
    try {
        return convert();
    } catch (const std::runtime_error &) {
        only_keys(object, known, where);
        // Reached when all keys are known, so the first error was the right one and goes on
        // unchanged.
        throw;
    }
}

const json &member(const json &object, const char *key, const std::string &where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        bad(where, std::string("missing \"") + key + "\"");
    }
    return *found;
}

using namespace std::string_view_literals;
// The first ten must be given; the three reserved ones may be left out and then count as zeros.
constexpr std::array kHaKeys = {"value_a"sv,    "addr_1"sv,      "addr_2"sv,      "addr_3"sv,
                                "value_b"sv,    "value_c"sv,     "value_d"sv,     "if_slots"sv,
                                "value_e"sv,    "entry_flags"sv, "reserved_26"sv, "reserved_52"sv,
                                "reserved_89"sv};
// Goes with the list above: a new required key raises it by one. If it is wrong, an unknown key
// can pass or a good entry be searched for nothing.
constexpr size_t kHaRequiredKeys = 10;
constexpr std::array kSlotKeys = {"if_index"sv, "if_value"sv};
constexpr std::array kHdKeys = {"mac_addr"sv, "id"sv, "if_index_1"sv, "if_index_2"sv,
                                "entry_value"sv};

ha_entry ha_from_json(const json &in, const std::string &where) {
    // Has to stand before the conversion, whose error path walks the keys of an object.
    object_at(in, where);
    return with_unknown_keys_first(in, kHaKeys, where, [&] {
        // Zeroed, so that reserved bytes not given in the state are zero.
        ha_entry e{};
        e.value_a = field<int16_t>(in, "value_a", kI16, where);
        // The arrays turn into pointers inside the pairs, so each address is written straight into
        // `e` although the pairs are copied.
        for (auto [key, addr] :
             {std::pair{"addr_1", e.addr_1}, {"addr_2", e.addr_2}, {"addr_3", e.addr_3}}) {
            mac_from(member(in, key, where), addr, where, key);
        }
        e.value_b = field<uint16_t>(in, "value_b", kU16, where);
        e.value_c = field<uint16_t>(in, "value_c", kU16, where);
        e.value_d = field<int16_t>(in, "value_d", kI16, where);
        e.value_e = field<int32_t>(in, "value_e", kI32, where);
        e.entry_flags = field<uint8_t>(in, "entry_flags", kU8, where);
        const json &slots = member(in, "if_slots", where);
        if (!slots.is_array()) {
            bad(where + ".if_slots", "expected an array");
        }
        // The record has a fixed number of slots, so unused ones must be spelled out as well.
        if (slots.size() != DRAV_HA_IF_SLOTS) {
            bad(where + ".if_slots", "expected 3 slots");
        }
        for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
            const json &slot = slots[i];
            const auto at = [&] { return where + ".if_slots[" + std::to_string(i) + "]"; };
            // One cheap test lets the usual slot through. The path is put together and the kind
            // and keys are looked at by name only for a slot that fails it.
            if (!slot.is_object() || slot.size() != kSlotKeys.size() ||
                !slot.contains("if_index") || !slot.contains("if_value")) {
                object_at(slot, at());
                only_keys(slot, kSlotKeys, at());
            }
            // Read at once where both are plainly in range; checked field by
            // field, with their paths, otherwise.
            const json &index = slot.at("if_index");
            const json &value = slot.at("if_value");
            // A number that was put into the JSON from a signed int is not held as unsigned even
            // when it is positive. It takes the other branch and loads just the same.
            if (index.is_number_unsigned() && value.is_number_unsigned() &&
                index.get<uint64_t>() <= UINT32_MAX && value.get<uint64_t>() <= UINT32_MAX) {
                e.if_slots[i].if_index = static_cast<uint32_t>(index.get<uint64_t>());
                e.if_slots[i].if_value = static_cast<uint32_t>(value.get<uint64_t>());
            } else {
                e.if_slots[i].if_index = field<uint32_t>(slot, "if_index", kU32, at());
                e.if_slots[i].if_value = field<uint32_t>(slot, "if_value", kU32, at());
            }
        }
        // Each reserved key that is present adds 1 through the returned bool, so the total is the
        // number of keys that the entry may have.
        size_t found = kHaRequiredKeys;
        found += get_reserved(in, "reserved_26", e.reserved_26, where);
        found += get_reserved(in, "reserved_52", e.reserved_52, where);
        found += get_reserved(in, "reserved_89", e.reserved_89, where);
        known_keys(in, found, kHaKeys, where);
        return e;
    });
}

json hd_to_json(const hd_entry &e) {
    return {{"mac_addr", mac_text(e.mac_addr)},
            {"id", mac_text(e.id)},
            {"if_index_1", e.if_index_1},
            {"if_index_2", e.if_index_2},
            {"entry_value", e.entry_value}};
}

hd_entry hd_from_json(const json &in, const std::string &where) {
    object_at(in, where);
    return with_unknown_keys_first(in, kHdKeys, where, [&] {
        hd_entry e{};
        for (auto [key, addr] : {std::pair{"mac_addr", e.mac_addr}, {"id", e.id}}) {
            mac_from(member(in, key, where), addr, where, key);
        }
        e.if_index_1 = field<uint32_t>(in, "if_index_1", kU32, where);
        e.if_index_2 = field<uint32_t>(in, "if_index_2", kU32, where);
        e.entry_value = field<int32_t>(in, "entry_value", kI32, where);
        // All five keys are required and have been read by now, so a size other than five can only
        // mean an unknown key.
        known_keys(in, kHdKeys.size(), kHdKeys, where);
        return e;
    });
}

// The optional values of a bridge, with the state's names for them.
struct OptionalWord {
    const char *key;
    // Lets the dump and the load run over the same rows instead of naming each member twice.
    std::optional<int32_t> BridgeState::*member;
};
// One row here is enough to have a value dumped, its key accepted and its number loaded.
constexpr OptionalWord kOptionalWords[] = {{"tcp_sp", &BridgeState::tcp_sp},
                                           {"follow_re", &BridgeState::follow_re},
                                           {"flood_limit", &BridgeState::flood_limit},
                                           {"ha_aging", &BridgeState::ha_aging},
                                           {"fdb_hold_time", &BridgeState::fdb_hold_time}};

uint16_t type_key(const std::string &key, const std::string &where) {
    size_t used = 0;
    unsigned long value = 0;
    // std::stoul throws both for text with no number and for one too large; setting `used` to 0
    // leads both to the message below, which names the key.
    try {
        value = std::stoul(key, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    // std::stoul alone would take " 257", "+257" and "257x". The test of the first character stops
    // the first two, the count of used characters the third.
    if (key.empty() || used != key.size() || value > UINT16_MAX ||
        !isdigit(static_cast<unsigned char>(key[0]))) {
        bad(where, "\"" + key + "\" is not a message type");
    }
    return static_cast<uint16_t>(value);
}

// Everything of a bridge but its tables.
json bridge_head_to_json(const BridgeState &b) {
    // The mode is put in whether it was set or not. ArrayWriter relies on that, since it starts
    // with a comma.
    json out = {{"mode", b.mode}};
    for (const OptionalWord &word : kOptionalWords) {
        // Values that were never set are left out, so a dump tells "not set" from 0.
        if ((b.*word.member).has_value()) {
            out[word.key] = *(b.*word.member);
        }
    }
    if (b.couple) {
        out["couple"] = {
            {"name_1", b.couple->name_1}, {"name_2", b.couple->name_2}, {"value", b.couple->value}};
    }
    if (b.path_switch) {
        out["path_switch"] = hex(b.path_switch->data(), b.path_switch->size());
    }
    if (!b.path_switch_advanced.empty()) {
        json &advanced = out["path_switch_advanced"] = json::object();
        for (const auto &[type, value] : b.path_switch_advanced) {
            advanced[std::to_string(type)] = value;
        }
    }
    if (!b.snooping.empty()) {
        json &snooping = out["snooping"] = json::object();
        for (const auto &[type, payload] : b.snooping) {
            snooping[std::to_string(type)] = hex(payload.data(), payload.size());
        }
    }
    if (!b.interfaces.empty()) {
        json &interfaces = out["interfaces"] = json::object();
        for (const auto &[index, settings] : b.interfaces) {
            // An interface is listed even when none of its values is set, and loading brings it
            // back as such.
            json &one = interfaces[std::to_string(index)] = json::object();
            for (size_t i = 0; i < settings.values.size(); ++i) {
                if (settings.values[i]) {
                    one[kIfFields[i].name] = *settings.values[i];
                }
            }
        }
    }
    if (!b.fdb_deletes.empty()) {
        json &deletes = out["fdb_deletes"] = json::array();
        for (const FdbDelete &deletion : b.fdb_deletes) {
            // A record has either a port or a name: both callers of remember() fill in exactly
            // one.
            deletes.push_back(deletion.port ? json{{"port", *deletion.port}}
                                            : json{{"name", deletion.name.value_or("")}});
        }
    }
    return out;
}

json bridge_to_json(const BridgeState &b) {
    json out = bridge_head_to_json(b);
    // The two keyed tables appear even when empty, unlike the opaque blocks further down.
    out["ha"] = json::array();
    b.ha.for_each([&out](const ha_entry &e) { out["ha"].push_back(ha_to_json(e)); });
    out["hd"] = json::array();
    b.hd.for_each([&out](const hd_entry &e) { out["hd"].push_back(hd_to_json(e)); });
    for (const BlockKind &block : kBlockKinds) {
        const Bytes &bytes = b.blocks[block.kind];
        if (bytes.empty()) {
            continue;
        }
        json &entries = out[block.name] = json::array();
        const size_t size = kEntrySize[block.kind];
        // One string of hex for each entry, cut from the flat bytes. Both ways into a block accept
        // whole entries only, so the loop leaves nothing behind.
        for (size_t at = 0; at + size <= bytes.size(); at += size) {
            entries.push_back(hex(bytes.data() + at, size));
        }
    }
    return out;
}

// `most` differs by use: 16 for a couple's names, which may fill their field, and 15 for a deleted
// name, which needs a terminator. Requests are held to the same limits.
std::string name_from(const json &value, size_t most, const std::string &where) {
    if (!value.is_string()) {
        bad(where, "expected a string");
    }
    std::string text = value.get<std::string>();
    if (text.size() > most || !printable(text)) {
        bad(where, "expected at most " + std::to_string(most) + " printable characters");
    }
    return text;
}

// Entries that a streaming parse made as it went, in the order they came.
struct TakenEntries {
    std::vector<ha_entry> ha;
    std::vector<hd_entry> hd;
};

BridgeState bridge_from_json(const json &in, const std::string &where, const TakenEntries *taken) {
    object_at(in, where);
    // Unknown keys are looked for before any value is read, so a misspelled key is reported ahead
    // of other mistakes in this bridge.
    for (const auto &item : in.items()) {
        const std::string &key = item.key();
        const bool known = key == "mode" || key == "couple" || key == "path_switch" ||
                           key == "path_switch_advanced" || key == "snooping" ||
                           key == "interfaces" || key == "fdb_deletes" || key == "ha" ||
                           key == "hd" ||
                           std::any_of(std::begin(kOptionalWords), std::end(kOptionalWords),
                                       [&](const OptionalWord &w) { return key == w.key; }) ||
                           std::any_of(std::begin(kBlockKinds), std::end(kBlockKinds),
                                       [&](const BlockKind &k) { return key == k.name; });
        if (!known) {
            bad(where + "." + key, "unknown key");
        }
    }
    BridgeState b;
    // Every key is optional: what is missing keeps the value of a freshly attached bridge.
    if (in.contains("mode")) {
        b.mode = static_cast<uint32_t>(number(in.at("mode"), 0, 1, where + ".mode"));
    }
    for (const OptionalWord &word : kOptionalWords) {
        if (in.contains(word.key)) {
            b.*word.member = field<int32_t>(in, word.key, kI32, where);
        }
    }
    if (in.contains("couple")) {
        const std::string at = where + ".couple";
        const json &couple = object_at(in.at("couple"), at);
        only_keys(couple, {"name_1", "name_2", "value"}, at);
        if (!couple.contains("name_1") || !couple.contains("name_2")) {
            bad(at, "missing a name");
        }
        b.couple = Couple{name_from(couple.at("name_1"), kNameField, at + ".name_1"),
                          name_from(couple.at("name_2"), kNameField, at + ".name_2"),
                          field<int32_t>(couple, "value", kI32, at)};
    }
    if (in.contains("path_switch")) {
        const Bytes record = unhex(in.at("path_switch"), where + ".path_switch");
        if (record.size() != 4) {
            bad(where + ".path_switch", "expected 4 bytes");
        }
        b.path_switch.emplace();
        std::copy(record.begin(), record.end(), b.path_switch->begin());
    }
    if (in.contains("path_switch_advanced")) {
        const std::string at = where + ".path_switch_advanced";
        for (const auto &[key, value] : object_at(in.at("path_switch_advanced"), at).items()) {
            // The key is the message type in decimal, as std::to_string() wrote it in the dump.
            const uint16_t type = type_key(key, at);
            if (type < DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST ||
                type > DRAV_MSG_PATH_SWITCH_ADVANCED_LAST) {
                bad(at, "\"" + key + "\" is not an advanced path-switch type");
            }
            b.path_switch_advanced[type] =
                static_cast<int32_t>(number(value, kI32[0], kI32[1], at + "." + key));
        }
    }
    if (in.contains("snooping")) {
        const std::string at = where + ".snooping";
        for (const auto &[key, value] : object_at(in.at("snooping"), at).items()) {
            const uint16_t type = type_key(key, at);
            // These types are looked up in the P27 messages alone, and only those whose payload
            // apply() stores as it comes are accepted.
            const Message *message = find_message(P27, type);
            if (message == nullptr || message->shape != Shape::payload) {
                bad(at, "\"" + key + "\" is not a snooping type");
            }
            b.snooping[type] = unhex(value, at + "." + key);
        }
    }
    if (in.contains("interfaces")) {
        const std::string at = where + ".interfaces";
        for (const auto &[key, value] : object_at(in.at("interfaces"), at).items()) {
            const std::string one = at + "." + key;
            char *end = nullptr;
            const unsigned long index = strtoul(key.c_str(), &end, 10);
            // strtoul() skips blanks and takes a sign, so the first character must be a digit:
            // "-1" is refused here. `end` must have reached the end of the key, which stops "7x".
            if (key.empty() || *end != '\0' || index == 0 || index > UINT32_MAX ||
                !isdigit(static_cast<unsigned char>(key[0]))) {
                bad(at, "\"" + key + "\" is not an interface index");
            }
            // Entered before its values are read, so an empty object still makes an interface.
            InterfaceSettings &settings = b.interfaces[static_cast<uint32_t>(index)];
            object_at(value, one);
            for (const auto &item : value.items()) {
                if (std::none_of(std::begin(kIfFields), std::end(kIfFields),
                                 [&](const IfField &f) { return item.key() == f.name; })) {
                    bad(one + "." + item.key(), "unknown key");
                }
            }
            // Values that are not given stay unset. Both branches below widen to 64 bits, as
            // apply() does for a request.
            for (size_t i = 0; i < settings.values.size(); ++i) {
                if (value.contains(kIfFields[i].name)) {
                    settings.values[i] =
                        kIfFields[i].is_signed
                            ? field<int32_t>(value, kIfFields[i].name, kI32, one)
                            : int64_t{field<uint32_t>(value, kIfFields[i].name, kU32, one)};
                }
            }
        }
    }
    if (in.contains("fdb_deletes")) {
        const std::string at = where + ".fdb_deletes";
        const json &deletions = array_at(in.at("fdb_deletes"), at);
        for (size_t i = 0; i < deletions.size(); ++i) {
            const json &deletion = deletions[i];
            const std::string one = at + "[" + std::to_string(i) + "]";
            object_at(deletion, one);
            only_keys(deletion, {"port", "name"}, one);
            if (deletion.contains("port") && deletion.contains("name")) {
                bad(one, "a port or a name, not both");
            } else if (deletion.contains("port")) {
                // If the state lists more than kMaxFdbDeletes, the earliest are dropped, just as
                // with requests.
                remember(b, {field<int32_t>(deletion, "port", kI32, one), std::nullopt});
            } else if (deletion.contains("name")) {
                remember(b, {std::nullopt,
                             name_from(deletion.at("name"), kNameField - 1, one + ".name")});
            } else {
                bad(one, "expected a port or a name");
            }
        }
    }
    // The tables' entries: those of the object, or, where a streaming parse
    // took them out as it went (load_text), those that it made of them.
    const auto table_from = [&](const char *key, auto &table, auto convert, const auto *made,
                                const char *same) {
        using Entry = typename std::remove_cv_t<std::remove_pointer_t<decltype(made)>>::value_type;
        // The entry type is taken from `made`, which is why the calls below pass a typed null
        // pointer where nothing was taken.
        std::vector<Entry> entries;
        const std::string at = where + "." + key;
        if (in.contains(key)) {
            const json &list = array_at(in.at(key), at);
            // Tested ahead of the conversion, so a list that is too long is refused before its
            // entries are built.
            if (list.size() > kMaxTableEntries) {
                bad(at, "more than " + std::to_string(kMaxTableEntries) + " entries");
            }
            for (size_t i = 0; i < list.size(); ++i) {
                entries.push_back(convert(list[i], at + "[" + std::to_string(i) + "]"));
            }
        }
        if (made != nullptr) {
            entries.insert(entries.end(), made->begin(), made->end());
        }
        // Needed a second time, as entries taken during the parse were not in the list counted
        // above.
        if (entries.size() > kMaxTableEntries) {
            bad(at, "more than " + std::to_string(kMaxTableEntries) + " entries");
        }
        table.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            // A request may replace an entry by sending its key again, but a state that has a key
            // twice is refused, by the index of the second one.
            if (table.contains(entries[i])) {
                bad(at + "[" + std::to_string(i) + "]",
                    std::string("a second entry with the same ") + same);
            }
            table.put(entries[i]);
        }
    };
    table_from("ha", b.ha, ha_from_json,
               taken != nullptr ? &taken->ha : static_cast<const std::vector<ha_entry> *>(nullptr),
               "key");
    table_from("hd", b.hd, hd_from_json,
               taken != nullptr ? &taken->hd : static_cast<const std::vector<hd_entry> *>(nullptr),
               "mac_addr");
    for (const BlockKind &block : kBlockKinds) {
        if (!in.contains(block.name)) {
            continue;
        }
        const std::string at = where + "." + block.name;
        const json &entries = array_at(in.at(block.name), at);
        if (entries.size() > kMaxTableEntries) {
            bad(at, "more than " + std::to_string(kMaxTableEntries) + " entries");
        }
        Bytes &bytes = b.blocks[block.kind];
        for (size_t i = 0; i < entries.size(); ++i) {
            const Bytes entry = unhex(entries[i], at + "[" + std::to_string(i) + "]");
            // Keeps the flat block a whole number of entries, on which the dump relies when it
            // cuts the block up again.
            if (entry.size() != kEntrySize[block.kind]) {
                bad(at + "[" + std::to_string(i) + "]",
                    "expected " + std::to_string(kEntrySize[block.kind]) + " bytes");
            }
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
    }
    return b;
}

}  // namespace

// Returns string literals, so the pointers stay valid. ha_change() decides on a delete by this
// text: changing a word here changes what such a request does.
const char *ha_set_kind(const ha_entry &entry) {
    if ((entry.entry_flags & DRAV_HA_AGGR_BIT) != 0) {
        return "aggr";
    }
    return is_delete(entry) ? "delete" : "set";
}

// Takes any number, so a status straight from a frame can be passed.
const char *status_name(uint32_t code) {
    return code < DRAV_STATUS_COUNT ? kStatusNames[code] : "DRAV_STATUS_UNKNOWN";
}

// Gives a null pointer for a type that the protocol does not have, so callers must test before
// they print.
const char *message_name(int protocol, uint16_t type) {
    const Message *message = find_message(protocol, type);
    return message == nullptr ? nullptr : message->name;
}

// Works on a frame of either byte order, as the name is a byte string. A frame shorter than a
// header gives an empty text.
std::string bridge_name_of(const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return {};
    }
    return field_text(
        reinterpret_cast<const char *>(frame) + offsetof(bridge_msg_header, bridge_name),
        DRAV_BRIDGE_NAME_SIZE);
}

// Used for an attach and for the names in a state, so neither can bring in what the other refuses.
// The length test leaves room for a terminator in the header's field; Linux does not take '/', ':'
// or blanks in interface names either.
bool valid_interface_name(const std::string &name) {
    return !name.empty() && name.size() < DRAV_BRIDGE_NAME_SIZE && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return c > 0x20 && c < 0x7F && c != '/' && c != ':'; });
}

// 16 bits of value_a above the 48 of the address fill the 64 exactly, so equal keys mean equal
// fields. value_a 1 with 02:00:00:00:00:05 gives 0x0001020000000005, and value_a -1 puts 0xFFFF on
// top.
uint64_t ha_key(const ha_entry &entry) {
    uint64_t key = static_cast<uint16_t>(entry.value_a);
    for (const uint8_t byte : entry.addr_2) {
        key = key << 8 | byte;
    }
    return key;
}

// The address alone, in the low 48 bits. The id plays no part, so several entries may share one.
uint64_t hd_key(const hd_entry &entry) {
    uint64_t key = 0;
    for (const uint8_t byte : entry.mac_addr) {
        key = key << 8 | byte;
    }
    return key;
}

ByteOrder order_of(const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return ByteOrder::unknown;
    }
    // The first word of a frame is its length, and that is compared with the length that really
    // came. A frame of 64 bytes from the other order reads as 0x40000000 here, which reversed is
    // 64 again.
    const uint32_t declared = word_at(frame);
    if (declared == length) {
        return ByteOrder::host;
    }
    // A length that fits neither way says nothing about the order. answer() takes such a frame as
    // it stands and refuses it.
    return __builtin_bswap32(declared) == length ? ByteOrder::swapped : ByteOrder::unknown;
}

const char *order_name(ByteOrder order) {
    constexpr uint16_t probe = 1;
    const bool little = *reinterpret_cast<const uint8_t *>(&probe) == 1;
    // On a little-endian host a swapped frame is big-endian, on a big-endian host the reverse. An
    // unknown order is named like the host's own.
    return (order == ByteOrder::swapped) == little ? "big-endian" : "little-endian";
}

Bytes in_host_order(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr) {
        return {};
    }
    // Frames too short or with a length that does not fit are copied unchanged, so swapped_frame()
    // gets only frames with a full header.
    if (order_of(frame, length) != ByteOrder::swapped) {
        return Bytes(frame, frame + length);
    }
    return swapped_frame(protocol, frame, length);
}

std::optional<Bytes> Model::handle(int protocol, const uint8_t *frame, size_t length) noexcept {
    try {
        if (order_of(frame, length) == ByteOrder::swapped) {
            // Model::answer() and everything below it see host order only; the reply is turned
            // back before it leaves, so the sender gets its own order.
            const Bytes host = swapped_frame(protocol, frame, length);
            std::optional<Bytes> reply = answer(protocol, host.data(), host.size());
            if (reply) {
                swap_reply(protocol, *reply);
            }
            return reply;
        }
        return answer(protocol, frame, length);
    } catch (...) {
        // Only the heap can run out here; the request is then dropped, as a
        // module short of memory would.
        return std::nullopt;
    }
}

// Expects host order. The checks run from the outside in: header, declared length, message type,
// bridge, payload size. The first that fails sets the status, so a bad payload for an unknown
// bridge gives DRAV_STATUS_NOT_FOUND.
std::optional<Bytes> Model::answer(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return std::nullopt;
    }
    const auto header = record_at<bridge_msg_header>(frame);
    // The payload size below is worked out from `length`, so a header that claims something else
    // is refused before its payload is looked at.
    if (header.nlmsg_len != length) {
        return reply(frame, length, status(DRAV_STATUS_INVALID_PARAMETER));
    }
    const Message *message = find_message(protocol, header.nlmsg_type);
    if (message == nullptr) {
        return reply(frame, length, status(DRAV_STATUS_NOT_SUPPORTED));
    }
    // A copy, because the type is overwritten with the one in this header and the table's own row
    // must stay as it is.
    Message typed = *message;
    typed.type = header.nlmsg_type;
    const uint8_t *payload = frame + kHeader;
    const size_t size = length - kHeader;
    const std::string name = bridge_name_of(frame, length);

    // Stands ahead of the lookup because this is the one request whose bridge need not exist yet.
    if (typed.protocol == P25 && typed.type == DRAV_MSG_ATTACH) {
        if (!valid_interface_name(name)) {
            return reply(frame, length, status(DRAV_STATUS_NOT_FOUND));
        }
        if (!length_fits(typed, size)) {
            return reply(frame, length, status(DRAV_STATUS_INVALID_PARAMETER));
        }
        // Leaves a bridge that is already there untouched: a second attach succeeds and loses none
        // of its state.
        bridges_.try_emplace(name);
        return reply(frame, length, {});
    }
    const auto bridge = bridges_.find(name);
    if (bridge == bridges_.end()) {
        return reply(frame, length, status(DRAV_STATUS_NOT_FOUND));
    }
    if (!length_fits(typed, size)) {
        return reply(frame, length, status(DRAV_STATUS_INVALID_PARAMETER));
    }
    if (typed.protocol == P25 && typed.type == DRAV_MSG_DETACH) {
        // Takes the bridge's tables and settings with it. `bridge` is dead afterwards; the reply
        // is made from the request alone.
        bridges_.erase(bridge);
        return reply(frame, length, {});
    }
    return reply(frame, length, apply(bridge->second, typed, header, payload, size));
}

namespace {

// One line and no escapes for non-ASCII text. Bytes that are not valid UTF-8 are replaced, where
// the default handler would throw in the middle of a dump.
std::string text_of(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One array of the state, an element a line: each element is made and
// written on its own, so that a full table never stands as JSON in memory.
class ArrayWriter {
public:
    // Begins with a comma, so the bridge's object must already have a member; write_json() has
    // written at least the mode by then.
    ArrayWriter(FILE *out, const char *key) : out_(out) {
        fprintf(out_, ",\n      \"%s\": [", key);
    }
    void element(const json &value) {
        next();
        fputs(text_of(value).c_str(), out_);
    }
    // Starts the next element, which the caller then writes.
    void next() {
        fputs(first_ ? "\n        " : ",\n        ", out_);
        first_ = false;
    }
    // Closes the array, so the end of the scope decides where the bracket goes. Two writers alive
    // at once on one stream would mix their arrays.
    ~ArrayWriter() {
        fputs(first_ ? "]" : "\n      ]", out_);
    }

private:
    // Borrowed: the caller opens and closes it.
    FILE *out_;
    bool first_ = true;
};

}  // namespace

// An entry as ha_to_json() gives it, written without building it first.
void write_ha(FILE *out, const ha_entry &e) {
    // The temporary strings live until the call is over, so passing their c_str() is in order. Key
    // names must match those that ha_from_json() reads.
    fprintf(out,
            "{\"value_a\": %d, \"addr_1\": \"%s\", \"addr_2\": \"%s\", \"addr_3\": \"%s\", "
            "\"value_b\": %u, \"value_c\": %u, \"value_d\": %d, \"if_slots\": [",
            e.value_a, mac_text(e.addr_1).c_str(), mac_text(e.addr_2).c_str(),
            mac_text(e.addr_3).c_str(), e.value_b, e.value_c, e.value_d);
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        fprintf(out, "%s{\"if_index\": %u, \"if_value\": %u}", i == 0 ? "" : ", ",
                e.if_slots[i].if_index, e.if_slots[i].if_value);
    }
    fprintf(out, "], \"value_e\": %d, \"entry_flags\": %u", e.value_e, e.entry_flags);
    // Follows the rule of put_reserved(): a run of zeros is left out and each key written brings
    // its own comma.
    const auto reserved = [out](const char *key, const uint8_t *bytes, size_t size) {
        if (!all_zero(bytes, size)) {
            fprintf(out, ", \"%s\": \"%s\"", key, hex(bytes, size).c_str());
        }
    };
    reserved("reserved_26", e.reserved_26, sizeof e.reserved_26);
    reserved("reserved_52", e.reserved_52, sizeof e.reserved_52);
    reserved("reserved_89", e.reserved_89, sizeof e.reserved_89);
    fputs("}", out);
}

// Must keep the keys of hd_to_json(), all five of which hd_from_json() requires.
void write_hd(FILE *out, const hd_entry &e) {
    fprintf(out,
            "{\"mac_addr\": \"%s\", \"id\": \"%s\", \"if_index_1\": %u, \"if_index_2\": %u, "
            "\"entry_value\": %d}",
            mac_text(e.mac_addr).c_str(), mac_text(e.id).c_str(), e.if_index_1, e.if_index_2,
            e.entry_value);
}

bool Model::write_json(FILE *out) const {
    fputs("{\n  \"bridges\": {", out);
    bool first_bridge = true;
    for (const auto &[name, b] : bridges_) {
        fprintf(out, "%s\n    %s: {", first_bridge ? "" : ",", text_of(json(name)).c_str());
        first_bridge = false;
        bool first = true;
        // The head is small enough to build as JSON first; the tables after it are streamed.
        const json head = bridge_head_to_json(b);
        for (const auto &item : head.items()) {
            fprintf(out, "%s\n      %s: %s", first ? "" : ",", text_of(json(item.key())).c_str(),
                    text_of(item.value()).c_str());
            first = false;
        }
        {
            // The braces around it end its life before the next array starts, which is what writes
            // the closing bracket in time.
            ArrayWriter ha(out, "ha");
            b.ha.for_each([&ha, out](const ha_entry &e) {
                ha.next();
                write_ha(out, e);
            });
        }
        {
            ArrayWriter hd(out, "hd");
            b.hd.for_each([&hd, out](const hd_entry &e) {
                hd.next();
                write_hd(out, e);
            });
        }
        for (const BlockKind &block : kBlockKinds) {
            const Bytes &bytes = b.blocks[block.kind];
            if (bytes.empty()) {
                continue;
            }
            ArrayWriter entries(out, block.name);
            const size_t size = kEntrySize[block.kind];
            for (size_t at = 0; at + size <= bytes.size(); at += size) {
                entries.next();
                fprintf(out, "\"%s\"", hex(bytes.data() + at, size).c_str());
            }
        }
        fputs("\n    }", out);
    }
    // With no bridge the object closes on the same line; otherwise the bracket gets its own.
    fputs(first_bridge ? "}\n}\n" : "\n  }\n}\n", out);
    // Tells of errors met so far. What still sits in the stream's buffer is for the caller's flush
    // or close to check.
    return ferror(out) == 0;
}

void Model::load_text(FILE *in) {
    // The parser keeps the last of two equal keys; a state that has one
    // twice is refused by its path instead.
    // Each open object or array; the path of any of them is made from the
    // keys and indexes of those around it only where it is needed.
    struct Scope {
        bool object;
        std::string key;                // an object's latest key
        size_t next = 0;                // an array's elements so far
        std::vector<std::string> keys;  // as they came, repeats included
    };
    std::vector<Scope> scopes;
    // By bridge name; handed to load_taking() once the parse is done.
    std::map<std::string, TakenEntries> taken;
    // The path of the value that scope `depth` is, "" for the whole state.
    const auto path_of = [&scopes](size_t depth) {
        // Joins one step for each scope around the value. With the open scopes at keys "bridges",
        // "br0" and "ha" and an array at its third element, path_of(4) gives "bridges.br0.ha[2]".
        std::string path;
        for (size_t j = 0; j < depth; ++j) {
            if (scopes[j].object) {
                if (!path.empty()) {
                    path += '.';
                }
                path += scopes[j].key;
            } else {
                path += '[';
                // `next` was raised when the element began, so the element being read is one less.
                path += std::to_string(scopes[j].next - 1);
                path += ']';
            }
        }
        return path;
    };
    const json::parser_callback_t check = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            // An object or array that begins inside an array counts as its next element; this must
            // happen before the new scope is pushed and hides the array.
            if (!scopes.empty() && !scopes.back().object) {
                ++scopes.back().next;
            }
            scopes.push_back({event == json::parse_event_t::object_start, {}, 0, {}});
            break;
        case json::parse_event_t::key: {
            Scope &top = scopes.back();
            top.key = parsed.get<std::string>();
            top.keys.push_back(top.key);
            break;
        }
        case json::parse_event_t::value:
            // Plain values count too, or the indexes of later elements would be too low.
            if (!scopes.empty() && !scopes.back().object) {
                ++scopes.back().next;
            }
            break;
        case json::parse_event_t::object_end: {
            // The object keeps one of two equal keys: fewer members than
            // keys given means that one came twice.
            Scope &ended = scopes.back();
            if (parsed.size() != ended.keys.size()) {
                // Sorting puts equal keys side by side, so adjacent_find() can name one of them.
                std::sort(ended.keys.begin(), ended.keys.end());
                const auto twice = std::adjacent_find(ended.keys.begin(), ended.keys.end());
                const std::string key = twice == ended.keys.end() ? std::string("?") : *twice;
                const std::string path = path_of(scopes.size() - 1);
                // The exception leaves through the parser. It is no json::exception, so the
                // handler around the parse lets it pass with its path intact.
                bad(path.empty() ? key : path + "." + key, "a key given twice");
            }
            // An entry of a bridge's table becomes a record at once and
            // leaves the parsed document, which so never holds a table.
            const bool entry = scopes.size() == 5 && scopes[0].object &&
                               scopes[0].key == "bridges" && scopes[1].object && scopes[2].object &&
                               !scopes[3].object &&
                               (scopes[2].key == "ha" || scopes[2].key == "hd");
            // Five open scopes are the whole state, the bridges, one bridge, its table's array and
            // the entry itself; the tests above check each level's kind and key, so an object at
            // the same depth elsewhere stays in the document.
            if (entry) {
                TakenEntries &into = taken[scopes[1].key];
                if (scopes[2].key == "ha") {
                    into.ha.push_back(ha_from_json(parsed, path_of(4)));
                } else {
                    into.hd.push_back(hd_from_json(parsed, path_of(4)));
                }
            }
            scopes.pop_back();
            // Returning false makes the parser drop the object from its array, which stays behind
            // without it.
            return !entry;
        }
        case json::parse_event_t::array_end:
            scopes.pop_back();
            break;
        }
        return true;
    };
    // Read whole first: the parser takes a buffer many times faster than a
    // stream that it reads a character at a time.
    std::string text;
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        text.append(chunk, got);
    }
    // fread() returns 0 both at the end of the file and on an error, and only this tells them
    // apart; without it, a half-read state would be parsed.
    if (ferror(in) != 0) {
        throw std::runtime_error("state: the file could not be read");
    }
    json state;
    // Turns the library's own exceptions into the runtime_error that the other checks throw, with
    // the same "state: " in front.
    try {
        state = json::parse(text, check);
    } catch (const json::exception &failure) {
        throw std::runtime_error(std::string("state: ") + failure.what());
    }
    load_taking(state, &taken);
}

nlohmann::json Model::to_json() const {
    // Builds everything in memory at once, which for full tables is costly; write_json() gives the
    // same content entry by entry.
    json bridges = json::object();
    for (const auto &[name, bridge] : bridges_) {
        bridges[name] = bridge_to_json(bridge);
    }
    return {{"bridges", bridges}};
}

void Model::load(const nlohmann::json &state) {
    load_taking(state, nullptr);
}

void Model::load_taking(const nlohmann::json &state, const void *taken_entries) {
    // The parameter is a void pointer because TakenEntries is local to this file and a header
    // cannot name it. It must point to exactly this map type, or be null.
    const auto *taken = static_cast<const std::map<std::string, TakenEntries> *>(taken_entries);
    object_at(state, "top level");
    only_keys(state, {"bridges"}, "");
    // Filled aside, so an exception anywhere below leaves the present bridges as they were.
    std::map<std::string, BridgeState> loaded;
    if (state.contains("bridges")) {
        for (const auto &[name, bridge] : object_at(state.at("bridges"), "bridges").items()) {
            if (!valid_interface_name(name)) {
                bad("bridges", "\"" + name + "\" cannot name a bridge");
            }
            // Null both when nothing was taken at all and when this bridge had no table entries.
            const TakenEntries *mine = nullptr;
            if (taken != nullptr) {
                const auto found = taken->find(name);
                mine = found == taken->end() ? nullptr : &found->second;
            }
            loaded[name] = bridge_from_json(bridge, "bridges." + name, mine);
        }
    }
    // Replaces the whole set: bridges that the state does not list are gone, and a state without
    // "bridges" leaves none.
    bridges_ = std::move(loaded);
}

}  // namespace standin
