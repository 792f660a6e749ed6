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
    Bytes bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            bad(where, "not a hex digit");
        }
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string mac_text(const uint8_t *addr) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
             addr[4], addr[5]);
    return text;
}

void mac_from(const json &value, uint8_t *addr, const std::string &where,
              const char *key = nullptr) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    bool ok = text.size() == 17;
    for (size_t i = 0; ok && i < 6; ++i) {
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
    if (!value.is_number_integer()) {
        bad(path(), "expected an integer");
    }
    if (value.is_number_unsigned() ? value.get<uint64_t>() > static_cast<uint64_t>(high)
                                   : (value.get<int64_t>() < low || value.get<int64_t>() > high)) {
        bad(path(), "out of range " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value.get<int64_t>();
}

constexpr int64_t kI16[] = {INT16_MIN, INT16_MAX};
constexpr int64_t kU16[] = {0, UINT16_MAX};
constexpr int64_t kI32[] = {INT32_MIN, INT32_MAX};
constexpr int64_t kU32[] = {0, UINT32_MAX};
constexpr int64_t kU8[] = {0, UINT8_MAX};

template <typename T>
T field(const json &object, const char *key, const int64_t (&range)[2], const std::string &where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        bad(where, std::string("missing \"") + key + "\"");
    }
    return static_cast<T>(number(*found, range[0], range[1], where, key));
}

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
    if (!all_zero(bytes, N)) {
        out[key] = hex(bytes, N);
    }
}

template <size_t N>
bool get_reserved(const json &in, const char *key, uint8_t (&bytes)[N], const std::string &where) {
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
        only_keys(object, known, where);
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
constexpr std::array kHaKeys = {"value_a"sv,    "addr_1"sv,      "addr_2"sv,      "addr_3"sv,
                                "value_b"sv,    "value_c"sv,     "value_d"sv,     "if_slots"sv,
                                "value_e"sv,    "entry_flags"sv, "reserved_26"sv, "reserved_52"sv,
                                "reserved_89"sv};
constexpr size_t kHaRequiredKeys = 10;
constexpr std::array kSlotKeys = {"if_index"sv, "if_value"sv};
constexpr std::array kHdKeys = {"mac_addr"sv, "id"sv, "if_index_1"sv, "if_index_2"sv,
                                "entry_value"sv};

ha_entry ha_from_json(const json &in, const std::string &where) {
    object_at(in, where);
    return with_unknown_keys_first(in, kHaKeys, where, [&] {
        ha_entry e{};
        e.value_a = field<int16_t>(in, "value_a", kI16, where);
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
        if (slots.size() != DRAV_HA_IF_SLOTS) {
            bad(where + ".if_slots", "expected 3 slots");
        }
        for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
            const json &slot = slots[i];
            const auto at = [&] { return where + ".if_slots[" + std::to_string(i) + "]"; };
            if (!slot.is_object() || slot.size() != kSlotKeys.size() ||
                !slot.contains("if_index") || !slot.contains("if_value")) {
                object_at(slot, at());
                only_keys(slot, kSlotKeys, at());
            }
            // Read at once where both are plainly in range; checked field by
            // field, with their paths, otherwise.
            const json &index = slot.at("if_index");
            const json &value = slot.at("if_value");
            if (index.is_number_unsigned() && value.is_number_unsigned() &&
                index.get<uint64_t>() <= UINT32_MAX && value.get<uint64_t>() <= UINT32_MAX) {
                e.if_slots[i].if_index = static_cast<uint32_t>(index.get<uint64_t>());
                e.if_slots[i].if_value = static_cast<uint32_t>(value.get<uint64_t>());
            } else {
                e.if_slots[i].if_index = field<uint32_t>(slot, "if_index", kU32, at());
                e.if_slots[i].if_value = field<uint32_t>(slot, "if_value", kU32, at());
            }
        }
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
        known_keys(in, kHdKeys.size(), kHdKeys, where);
        return e;
    });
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
        out[drav_wire_find_message(DRAV_NETLINK_PROTOCOL, type)->key] = value;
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
    b.ha.for_each([&out](const ha_entry &e) { out["ha"].push_back(ha_to_json(e)); });
    out["hd"] = json::array();
    b.hd.for_each([&out](const hd_entry &e) { out["hd"].push_back(hd_to_json(e)); });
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
            b.words[message.type] = field<int32_t>(in, message.key, kI32, where);
        }
    }
    if (in.contains("couple")) {
        const std::string at = where + ".couple";
        const json &couple = object_at(in.at("couple"), at);
        only_keys(couple, {"name_1", "name_2", "value"}, at);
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
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One array of the state, an element a line: each element is made and
// written on its own, so that a full table never stands as JSON in memory.
class ArrayWriter {
public:
    ArrayWriter(FILE *out, const char *key) : out_(out) {
        fprintf(out_, ",\n      \"%s\": [", key);
    }
    // Starts the next element, which the caller then writes.
    void next() {
        fputs(first_ ? "\n        " : ",\n        ", out_);
        first_ = false;
    }
    ~ArrayWriter() {
        fputs(first_ ? "]" : "\n      ]", out_);
    }

private:
    FILE *out_;
    bool first_ = true;
};

// An entry as ha_to_json() gives it, written without building it first.
void write_ha(FILE *out, const ha_entry &e) {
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

void write_hd(FILE *out, const hd_entry &e) {
    fprintf(out,
            "{\"mac_addr\": \"%s\", \"id\": \"%s\", \"if_index_1\": %u, \"if_index_2\": %u, "
            "\"entry_value\": %d}",
            mac_text(e.mac_addr).c_str(), mac_text(e.id).c_str(), e.if_index_1, e.if_index_2,
            e.entry_value);
}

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
    const auto *taken = static_cast<const std::map<std::string, TakenEntries> *>(taken_entries);
    object_at(state, "top level");
    only_keys(state, {"bridges"}, "");
    std::map<std::string, BridgeState> loaded;
    if (state.contains("bridges")) {
        for (const auto &[name, bridge] : object_at(state.at("bridges"), "bridges").items()) {
            if (!valid_interface_name(name)) {
                bad("bridges", "\"" + name + "\" cannot name a bridge");
            }
            const TakenEntries *mine = nullptr;
            if (taken != nullptr) {
                const auto found = taken->find(name);
                mine = found == taken->end() ? nullptr : &found->second;
            }
            loaded[name] = bridge_from_json(bridge, "bridges." + name, mine);
        }
    }
    bridges_ = std::move(loaded);
}

}  // namespace standin
