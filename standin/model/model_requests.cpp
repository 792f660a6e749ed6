// The model's answer to one request: the checks that every frame passes,
// then what each message does to its bridge.
#include <algorithm>

#include "model_internal.hpp"

namespace standin {

// The largest frame (dravctl_numbers.h) is a full table of the largest table
// kind's entries: that kind is the size that the numbers name.
static_assert([] {
    // Works the maximum out from the table at compile time, so a new kind with larger entries
    // stops the build until the number is raised with it.
    uint32_t largest = 0;
    for (const drav_wire_table_kind &kind : drav_wire_table_kinds) {
        largest = std::max(largest, kind.entry_size);
    }
    return largest;
}() == DRAVCTL_LARGEST_ENTRY_SIZE);

namespace {

// What every handler below hands back for reply() to write into the header. A handler that returns
// {} therefore reports success with both byte counts at zero and no entries.
struct Outcome {
    uint32_t status = DRAV_STATUS_SUCCESS;
    uint32_t bytes_returned = 0;
    uint32_t bytes_required = 0;
    Bytes entries;  // written into the reply's payload on success
};

// An outcome that is a status alone: no byte counts, no entries.
Outcome status_only(uint32_t code) {
    Outcome outcome;
    outcome.status = code;
    return outcome;
}

// A reply: the request's header with the answer in it; on success followed
// by the request's payload, with a read's entries written over its start.
Bytes reply(const uint8_t *frame, size_t length, const Outcome &outcome) {
    // Only success carries a payload back. Any other status cuts the reply to a bare header, and
    // nlmsg_len is set to match, so a caller can't take its own request bytes for an answer.
    const bool whole = outcome.status == DRAV_STATUS_SUCCESS;
    auto header = record_at<bridge_msg_header>(frame);
    header.nlmsg_len = static_cast<uint32_t>(whole ? length : kHeader);
    header.status = outcome.status;
    header.bytes_returned = outcome.bytes_returned;
    header.bytes_required = outcome.bytes_required;
    Bytes bytes(header.nlmsg_len);
    memcpy(bytes.data(), &header, sizeof header);
    if (whole && length > kHeader) {
        memcpy(bytes.data() + kHeader, frame + kHeader, length - kHeader);
        // Entries may be shorter than the payload: with 64 bytes of room and 48 of entries, the
        // last 16 bytes are still the request's own, and bytes_returned (48) tells the caller
        // where the table ends.
        if (!outcome.entries.empty() && outcome.entries.size() <= length - kHeader) {
            memcpy(bytes.data() + kHeader, outcome.entries.data(), outcome.entries.size());
        }
    }
    return bytes;
}

// Tells whether a payload, counted without the header, has a size its message's shape allows. It
// must pass before carry_out() runs, because the handlers there read fixed-size records from the
// payload without checking its length again.
bool length_fits(const drav_wire_message &message, size_t payload) {
    const drav_wire_shape_info &shape = drav_wire_shapes[message.shape];
    if (message.shape == DRAV_WIRE_SHAPE_TABLE_READ) {
        return true;  // any room: the reply says how much the table needs
    }
    if (message.shape == DRAV_WIRE_SHAPE_FDB_DELETE && payload == sizeof(drav_wire_fdb_name)) {
        return true;  // the delete by name; by port is the shape's own size
    }
    // A shape without a unit is one fixed record: a byte more or less is refused.
    if (shape.unit == 0) {
        return payload == shape.size;
    }
    // Otherwise the payload is a run of whole units. Zero bytes pass too (0 % unit is 0), so an
    // insert of no records succeeds and changes nothing, and a table write of none empties its
    // table.
    const uint32_t unit =
        shape.unit == DRAV_WIRE_UNIT_OF_KIND ? entry_size(message.kind) : shape.unit;
    return payload % unit == 0;
}

// Flattens a keyed table into consecutive records. copy_to() is given no length, so entry_size has
// to be the size of the table's own record type or the buffer won't match what is written.
template <typename Table>
Bytes entry_bytes(const Table &table, size_t entry_size) {
    Bytes bytes(table.size() * entry_size);
    table.copy_to(bytes.data());
    return bytes;
}

// Answers a read with the whole table or none of it; `room` is the size of the request's payload.
// Three entries of 16 bytes with room for 40 give BUFFER_OVERFLOW, required 48 and returned 0; the
// same read with room for 48 succeeds with both counts at 48. A read without payload thus asks for
// the size, and on an empty table it simply succeeds.
Outcome read_table(const BridgeState &bridge, uint32_t kind, size_t room) {
    Bytes entries;
    if (kind == DRAV_TABLE_HA || kind == DRAV_TABLE_HA_SECONDARY) {
        entries = entry_bytes(bridge.ha, sizeof(ha_entry));
    } else if (kind == DRAV_TABLE_HD) {
        entries = entry_bytes(bridge.hd, sizeof(hd_entry));
    } else {
        entries = bridge.blocks[kind];
    }
    Outcome outcome;
    outcome.bytes_required = static_cast<uint32_t>(entries.size());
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
    const size_t count = size / sizeof(Entry);
    // Records that replace existing ones add nothing to the count, so a full table still takes a
    // write whose keys it already holds.
    if (table.size() + table.new_keys(payload, count) > kMaxTableEntries) {
        return status_only(DRAV_STATUS_RESOURCES);
    }
    for (size_t i = 0; i < count; ++i) {
        table.put(record_at<Entry>(payload + i * sizeof(Entry)));
    }
    return {};
}

// Changes one entry that must already exist. The request's record serves twice: its key fields
// find the stored entry, and its contents are the new value.
Outcome ha_change(BridgeState &bridge, uint16_t type, const uint8_t *payload) {
    const auto entry = record_at<ha_entry>(payload);
    ha_entry *found = bridge.ha.find(entry);
    if (found == nullptr) {
        return status_only(DRAV_STATUS_NOT_FOUND);
    }
    if (type == DRAV_MSG_HA_TOGGLE_LOCAL) {
        // The bit is copied from the request, not flipped, so sending the same request twice gives
        // the same result. All other flags and fields of the stored entry stay as they were.
        found->entry_flags = static_cast<uint8_t>((found->entry_flags & ~DRAV_HA_LOCAL_BIT) |
                                                  (entry.entry_flags & DRAV_HA_LOCAL_BIT));
    } else if (drav_wire_ha_set_kind_of(payload) == DRAV_WIRE_HA_DELETE) {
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
        // Several entries may share an id and all of them go; only a delete that matched none is
        // NOT_FOUND.
        return status_only(removed == 0 ? DRAV_STATUS_NOT_FOUND : DRAV_STATUS_SUCCESS);
    }
    hd_entry *found = bridge.hd.find(entry);
    if (found == nullptr) {
        return status_only(DRAV_STATUS_NOT_FOUND);
    }
    // Replacing the whole entry can't move it to another key, since it was found by the key it now
    // receives.
    if (type == DRAV_MSG_HD_SET) {
        *found = entry;
    } else {
        bridge.hd.erase(entry);
    }
    return {};
}

Outcome set_word(BridgeState &bridge, const drav_wire_message &message, uint32_t word) {
    const uint16_t type = message.type;
    // The same 32 bits under a signed type: 0xFFFFFFFF is kept as -1, and bridge_head_to_json()
    // casts it back to 4294967295 for a word its row calls unsigned.
    const auto value = static_cast<int32_t>(word);
    if (is_plain_word(message)) {
        bridge.words[type] = value;
        return {};
    }
    if (type == DRAV_MSG_SET_BRIDGE_MODE) {
        // Compared as unsigned, so a word such as 0xFFFFFFFF is refused instead of passing as -1.
        // The JSON loader holds the mode to the same 0 to 1.
        if (word > 1) {
            return status_only(DRAV_STATUS_INVALID_PARAMETER);
        }
        bridge.mode = word;
        return {};
    }
    // has_word_rule() leaves only the advanced path-switch words.
    bridge.path_switch_advanced[type] = value;
    return {};
}

Outcome set_interface(BridgeState &bridge, uint16_t type, const uint8_t *payload) {
    const uint32_t if_index = word_at(payload + offsetof(if_settings, if_index));
    if (if_index == 0) {
        return status_only(DRAV_STATUS_INVALID_PARAMETER);
    }
    const drav_wire_if_setting *setting = drav_wire_find_if_setting(type);
    if (setting == nullptr) {
        return status_only(DRAV_STATUS_FAILURE);
    }
    // Creates the interface's record on its first setting. This comes after both checks, so that a
    // refused request leaves no empty interface in the state.
    InterfaceSettings &settings = bridge.interfaces[if_index];
    // A message sets one consecutive run of fields: with first_field 4 and fields 2, only values 4
    // and 5 change, and fields never set stay empty and are left out of the dump.
    for (size_t i = setting->first_field; i < setting->first_field + setting->fields; ++i) {
        const uint32_t word = word_at(payload + DRAV_WIRE_IF_FIELD_OFFSET(i));
        // int64_t holds both readings of the word: 0xFFFFFFFF becomes -1 in a signed field and
        // 4294967295 in an unsigned one.
        settings.values[i] =
            drav_wire_if_fields[i].is_signed ? int64_t{static_cast<int32_t>(word)} : int64_t{word};
    }
    return {};
}

Outcome fdb_delete(BridgeState &bridge, const uint8_t *payload, size_t size) {
    // The size alone tells the two forms apart; length_fits() has let through no others.
    if (size == DRAV_WIRE_FDB_PORT_SIZE) {
        remember(bridge, {static_cast<int32_t>(word_at(payload)), std::nullopt});
        return {};
    }
    const auto named = record_at<drav_wire_fdb_name>(payload);
    std::string name = field_text(named.name, sizeof named.name);
    // The name needs a terminator inside its field, and name_len counts the characters before it:
    // "eth0" goes with 4, not 5. The loader sets the same limits on length and characters, so what
    // is remembered here can be loaded again.
    if (name.size() >= sizeof named.name || named.name_len != name.size() || !printable(name)) {
        return status_only(DRAV_STATUS_INVALID_PARAMETER);
    }
    remember(bridge, {std::nullopt, std::move(name)});
    return {};
}

// What a request does to its bridge, and how it comes out.
Outcome carry_out(BridgeState &bridge, const drav_wire_message &message,
                  const bridge_msg_header &header, const uint8_t *payload, size_t size) {
    const uint16_t type = header.nlmsg_type;
    switch (message.shape) {
    case DRAV_WIRE_SHAPE_HEADER_ONLY:
        if (type == DRAV_MSG_HA_FLUSH) {
            bridge.ha.clear();
        } else if (type == DRAV_MSG_HD_FLUSH) {
            bridge.hd.clear();
        }
        return {};
    case DRAV_WIRE_SHAPE_WORD:
        return set_word(bridge, message, word_at(payload));
    case DRAV_WIRE_SHAPE_PATH_SWITCH:
        // The optional has to hold an array before its data() can be written to.
        bridge.path_switch.emplace();
        memcpy(bridge.path_switch->data(), payload, bridge.path_switch->size());
        return {};
    case DRAV_WIRE_SHAPE_COUPLE: {
        const auto couple = record_at<drav_wire_couple>(payload);
        // Unlike the name in a delete, these may fill their fields without a terminator.
        Couple stored{field_text(couple.name_1, sizeof couple.name_1),
                      field_text(couple.name_2, sizeof couple.name_2), couple.value};
        if (!printable(stored.name_1) || !printable(stored.name_2)) {
            return status_only(DRAV_STATUS_INVALID_PARAMETER);
        }
        // Stored only once both names have passed, so a refused request keeps the earlier couple.
        bridge.couple = std::move(stored);
        return {};
    }
    case DRAV_WIRE_SHAPE_IF_SETTING:
        return set_interface(bridge, type, payload);
    case DRAV_WIRE_SHAPE_HA_ENTRIES:
        return insert(bridge.ha, payload, size);
    case DRAV_WIRE_SHAPE_HA_ENTRY:
        return ha_change(bridge, type, payload);
    case DRAV_WIRE_SHAPE_HD_ENTRIES:
        return insert(bridge.hd, payload, size);
    case DRAV_WIRE_SHAPE_HD_ENTRY:
        return hd_change(bridge, type, record_at<hd_entry>(payload));
    case DRAV_WIRE_SHAPE_TABLE_READ:
        return read_table(bridge, message.kind, size);
    case DRAV_WIRE_SHAPE_TABLE_WRITE:
        if (size / entry_size(message.kind) > kMaxTableEntries) {
            return status_only(DRAV_STATUS_RESOURCES);
        }
        // A write replaces the whole block; nothing of the earlier entries is merged.
        bridge.blocks[message.kind].assign(payload, payload + size);
        return {};
    case DRAV_WIRE_SHAPE_FDB_DELETE:
        return fdb_delete(bridge, payload, size);
    case DRAV_WIRE_SHAPE_SNOOPING: {
        // The caller's length is the payload capacity; the exchange rounds
        // what it sends up to a multiple of 4.
        const size_t kept = std::min<size_t>(size, header.payload_capacity);
        bridge.snooping[type] = Bytes(payload, payload + kept);
        return {};
    }
    case DRAV_WIRE_SHAPE_COUNT:
        break;
    }
    return status_only(DRAV_STATUS_FAILURE);
}

}  // namespace

std::optional<Bytes> Model::reply_to(int protocol, const uint8_t *frame, size_t length) noexcept {
    // The function is noexcept: an exception that got past this block would end the process.
    try {
        if (order_of(frame, length) == ByteOrder::swapped) {
            const Bytes host = swapped_frame(protocol, frame, length);
            std::optional<Bytes> reply = reply_in_host_order(protocol, host.data(), host.size());
            // The answer was built from the host-order copy, so it has to be turned back before
            // the caller sees it.
            if (reply) {
                swap_reply(protocol, *reply);
            }
            return reply;
        }
        return reply_in_host_order(protocol, frame, length);
    } catch (...) {
        // Only the heap can run out here; the request is then dropped, as a
        // module short of memory would.
        return std::nullopt;
    }
}

// The order of the checks decides which status a request with several faults gets: frame length,
// then message type, then bridge, then payload size. A wrong payload size for an unknown bridge is
// therefore NOT_FOUND.
std::optional<Bytes> Model::reply_in_host_order(int protocol, const uint8_t *frame, size_t length) {
    // Without a full header there is nothing to build a reply from, so the frame gets none.
    if (frame == nullptr || length < kHeader) {
        return std::nullopt;
    }
    const auto header = record_at<bridge_msg_header>(frame);
    if (header.nlmsg_len != length) {
        return reply(frame, length, status_only(DRAV_STATUS_INVALID_PARAMETER));
    }
    const drav_wire_message *message = drav_wire_find_message(protocol, header.nlmsg_type);
    if (message == nullptr) {
        return reply(frame, length, status_only(DRAV_STATUS_NOT_SUPPORTED));
    }
    const uint8_t *payload = frame + kHeader;
    const size_t size = length - kHeader;
    const std::string name = bridge_name_of(frame, length);

    // Attach comes before the lookup because it is the one message whose bridge need not exist
    // yet.
    if (protocol == DRAV_NETLINK_PROTOCOL && header.nlmsg_type == DRAV_MSG_ATTACH) {
        if (!valid_interface_name(name)) {
            return reply(frame, length, status_only(DRAV_STATUS_NOT_FOUND));
        }
        if (!length_fits(*message, size)) {
            return reply(frame, length, status_only(DRAV_STATUS_INVALID_PARAMETER));
        }
        // Attaching a bridge that is already there succeeds and leaves its state untouched.
        bridges_.try_emplace(name);
        return reply(frame, length, {});
    }
    const auto bridge = bridges_.find(name);
    if (bridge == bridges_.end()) {
        return reply(frame, length, status_only(DRAV_STATUS_NOT_FOUND));
    }
    if (!length_fits(*message, size)) {
        return reply(frame, length, status_only(DRAV_STATUS_INVALID_PARAMETER));
    }
    if (protocol == DRAV_NETLINK_PROTOCOL && header.nlmsg_type == DRAV_MSG_DETACH) {
        // All of the bridge's state goes with it, and a later attach of the name starts afresh.
        // The iterator is dead from here on; the reply needs only the frame.
        bridges_.erase(bridge);
        return reply(frame, length, {});
    }
    return reply(frame, length, carry_out(bridge->second, *message, header, payload, size));
}

// Answers a frame with a given status without looking at any bridge. Passing kHeader as the length
// makes the reply a bare header even for success, and the frame must hold at least that many
// bytes.
Bytes status_reply(int protocol, const uint8_t *frame, size_t length, uint32_t status) {
    if (order_of(frame, length) == ByteOrder::swapped) {
        const Bytes host = swapped_frame(protocol, frame, kHeader);
        Bytes answer = reply(host.data(), kHeader, status_only(status));
        swap_reply(protocol, answer);
        return answer;
    }
    return reply(frame, kHeader, status_only(status));
}

}  // namespace standin
