// The model's state as JSON: written whole or entry by entry, and loaded
// with every field checked and named by its path when it is wrong.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include "model_internal.hpp"

namespace standin {

namespace {

using nlohmann::json;

// The most of a path that a message shows: a key of a hundred megabytes is
// named by its start.
constexpr size_t kShownPath = 160;

// No key of a state is longer than this (bridge names, field names and
// numbers are far shorter): a longer one is refused as it is read.
constexpr size_t kLongestKey = 64;

// No state nests deeper than an interface slot of a table entry (seven
// objects and arrays); one that opens more is refused as it opens them,
// before the parser has built a value for each ("[" a byte costs it about
// eighty).
constexpr size_t kDeepest = 16;

std::string shown(const std::string &text) {
    if (text.size() <= kShownPath) {
        return text;
    }
    return text.substr(0, kShownPath) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A message's text with every control byte (a NUL among them, which would
// end the message where it stands) and the backslash written as in JSON, so
// that a name is said whole and cannot write to the terminal.
std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void bad(const std::string &where, const std::string &what) {
    throw std::runtime_error("state: " + escaped(shown(where)) + ": " + escaped(shown(what)));
}

// A number as a key: decimal digits as --dump writes them, without a sign,
// space or leading zero, so that one number has one key ("3", never "03",
// which a load would otherwise take as a second key for the same number).
// False for anything else, or a number above `most`.
bool number_key(const std::string &key, unsigned long most, unsigned long &value) {
    if (key.empty() || key.size() > 10 || (key[0] == '0' && key.size() > 1)) {
        return false;
    }
    unsigned long long parsed = 0;
    for (const char c : key) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        parsed = parsed * 10 + static_cast<unsigned>(c - '0');
    }
    value = static_cast<unsigned long>(parsed);
    return parsed <= most;
}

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

// Takes digits of either case, though hex() writes lower case. -1 marks any other character, and
// callers must test for it before they use the value.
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
    // The size is halved below, so an odd digit at the end would otherwise be dropped without an
    // error.
    if (text.size() % 2 != 0) {
        bad(where, "odd number of hex digits");
    }
    Bytes bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            bad(where, "not a hex digit");
        }
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string mac_text(const uint8_t *addr) {
    // Six pairs of digits and five colons make 17 characters, and the terminator fills the 18th.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
             addr[4], addr[5]);
    return text;
}

// Writes the six bytes straight into `addr`, which may hold part of an address when this throws;
// callers fill a local record that is then discarded. `key` is joined to `where` just for the
// error.
void mac_from(const json &value, uint8_t *addr, const std::string &where,
              const char *key = nullptr) {
    // A value that is no string becomes an empty text, which the length test refuses with the same
    // message as a malformed address.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    bool ok = text.size() == 17;
    for (size_t i = 0; ok && i < 6; ++i) {
        // Byte i has its digits at 3 * i and 3 * i + 1 and its colon at 3 * i + 2. Byte 5 takes
        // characters 15 and 16, the last of the 17, so no colon is looked for after it.
        const int high = nibble(text[3 * i]);
        const int low = nibble(text[3 * i + 1]);
        ok = high >= 0 && low >= 0 && (i == 5 || text[3 * i + 2] == ':');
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
    // A number written with a fraction is refused even when it is whole: 1.0 is parsed as floating
    // point, not as an integer.
    if (!value.is_number_integer()) {
        bad(path(), "expected an integer");
    }
    // The parser keeps integers without a minus sign as unsigned. Those are compared as uint64_t,
    // since one above INT64_MAX would turn negative when read as int64_t and could slip under
    // `high`. The unsigned branch does not test `low`, so `low` must be zero or less, as it is in
    // the ranges below.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > static_cast<uint64_t>(high)
                                   : (value.get<int64_t>() < low || value.get<int64_t>() > high)) {
        bad(path(), "out of range " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value.get<int64_t>();
}

constexpr int64_t kI32[] = {INT32_MIN, INT32_MAX};
constexpr int64_t kU32[] = {0, UINT32_MAX};

template <typename T>
T field(const json &object, const char *key, const int64_t (&range)[2], const std::string &where) {
    // find() rather than operator[]: the object is const, and a missing key has to be reported,
    // not read.
    const auto found = object.find(key);
    if (found == object.end()) {
        bad(where, std::string("missing \"") + key + "\"");
    }
    return static_cast<T>(number(*found, range[0], range[1], where, key));
}

// Returns its argument so that a check can stand inside a larger expression. The result is a
// reference into the caller's document and lives no longer than that.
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
        if (std::find(std::begin(known), std::end(known), item.key()) == std::end(known)) {
            bad(where.empty() ? item.key() : where + "." + item.key(), "unknown key");
        }
    }
}

