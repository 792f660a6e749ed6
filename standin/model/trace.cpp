/*
 * Turns one bridge protocol frame into a single line of trace text. describe_request and
 * describe_reply check that the frame holds a whole header, then opening writes the arrow,
 * protocol, message name and bridge name and looks up the message's entry. For a request, the
 * entry's shape leads payload_fields to pick a record layout, which record_fields walks row by
 * row, row_value printing each value. A reply gets its status and, for table reads, two byte
 * counts instead of its payload. The layouts, words and names come from the drav_wire tables, and
 * a payload whose size does not fit its shape is reported by its byte count.
 */
#include "trace.hpp"

#include <ctype.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "model_internal.hpp"

namespace standin {

namespace {

// Cuts the result at 511 characters, so text of open length is joined with + or append instead of
// passing through here. The values go to C varargs: each must match its conversion in pattern, and
// a std::string has to be passed as c_str().
std::string format(const char *pattern, auto... values) {
    char text[512];
    snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Appends rather than prepends: GCC 12 warns falsely on "literal" + string.
std::string cat(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string &part : parts) {
        text.append(part);
    }
    return text;
}

// Reads six bytes from a, with no length to check against.
std::string mac(const uint8_t *a) {
    return format("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Printable characters as they are, any other byte as \xNN.
std::string quoted(const char *field, size_t size) {
    // Stops at the first NUL or at size, so a field that fills its array without a terminator is
    // still read within bounds. Quotes and backslashes are escaped too, which keeps the closing
    // quote and the escapes unambiguous: a"b shows as "a\x22b".
    std::string text = "\"";
    for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        text += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? std::string(1, field[i])
                                                                 : format("\\x%02x", c);
    }
    return text + "\"";
}

// An interface index as its number, as every reader of the frames shows it,
// with the system's name for it after, where it has one: "1 (lo)".
std::string interface(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    // Index 0 never belongs to an interface, so it is not looked up. The name is the one the
    // system gives at the time of tracing; an index that has no interface by then shows as the
    // bare number.
    if (index != 0 && if_indextoname(index, name) != nullptr) {
        return format("%u (%s)", index, name);
    }
    return format("%u", index);
}

// The words that hold an interface index: the settings' and the HA slots'
// if_index, the HD entry's if_index_1 and if_index_2.
bool names_interface(const char *word) {
    // word[9] is read only once word[8] is known to be an underscore, so the test never runs past
    // the terminator. "if_index" and "if_index_2" pass; "if_index_" and "if_indexes" do not.
    return strncmp(word, "if_index", 8) == 0 &&
           (word[8] == '\0' || (word[8] == '_' && word[9] >= '1' && word[9] <= '9'));
}

// A number row's value, in the model's own byte order; a signed one is
// widened with its sign.
int64_t number_at(const drav_wire_row &row, const uint8_t *at) {
    // Any size other than 1 or 2 is read as four bytes. memcpy is used because a row may sit at an
    // address that is not aligned for its type.
    uint32_t value = 0;
    if (row.size == 1) {
        value = at[0];
    } else if (row.size == 2) {
        uint16_t half;
        memcpy(&half, at, 2);
        value = half;
    } else {
        memcpy(&value, at, 4);
    }
    if (row.show != DRAV_WIRE_SHOW_SIGNED) {
        return value;
    }
    // Narrowing to the row's own width first puts the sign bit in the right place: a two-byte row
    // holding ff ff is 65535 in value, becomes -1 as int16_t and stays -1 when widened.
    return row.size == 1   ? int64_t{static_cast<int8_t>(value)}
           : row.size == 2 ? int64_t{static_cast<int16_t>(value)}
                           : int64_t{static_cast<int32_t>(value)};
}

// One row's value as the rows say to show it.
std::string row_value(const drav_wire_row &row, const uint8_t *at) {
    switch (row.show) {
    case DRAV_WIRE_SHOW_SIGNED:
        return format("%lld", static_cast<long long>(number_at(row, at)));
    case DRAV_WIRE_SHOW_UNSIGNED: {
        const auto value = static_cast<uint32_t>(number_at(row, at));
        return names_interface(row.word) ? interface(value) : format("%u", value);
    }
    case DRAV_WIRE_SHOW_HEX:
        // Two digits for each byte keep leading zeros, so a two-byte row holding 0x800 shows as
        // 0x0800.
        return format("0x%0*x", static_cast<int>(2 * row.size),
                      static_cast<unsigned>(number_at(row, at)));
    case DRAV_WIRE_SHOW_MAC:
        // A row shown this way must span six bytes, since mac does not look at row.size.
        return mac(at);
    case DRAV_WIRE_SHOW_TEXT:
        return quoted(reinterpret_cast<const char *>(at), row.size);
    case DRAV_WIRE_SHOW_RESERVED:
    case DRAV_WIRE_SHOW_SLOTS: {
        std::string text;
        for (size_t i = 0; i < row.size; ++i) {
            text += format("%02x", at[i]);
        }
        return text;
    }
    }
    return "";
}

// " word=value" for each row of `record` from `first` on, `count` of them,
// each word after `prefix`. Reserved bytes show only where they are not
// zero, and a slot only where it is in use.
std::string record_fields(uint32_t record, const uint8_t *bytes, const std::string &prefix = "",
                          uint32_t first = 0, uint32_t count = UINT32_MAX) {
    const drav_wire_record &r = drav_wire_records[record];
    std::string text;
    // i - first cannot wrap because i starts at first, whereas first + count would overflow with
    // the default count. With first 3 and count 1, only row 3 is shown.
    for (uint32_t i = first; i < r.row_count && i - first < count; ++i) {
        const drav_wire_row &row = r.rows[i];
        const uint8_t *at = bytes + row.offset;
        if (row.show == DRAV_WIRE_SHOW_RESERVED && all_zero(at, row.size)) {
            continue;
        }
        if (row.show == DRAV_WIRE_SHOW_SLOTS) {
            // row.slot is the record laid out in each slot and row.size covers the whole array, so
            // 96 bytes of a 32-byte record make slots 0 to 2.
            const uint32_t size = drav_wire_records[row.slot].size;
            for (uint32_t slot = 0; slot < row.size / size; ++slot) {
                if (!all_zero(at + slot * size, size)) {
                    // The slot's number goes into the prefix, so a used slot keeps its position
                    // even when those before it are left out. A field f in slot 1 of a row named w
                    // comes out as " w[1].f=value".
                    text += record_fields(row.slot, at + slot * size,
                                          format("%s%s[%u].", prefix.c_str(), row.word, slot));
                }
            }
            continue;
        }
        text += cat({" ", prefix, row.word, "=", row_value(row, at)});
    }
    return text;
}

// The one row of `record` named `word`, as " word=value".
std::string record_field(uint32_t record, const uint8_t *bytes, const char *word) {
    const drav_wire_record &r = drav_wire_records[record];
    for (uint32_t i = 0; i < r.row_count; ++i) {
        // Going through record_fields for a single row keeps the format the same as in a full
        // listing. A word that the record lacks gives an empty string.
        if (strcmp(r.rows[i].word, word) == 0) {
            return record_fields(record, bytes, "", i, 1);
        }
    }
    return "";
}

// A table kind as the packet list names it: "HA", "5", "HA_SECONDARY".
std::string kind_name(uint32_t kind) {
    std::string name = drav_wire_table_kinds[kind].name;
    // Matches only at the start of the name, so "kind 5" becomes "5" while other names keep their
    // full text.
    if (name.rfind("kind ", 0) == 0) {
        name.erase(0, 5);
    }
    for (char &c : name) {
        // toupper is undefined for negative values, hence the cast to unsigned char.
        c = c == ' ' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// What an HA set asks for, by drav_wire_ha_set_kind.
constexpr const char *kHaSetKinds[] = {"set", "aggr", "delete"};

// A payload of whole entries of `record`: the entry's fields, or the count
// and the first entry's for more than one.
std::string entries_fields(uint32_t record, const uint8_t *payload, size_t size,
                           const std::string &before) {
    const size_t entry = drav_wire_records[record].size;
    // A size that is not a whole number of entries shows no fields, only the counts. With 32-byte
    // entries, 70 bytes give "entries=2 payload=70 bytes", 64 give "entries=2 first:" and the
    // first entry's fields, and 32 give the fields alone.
    if (size % entry != 0 || size == 0) {
        return format(" entries=%zu", size / entry) +
               (size % entry ? format(" payload=%zu bytes", size) : "");
    }
    const std::string text = before + record_fields(record, payload);
    return size > entry ? format(" entries=%zu first:", size / entry) + text : text;
}

std::string payload_fields(const drav_wire_message &message, uint16_t type, const uint8_t *payload,
                           size_t size) {
    // A case that breaks out, mostly because the size does not match its struct, ends at the plain
    // byte count below. The size tests come before any read of the payload, so they must stay
    // ahead of the record calls.
    switch (message.shape) {
    case DRAV_WIRE_SHAPE_HEADER_ONLY:
        return size == 0 ? "" : format(" payload=%zu bytes", size);
    case DRAV_WIRE_SHAPE_WORD: {
        const drav_wire_word *word = drav_wire_find_word(type);
        if (size != 4 || word == nullptr)
            break;
        // The same four bytes ff ff ff ff show as -1 or 4294967295, depending on the word's
        // is_signed.
        return format(word->is_signed ? " %s=%d" : " %s=%u", word->word, word_at(payload));
    }
    case DRAV_WIRE_SHAPE_PATH_SWITCH:
        if (size != DRAV_WIRE_PATH_SWITCH_SIZE)
            break;
        return format(" record=%02x%02x%02x%02x", payload[0], payload[1], payload[2], payload[3]);
    case DRAV_WIRE_SHAPE_COUPLE:
        if (size != sizeof(drav_wire_couple))
            break;
        return record_fields(DRAV_WIRE_RECORD_COUPLE, payload);
    case DRAV_WIRE_SHAPE_IF_SETTING: {
        const drav_wire_if_setting *setting = drav_wire_find_if_setting(type);
        if (size != sizeof(if_settings) || setting == nullptr)
            break;
        // The interface, then the words that this setting carries.
        return record_fields(DRAV_WIRE_RECORD_IF_SETTINGS, payload, "", 0, 1) +
               record_fields(DRAV_WIRE_RECORD_IF_SETTINGS, payload, "", 1 + setting->first_field,
                             setting->fields);
    }
    case DRAV_WIRE_SHAPE_HA_ENTRY:
    case DRAV_WIRE_SHAPE_HA_ENTRIES: {
        std::string what;
        // The kind is worked out from the entry's contents, so it is shown only when the payload
        // is exactly one entry.
        if (type == DRAV_MSG_HA_SET && size == sizeof(ha_entry)) {
            what = std::string(" ") + kHaSetKinds[drav_wire_ha_set_kind_of(payload)];
        }
        return entries_fields(DRAV_WIRE_RECORD_HA_ENTRY, payload, size, what);
    }
    case DRAV_WIRE_SHAPE_HD_ENTRY:
    case DRAV_WIRE_SHAPE_HD_ENTRIES:
        // The two deletes show only the field they select by, not the rest of the entry.
        if (size == sizeof(hd_entry) && type == DRAV_MSG_HD_DEL_BY_MAC)
            return record_field(DRAV_WIRE_RECORD_HD_ENTRY, payload, "mac_addr");
        if (size == sizeof(hd_entry) && type == DRAV_MSG_HD_DEL_BY_ID)
            return record_field(DRAV_WIRE_RECORD_HD_ENTRY, payload, "id");
        return entries_fields(DRAV_WIRE_RECORD_HD_ENTRY, payload, size, "");
    case DRAV_WIRE_SHAPE_TABLE_READ:
        // In a read request the payload size stands for the space offered for entries, so it is
        // given as room rather than as entries sent.
        return cat({" kind=", kind_name(message.kind),
                    format(" room=%zu", size / entry_size(message.kind))});
    case DRAV_WIRE_SHAPE_TABLE_WRITE:
        return cat({" kind=", kind_name(message.kind),
                    format(" entries=%zu", size / entry_size(message.kind))});
    case DRAV_WIRE_SHAPE_FDB_DELETE:
        // The payload's size alone tells the two forms of this request apart, so their structs
        // must differ in size.
        if (size == sizeof(drav_wire_fdb_port))
            return record_fields(DRAV_WIRE_RECORD_FDB_PORT, payload);
        if (size == sizeof(drav_wire_fdb_name))
            return record_fields(DRAV_WIRE_RECORD_FDB_NAME, payload);
        break;
    case DRAV_WIRE_SHAPE_SNOOPING:
        return format(" type=%u payload=%zu bytes", type, size);
    case DRAV_WIRE_SHAPE_COUNT:
        break;
    }
    return format(" payload=%zu bytes", size);
}

// "-> 25 NAME bridge" or "<- 27 NAME bridge"; the name of an unknown type
// is UNKNOWN_TYPE_N.
std::string opening(const char *arrow, int protocol, const uint8_t *frame, size_t length,
                    const drav_wire_message **message, uint16_t *type) {
    // Copied out because the frame may not be aligned for the struct. The caller must have checked
    // that length covers the header. Both out parameters are set on every call, with *message null
    // for an unknown type.
    bridge_msg_header header;
    memcpy(&header, frame, sizeof header);
    *type = header.nlmsg_type;
    *message = drav_wire_find_message(protocol, header.nlmsg_type);
    const std::string name =
        *message != nullptr ? (*message)->name : format("UNKNOWN_TYPE_%u", header.nlmsg_type);
    std::string text = format("%s %d ", arrow, protocol) + name + " " +
                       quoted(header.bridge_name, sizeof header.bridge_name);
    // The length that the header claims is mentioned only when it differs from the bytes received,
    // as in "nlmsg_len=40 of 36 bytes".
    if (header.nlmsg_len != length) {
        text += format(" nlmsg_len=%u of %zu bytes", header.nlmsg_len, length);
    }
    return text;
}

}  // namespace

std::string quoted_name(const char *field, size_t size) {
    return quoted(field, size);
}

std::string describe_request(int protocol, const uint8_t *frame, size_t length) {
    // This test guards both the header copy in opening and the subtraction length - kHeader below,
    // which is unsigned and would wrap to a huge size.
    if (frame == nullptr || length < kHeader) {
        return format("-> %d dropped: %zu bytes, shorter than the %zu-byte header", protocol,
                      length, kHeader);
    }
    const drav_wire_message *message = nullptr;
    uint16_t type = 0;
    std::string text = opening("->", protocol, frame, length, &message, &type);
    if (message != nullptr) {
        text += payload_fields(*message, type, frame + kHeader, length - kHeader);
    } else {
        text += format(" payload=%zu bytes", length - kHeader);
    }
    return text;
}

std::string describe_reply(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return format("<- %d %zu bytes", protocol, length);
    }
    const drav_wire_message *message = nullptr;
    uint16_t type = 0;
    std::string text = opening("<-", protocol, frame, length, &message, &type);
    // Copied again for the status, since opening hands back only the message and the type.
    bridge_msg_header header;
    memcpy(&header, frame, sizeof header);
    text += std::string(" ") + drav_wire_status_name(header.status);
    if (message != nullptr && message->shape == DRAV_WIRE_SHAPE_TABLE_READ) {
        // The header is described as a record too, with offsets from the start of the frame, so
        // frame is passed here and not the payload.
        text += record_field(DRAV_WIRE_RECORD_HEADER, frame, "bytes_returned") +
                record_field(DRAV_WIRE_RECORD_HEADER, frame, "bytes_required");
    }
    return text;
}

}  // namespace standin