// A braced list cannot be deduced as the template's Keys, so this overload gives it a type. The
// explicit template argument below picks the template; without it the call would come back here
// without end.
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

// The keys that an object may have are checked by count on the way, so that
// a table of a million fields costs no search for each; an object with a key
// beyond them (or a failure) is searched for the unknown key, which is then
// named rather than what it left missing.
template <typename Keys>
void known_keys(const json &object, size_t found, const Keys &known, const std::string &where) {
    // Each key counted in `found` is a known one that was there, and an object holds a key once.
    // Equal counts therefore prove that nothing else is in it. An HA entry with its 10 required
    // keys and reserved_26 counts 11; a twelfth member starts the search.
    if (object.size() != found) {
        only_keys(object, known, where);
    }
}

template <typename Keys, typename Convert>
auto with_unknown_keys_first(const json &object, const Keys &known, const std::string &where,
                             Convert convert) {
    try {
        return convert();
    } catch (const std::runtime_error &) {
        // Throws in place of the failure just caught if the object has an unknown key. An entry
        // with "adr_1" for "addr_1" is thus reported for the unknown "adr_1", not for the missing
        // "addr_1".
        only_keys(object, known, where);
        // All keys are known, so the first failure was the real one and goes on unchanged.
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

// A record's entries as the state holds them: an object whose keys are the
// words of the record's rows (src/wire/wire_description.h), each value as
// the row shows it: a number in its row's range (signed or unsigned, as the
// module takes it), an address as aa:bb:cc:dd:ee:ff, reserved bytes as hex
// and only where they are not zero, a row of slots as an array of the slot
// record's objects. Reading, writing and the streaming writer iterate the
// same rows, so a row added is stored, loaded and dumped with no code here.

std::string text_of(const json &value);
std::string name_from(const json &value, size_t most, const std::string &where);

bool is_number_row(const drav_wire_row &row) {
    return row.show == DRAV_WIRE_SHOW_SIGNED || row.show == DRAV_WIRE_SHOW_UNSIGNED ||
           row.show == DRAV_WIRE_SHOW_HEX;
}

// The range of a number row: by its size, and signed only where it says so.
std::pair<int64_t, int64_t> row_range(const drav_wire_row &row) {
    const int bits = static_cast<int>(8 * row.size);
    if (row.show == DRAV_WIRE_SHOW_SIGNED) {
        return {-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
    }
    return {0, (int64_t{1} << bits) - 1};
}

// A number row's value in the host's order; a signed one with its sign.
int64_t row_number(const drav_wire_row &row, const uint8_t *at) {
    if (row.size == 1) {
        return row.show == DRAV_WIRE_SHOW_SIGNED ? int64_t{static_cast<int8_t>(at[0])} : at[0];
    }
    if (row.size == 2) {
        uint16_t value;
        memcpy(&value, at, 2);
        return row.show == DRAV_WIRE_SHOW_SIGNED ? int64_t{static_cast<int16_t>(value)} : value;
    }
    uint32_t value;
    memcpy(&value, at, 4);
    return row.show == DRAV_WIRE_SHOW_SIGNED ? int64_t{static_cast<int32_t>(value)} : value;
}

void put_row_number(const drav_wire_row &row, uint8_t *at, int64_t value) {
    if (row.size == 1) {
        at[0] = static_cast<uint8_t>(value);
    } else if (row.size == 2) {
        const auto half = static_cast<uint16_t>(value);
        memcpy(at, &half, 2);
    } else {
        const auto word = static_cast<uint32_t>(value);
        memcpy(at, &word, 4);
    }
}

json record_to_json(uint32_t record, const uint8_t *bytes) {
    const drav_wire_record &r = drav_wire_records[record];
    json out = json::object();
    for (uint32_t i = 0; i < r.row_count; ++i) {
        const drav_wire_row &row = r.rows[i];
        const uint8_t *at = bytes + row.offset;
        if (is_number_row(row)) {
            out[row.word] = row_number(row, at);
        } else if (row.show == DRAV_WIRE_SHOW_MAC) {
            out[row.word] = mac_text(at);
        } else if (row.show == DRAV_WIRE_SHOW_TEXT) {
            out[row.word] = std::string(reinterpret_cast<const char *>(at),
                                        strnlen(reinterpret_cast<const char *>(at), row.size));
        } else if (row.show == DRAV_WIRE_SHOW_RESERVED) {
            if (!all_zero(at, row.size)) {
                out[row.word] = hex(at, row.size);
            }
        } else {
            json &slots = out[row.word] = json::array();
            const uint32_t size = drav_wire_records[row.slot].size;
            for (uint32_t at_slot = 0; at_slot < row.size; at_slot += size) {
                slots.push_back(record_to_json(row.slot, at + at_slot));
            }
        }
    }
    return out;
}

// An entry as record_to_json() gives it, written without building it first.
void write_record(FILE *out, uint32_t record, const uint8_t *bytes) {
    const drav_wire_record &r = drav_wire_records[record];
    fputs("{", out);
    const char *separator = "";
    for (uint32_t i = 0; i < r.row_count; ++i) {
        const drav_wire_row &row = r.rows[i];
        const uint8_t *at = bytes + row.offset;
        if (row.show == DRAV_WIRE_SHOW_RESERVED && all_zero(at, row.size)) {
            continue;
        }
        fprintf(out, "%s\"%s\": ", separator, row.word);
        separator = ", ";
        if (is_number_row(row)) {
            fprintf(out, "%lld", static_cast<long long>(row_number(row, at)));
        } else if (row.show == DRAV_WIRE_SHOW_MAC) {
            fprintf(out, "\"%s\"", mac_text(at).c_str());
        } else if (row.show == DRAV_WIRE_SHOW_TEXT) {
            fputs(text_of(json(std::string(reinterpret_cast<const char *>(at),
                                           strnlen(reinterpret_cast<const char *>(at), row.size))))
                      .c_str(),
                  out);
        } else if (row.show == DRAV_WIRE_SHOW_RESERVED) {
            fprintf(out, "\"%s\"", hex(at, row.size).c_str());
        } else {
            fputs("[", out);
            const uint32_t size = drav_wire_records[row.slot].size;
            for (uint32_t at_slot = 0; at_slot < row.size; at_slot += size) {
                fputs(at_slot == 0 ? "" : ", ", out);
                write_record(out, row.slot, at + at_slot);
            }
            fputs("]", out);
        }
    }
    fputs("}", out);
}

// The words of a record's rows, which are the keys that its object may have.
std::vector<std::string_view> record_keys(uint32_t record) {
    const drav_wire_record &r = drav_wire_records[record];
    std::vector<std::string_view> keys;
    for (uint32_t i = 0; i < r.row_count; ++i) {
        keys.emplace_back(r.rows[i].word);
    }
    return keys;
}

const std::vector<std::string_view> &keys_of(uint32_t record) {
    static const std::vector<std::string_view> keys[DRAV_WIRE_RECORD_COUNT] = {
        record_keys(0), record_keys(1), record_keys(2), record_keys(3),
        record_keys(4), record_keys(5), record_keys(6), record_keys(7)};
    static_assert(DRAV_WIRE_RECORD_COUNT == 8, "a key list for each record");
    return keys[record];
}

void record_from_json(uint32_t record, const json &in, const std::string &where, uint8_t *bytes) {
    object_at(in, where);
    const drav_wire_record &r = drav_wire_records[record];
    with_unknown_keys_first(in, keys_of(record), where, [&] {
        size_t found = 0;
        for (uint32_t i = 0; i < r.row_count; ++i) {
            const drav_wire_row &row = r.rows[i];
            uint8_t *at = bytes + row.offset;
            if (row.show == DRAV_WIRE_SHOW_RESERVED) {
                const auto given = in.find(row.word);
                if (given == in.end()) {
                    continue;
                }
                const std::string path = where + "." + row.word;
                const Bytes value = unhex(*given, path);
                if (value.size() != row.size) {
                    bad(path, "expected " + std::to_string(row.size) + " bytes");
                }
                memcpy(at, value.data(), row.size);
                ++found;
                continue;
            }
            const json &value = member(in, row.word, where);
            ++found;
            if (is_number_row(row)) {
                // Read at once where it is plainly in range; checked, with
                // its path, otherwise.
                const auto [low, high] = row_range(row);
                if (value.is_number_unsigned() && low == 0 &&
                    value.get<uint64_t>() <= static_cast<uint64_t>(high)) {
                    put_row_number(row, at, static_cast<int64_t>(value.get<uint64_t>()));
                } else {
                    put_row_number(row, at, number(value, low, high, where, row.word));
                }
            } else if (row.show == DRAV_WIRE_SHOW_MAC) {
                mac_from(value, at, where, row.word);
            } else if (row.show == DRAV_WIRE_SHOW_TEXT) {
                const std::string text = name_from(value, row.size, where + "." + row.word);
                memcpy(at, text.data(), text.size());
            } else {
                const std::string path = where + "." + row.word;
                if (!value.is_array()) {
                    bad(path, "expected an array");
                }
                const uint32_t size = drav_wire_records[row.slot].size;
                if (value.size() != row.size / size) {
                    bad(path, "expected " + std::to_string(row.size / size) + " slots");
                }
                for (uint32_t slot = 0; slot < row.size / size; ++slot) {
                    record_from_json(row.slot, value[slot], path + "[" + std::to_string(slot) + "]",
                                     at + slot * size);
                }
            }
        }
        known_keys(in, found, keys_of(record), where);
        return 0;
    });
}

template <typename Entry>
Entry entry_from_json(uint32_t record, const json &in, const std::string &where) {
    Entry e{};
    static_assert(std::is_trivially_copyable_v<Entry>);
    record_from_json(record, in, where, reinterpret_cast<uint8_t *>(&e));
    return e;
}

ha_entry ha_from_json(const json &in, const std::string &where) {
    return entry_from_json<ha_entry>(DRAV_WIRE_RECORD_HA_ENTRY, in, where);
}

hd_entry hd_from_json(const json &in, const std::string &where) {
    return entry_from_json<hd_entry>(DRAV_WIRE_RECORD_HD_ENTRY, in, where);
}

uint16_t type_key(const std::string &key, const std::string &where) {
    unsigned long value = 0;
    if (!number_key(key, UINT16_MAX, value)) {
        bad(where, "\"" + shown(key) + "\" is not a message type in decimal without leading zeros");
    }
    return static_cast<uint16_t>(value);
}

// Everything of a bridge but its tables.
json bridge_head_to_json(const BridgeState &b) {
    json out = {{"mode", b.mode}};
    for (const auto &[type, value] : b.words) {
        const drav_wire_word *word = drav_wire_find_word(type);
        if (word->is_signed) {
            out[word->word] = value;
        } else {
            out[word->word] = static_cast<uint32_t>(value);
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
            json &one = interfaces[std::to_string(index)] = json::object();
            for (size_t i = 0; i < settings.values.size(); ++i) {
                if (settings.values[i]) {
                    one[drav_wire_if_fields[i].name] = *settings.values[i];
                }
            }
        }
    }
    if (!b.fdb_deletes.empty()) {
        json &deletes = out["fdb_deletes"] = json::array();
        for (const FdbDelete &deletion : b.fdb_deletes) {
            deletes.push_back(deletion.port ? json{{"port", *deletion.port}}
                                            : json{{"name", deletion.name.value_or("")}});
        }
    }
    return out;
}

json bridge_to_json(const BridgeState &b) {
    json out = bridge_head_to_json(b);
    out["ha"] = json::array();
    b.ha.for_each([&out](const ha_entry &e) {
        out["ha"].push_back(
            record_to_json(DRAV_WIRE_RECORD_HA_ENTRY, reinterpret_cast<const uint8_t *>(&e)));
    });
    out["hd"] = json::array();
    b.hd.for_each([&out](const hd_entry &e) {
        out["hd"].push_back(
            record_to_json(DRAV_WIRE_RECORD_HD_ENTRY, reinterpret_cast<const uint8_t *>(&e)));
    });
    for (const drav_wire_table_kind &block : drav_wire_table_kinds) {
        const Bytes &bytes = b.blocks[block.kind];
        if (!is_block_kind(block.kind) || bytes.empty()) {
            continue;
        }
        json &entries = out[block.key] = json::array();
        const size_t size = block.entry_size;
        for (size_t at = 0; at + size <= bytes.size(); at += size) {
            entries.push_back(hex(bytes.data() + at, size));
        }
    }
    return out;
}

// A couple's names may fill their fields; a name that a delete carries
// leaves room for its terminator.
constexpr size_t kCoupleName = sizeof(drav_wire_couple::name_1);

std::string name_from(const json &value, size_t most, const std::string &where) {
    if (!value.is_string()) {
        bad(where, "expected a string");
    }
    std::string text = value.get<std::string>();
    // The same test for printable characters that the requests apply, so a state cannot bring in a
    // name that a request would be refused for.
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
    for (const auto &item : in.items()) {
        const std::string &key = item.key();
        const bool known =
            key == "mode" || key == "couple" || key == "path_switch" ||
            key == "path_switch_advanced" || key == "snooping" || key == "interfaces" ||
            key == "fdb_deletes" || key == "ha" || key == "hd" ||
            std::any_of(
                std::begin(drav_wire_messages), std::end(drav_wire_messages),
                [&](const drav_wire_message &m) { return is_plain_word(m) && key == m.key; }) ||
            std::any_of(std::begin(drav_wire_table_kinds), std::end(drav_wire_table_kinds),
                        [&](const drav_wire_table_kind &k) {
                            return is_block_kind(k.kind) && key == k.key;
                        });
        if (!known) {
            bad(where + "." + key, "unknown key");
        }
    }
    BridgeState b;
    if (in.contains("mode")) {
        b.mode = static_cast<uint32_t>(number(in.at("mode"), 0, 1, where + ".mode"));
    }
    for (const drav_wire_message &message : drav_wire_messages) {
        if (is_plain_word(message) && in.contains(message.key)) {
            // As the module takes the word: an unsigned one keeps its 32
            // bits in the same int32_t.
            b.words[message.type] =
                drav_wire_find_word(message.type)->is_signed
                    ? field<int32_t>(in, message.key, kI32, where)
                    : static_cast<int32_t>(field<uint32_t>(in, message.key, kU32, where));
        }
    }
    if (in.contains("couple")) {
        const std::string at = where + ".couple";
        const json &couple = object_at(in.at("couple"), at);
        only_keys(couple, keys_of(DRAV_WIRE_RECORD_COUPLE), at);
        if (!couple.contains("name_1") || !couple.contains("name_2")) {
            bad(at, "missing a name");
        }
        b.couple = Couple{name_from(couple.at("name_1"), kCoupleName, at + ".name_1"),
                          name_from(couple.at("name_2"), kCoupleName, at + ".name_2"),
                          field<int32_t>(couple, "value", kI32, at)};
    }
    if (in.contains("path_switch")) {
        const Bytes record = unhex(in.at("path_switch"), where + ".path_switch");
        if (record.size() != DRAV_WIRE_PATH_SWITCH_SIZE) {
            bad(where + ".path_switch",
                "expected " + std::to_string(DRAV_WIRE_PATH_SWITCH_SIZE) + " bytes");
        }
        b.path_switch.emplace();
        std::copy(record.begin(), record.end(), b.path_switch->begin());
    }
    if (in.contains("path_switch_advanced")) {
        const std::string at = where + ".path_switch_advanced";
        for (const auto &[key, value] : object_at(in.at("path_switch_advanced"), at).items()) {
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
            const drav_wire_message *message =
                drav_wire_find_message(DRAV_NETLINK_PROTOCOL_SNOOPING, type);
            if (message == nullptr || message->shape != DRAV_WIRE_SHAPE_SNOOPING) {
                bad(at, "\"" + key + "\" is not a snooping type");
            }
            b.snooping[type] = unhex(value, at + "." + key);
        }
    }
    if (in.contains("interfaces")) {
        const std::string at = where + ".interfaces";
        for (const auto &[key, value] : object_at(in.at("interfaces"), at).items()) {
            const std::string one = at + "." + key;
            unsigned long index = 0;
            if (!number_key(key, UINT32_MAX, index) || index == 0) {
                bad(at, "\"" + shown(key) +
                            "\" is not an interface index in decimal without leading zeros");
            }
            InterfaceSettings &settings = b.interfaces[static_cast<uint32_t>(index)];
            object_at(value, one);
            for (const auto &item : value.items()) {
                if (std::none_of(
                        std::begin(drav_wire_if_fields), std::end(drav_wire_if_fields),
                        [&](const drav_wire_if_field &f) { return item.key() == f.name; })) {
                    bad(one + "." + item.key(), "unknown key");
                }
            }
            for (size_t i = 0; i < settings.values.size(); ++i) {
                const drav_wire_if_field &f = drav_wire_if_fields[i];
                if (value.contains(f.name)) {
                    settings.values[i] = f.is_signed
                                             ? field<int32_t>(value, f.name, kI32, one)
                                             : int64_t{field<uint32_t>(value, f.name, kU32, one)};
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
                remember(b, {field<int32_t>(deletion, "port", kI32, one), std::nullopt});
            } else if (deletion.contains("name")) {
                remember(b, {std::nullopt, name_from(deletion.at("name"),
                                                     DRAV_WIRE_FDB_NAME_SIZE - 1, one + ".name")});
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
        std::vector<Entry> entries;
        const std::string at = where + "." + key;
        if (in.contains(key)) {
            const json &list = array_at(in.at(key), at);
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
        if (entries.size() > kMaxTableEntries) {
            bad(at, "more than " + std::to_string(kMaxTableEntries) + " entries");
        }
        table.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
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
    for (const drav_wire_table_kind &block : drav_wire_table_kinds) {
        if (!is_block_kind(block.kind) || !in.contains(block.key)) {
            continue;
        }
        const std::string at = where + "." + block.key;
        const json &entries = array_at(in.at(block.key), at);
        if (entries.size() > kMaxTableEntries) {
            bad(at, "more than " + std::to_string(kMaxTableEntries) + " entries");
        }
        Bytes &bytes = b.blocks[block.kind];
        for (size_t i = 0; i < entries.size(); ++i) {
            const Bytes entry = unhex(entries[i], at + "[" + std::to_string(i) + "]");
            if (entry.size() != block.entry_size) {
                bad(at + "[" + std::to_string(i) + "]",
                    "expected " + std::to_string(block.entry_size) + " bytes");
            }
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
    }
    return b;
}

std::string text_of(const json &value) {
    // Written on one line, without indentation. Bytes that are not valid UTF-8 are replaced rather
    // than making dump() throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One array of the state, an element a line: each element is made and
// written on its own, so that a full table never stands as JSON in memory.
class ArrayWriter {
public:
    // Begins with a comma, so another member must have been written before it. In write_json()
    // that holds because the head of a bridge has at least its mode.
    ArrayWriter(FILE *out, const char *key) : out_(out) {
        fprintf(out_, ",\n      \"%s\": [", key);
    }
    // Starts the next element, which the caller then writes.
    void next() {
        fputs(first_ ? "\n        " : ",\n        ", out_);
        first_ = false;
    }
    // The closing bracket is written when the writer goes out of scope, so its scope must end
    // before the next member is started. An array without elements comes out as [].
    ~ArrayWriter() {
        fputs(first_ ? "]" : "\n      ]", out_);
    }

private:
    FILE *out_;
    bool first_ = true;
};

}  // namespace

bool Model::write_json(FILE *out) const {
    fputs("{\n  \"bridges\": {", out);
    bool first_bridge = true;
    for (const auto &[name, b] : bridges_) {
        fprintf(out, "%s\n    %s: {", first_bridge ? "" : ",", text_of(json(name)).c_str());
        first_bridge = false;
        bool first = true;
        const json head = bridge_head_to_json(b);
        for (const auto &item : head.items()) {
            fprintf(out, "%s\n      %s: %s", first ? "" : ",", text_of(json(item.key())).c_str(),
                    text_of(item.value()).c_str());
            first = false;
        }
        {
            ArrayWriter ha(out, "ha");
            b.ha.for_each([&ha, out](const ha_entry &e) {
                ha.next();
                write_record(out, DRAV_WIRE_RECORD_HA_ENTRY, reinterpret_cast<const uint8_t *>(&e));
            });
        }
        {
            ArrayWriter hd(out, "hd");
            b.hd.for_each([&hd, out](const hd_entry &e) {
                hd.next();
                write_record(out, DRAV_WIRE_RECORD_HD_ENTRY, reinterpret_cast<const uint8_t *>(&e));
            });
        }
        for (const drav_wire_table_kind &block : drav_wire_table_kinds) {
            const Bytes &bytes = b.blocks[block.kind];
            if (!is_block_kind(block.kind) || bytes.empty()) {
                continue;
            }
            ArrayWriter entries(out, block.key);
            const size_t size = block.entry_size;
            for (size_t at = 0; at + size <= bytes.size(); at += size) {
                entries.next();
                fprintf(out, "\"%s\"", hex(bytes.data() + at, size).c_str());
            }
        }
        fputs("\n    }", out);
    }
    fputs(first_bridge ? "}\n}\n" : "\n  }\n}\n", out);
    return ferror(out) == 0;
}

namespace {

// Refuses a key longer than any of the state's before the parser copies it
// (three times over, a key of a hundred megabytes): each string of the text
// that a colon follows is a key. Values (hex strings of whole tables) may
// be long.
void refuse_long_keys(const std::string &text) {
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        const size_t start = at + 1;
        size_t end = start;
        while (end < text.size() && text[end] != '"') {
            end += text[end] == '\\' ? 2 : 1;
        }
        if (end >= text.size()) {
            return;  // the parser says where the text ends early
        }
        const size_t after = text.find_first_not_of(" \t\r\n", end + 1);
        if (end - start > kLongestKey && after != std::string::npos && text[after] == ':') {
            bad("a key at byte " + std::to_string(at) + " (\"" +
                    text.substr(start, std::min<size_t>(end - start, kLongestKey)) + "...\")",
                std::to_string(end - start) + " bytes long; none is longer than " +
                    std::to_string(kLongestKey));
        }
        at = end;
    }
}

}  // namespace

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
    std::map<std::string, TakenEntries> taken;
    // The path of the value that scope `depth` is, "" for the whole state.
    const auto path_of = [&scopes](size_t depth) {
        std::string path;
        for (size_t j = 0; j < depth; ++j) {
            if (scopes[j].object) {
                if (!path.empty()) {
                    path += '.';
                }
                path += scopes[j].key;
            } else {
                path += '[';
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
            if (!scopes.empty() && !scopes.back().object) {
                ++scopes.back().next;
            }
            if (scopes.size() == kDeepest) {
                bad(path_of(scopes.size()), "objects and arrays nested deeper than " +
                                                std::to_string(kDeepest) +
                                                "; no state nests deeper than 7");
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
            if (!scopes.empty() && !scopes.back().object) {
                ++scopes.back().next;
            }
            break;
        case json::parse_event_t::object_end: {
            // The object keeps one of two equal keys: fewer members than
            // keys given means that one came twice.
            Scope &ended = scopes.back();
            if (parsed.size() != ended.keys.size()) {
                std::sort(ended.keys.begin(), ended.keys.end());
                const auto twice = std::adjacent_find(ended.keys.begin(), ended.keys.end());
                const std::string key = twice == ended.keys.end() ? std::string("?") : *twice;
                const std::string path = path_of(scopes.size() - 1);
                bad(path.empty() ? key : path + "." + key, "a key given twice");
            }
            // An entry of a bridge's table becomes a record at once and
            // leaves the parsed document, which so never holds a table.
            const bool entry = scopes.size() == 5 && scopes[0].object &&
                               scopes[0].key == "bridges" && scopes[1].object && scopes[2].object &&
                               !scopes[3].object &&
                               (scopes[2].key == "ha" || scopes[2].key == "hd");
            if (entry) {
                TakenEntries &into = taken[scopes[1].key];
                if (scopes[2].key == "ha") {
                    into.ha.push_back(ha_from_json(parsed, path_of(4)));
                } else {
                    into.hd.push_back(hd_from_json(parsed, path_of(4)));
                }
            }
            scopes.pop_back();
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
    struct stat file {};
    if (fstat(fileno(in), &file) == 0 && S_ISREG(file.st_mode)) {
        text.reserve(static_cast<size_t>(file.st_size));
    }
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        text.append(chunk, got);
    }
    if (ferror(in) != 0) {
        throw std::runtime_error("state: the file could not be read");
    }
    refuse_long_keys(text);
    json state;
    try {
        state = json::parse(text, check);
    } catch (const json::exception &failure) {
        throw std::runtime_error(std::string("state: ") + failure.what());
    }
    load_taking(state, &taken);
}

nlohmann::json Model::to_json() const {
    // An object from the start, so that a model without bridges gives {} and not null.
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
    // The map's type is known in this source file alone, which is why the header declares a plain
    // pointer. The caller must pass this exact type or null.
    const auto *taken = static_cast<const std::map<std::string, TakenEntries> *>(taken_entries);
    object_at(state, "top level");
    only_keys(state, {"bridges"}, "");
    // Filled apart from the live state. Any error below throws before the last line, which then
    // puts the new state in place at once.
    std::map<std::string, BridgeState> loaded;
    if (state.contains("bridges")) {
        for (const auto &[name, bridge] : object_at(state.at("bridges"), "bridges").items()) {
            // The rule that an attach obeys, so each loaded bridge has a name that a request could
            // have attached.
            if (!valid_interface_name(name)) {
                bad("bridges", "\"" + name + "\" cannot name a bridge");
            }
            const TakenEntries *mine = nullptr;
            if (taken != nullptr) {
                const auto found = taken->find(name);
                // A bridge without an entry in either table has no record in the map; null then
                // means that there is nothing to add.
                mine = found == taken->end() ? nullptr : &found->second;
            }
            loaded[name] = bridge_from_json(bridge, "bridges." + name, mine);
        }
    }
    bridges_ = std::move(loaded);
}

}  // namespace standin
