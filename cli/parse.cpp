// The grammar of dravctl as tables: objects, their commands, each command's
// keywords. A word picks the entry that it names exactly, or the one entry
// whose name it begins; a word that begins several names is refused with
// them all, so that no abbreviation means what its user did not see.
#include "parse.hpp"

#include <linux/netlink.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

namespace dravctl::cli {
namespace {

constexpr std::string_view kTopUsage =
    "Usage: dravctl [OPTIONS] OBJECT { COMMAND | help }\n"
    "       dravctl [OPTIONS] [-force] -batch FILE\n"
    "       dravctl help [OBJECT [COMMAND]]\n"
    "where  OBJECT  := { bridge | link | ha | hd | fdb | table }\n"
    "       OPTIONS := { -V[ersion] | -h[elp] | -j[son] | -p[retty] }\n";

// ---------------------------------------------------------------------------
// Words.

constexpr int kUnknown = -1;
constexpr int kAmbiguous = -2;

// The names of a table whose entries begin with their name: one copy of the
// code below serves every table (the tool's size on the device counts).
struct Names {
    const char *base;
    size_t stride;
    size_t count;

    [[gnu::always_inline]] std::string_view operator[](size_t i) const {
        std::string_view name;
        memcpy(&name, base + i * stride, sizeof name);
        return name;
    }
};

template <typename Entry>
Names names(std::span<const Entry> table) {
    static_assert(offsetof(Entry, name) == 0);
    return {reinterpret_cast<const char *>(table.data()), sizeof(Entry), table.size()};
}

// A batch line matches every one of its words against a table, so the names
// are told apart cheaply first: most differ from the word in their first
// letter, and those that share a stem ("value-a", "value-b") in the word's
// last one.
int match(Names table, const char *word) {
    const size_t length = strlen(word);
    if (length == 0) {
        return kUnknown;
    }
    const char first = word[0];
    const char last = word[length - 1];
    int found = kUnknown;
    for (size_t i = 0; i < table.count; ++i) {
        const std::string_view name = table[i];
        if (name.size() < length || name[0] != first || name[length - 1] != last ||
            memcmp(name.data(), word, length) != 0) {
            continue;
        }
        if (name.size() == length) {
            return static_cast<int>(i);
        }
        found = found == kUnknown ? static_cast<int>(i) : kAmbiguous;
    }
    return found;
}

template <typename Entry>
int match(std::span<const Entry> table, const char *word) {
    return match(names(table), word);
}

// What is wrong with a word that `match` did not take: `unknown WHAT "word"`,
// or `"word" is ambiguous: NAME, NAME, ...` with every name that it begins.
void no_match(Names table, const char *word, int index, const char *what, char *out, size_t size) {
    if (index != kAmbiguous) {
        snprintf(out, size, "unknown %s \"%s\"", what, word);
        return;
    }
    size_t used = 0;
    auto add = [&](const char *format, const char *text, int length) {
        const int n = snprintf(out + used, size - used, format, length, text);
        used = n < 0 ? used : used + static_cast<size_t>(n);
        if (used >= size) {
            used = size - 1;
        }
    };
    add("\"%.*s\" is ambiguous:", word, static_cast<int>(strlen(word)));
    const char *separator = " %.*s";
    for (size_t i = 0; i < table.count; ++i) {
        if (table[i].starts_with(word)) {
            add(separator, table[i].data(), static_cast<int>(table[i].size()));
            separator = ", %.*s";
        }
    }
}

// Decimal, or hexadecimal after 0x, with an optional minus sign. Values
// beyond the 64-bit range count as not a number only by their range.
enum class Number { ok, not_a_number, too_big };

Number parse_number(const char *text, int64_t &out) {
    const char *p = text;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0') {
        return Number::not_a_number;
    }
    uint64_t magnitude = 0;
    bool big = false;
    for (; *p != '\0'; ++p) {
        const int digit = hex_digit(*p);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return Number::not_a_number;
        }
        if (magnitude > (UINT64_C(1) << 40)) {
            big = true;  // far outside every field; keep reading for the syntax
        } else {
            magnitude = magnitude * base + static_cast<unsigned>(digit);
        }
    }
    if (big) {
        return Number::too_big;
    }
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return Number::ok;
}

// aa:bb:cc:dd:ee:ff, one or two hex digits a byte.
bool parse_mac(const char *text, uint8_t (&out)[kMacSize]) {
    const char *p = text;
    for (size_t i = 0; i < kMacSize; ++i) {
        int value = 0;
        int digits = 0;
        for (int digit; digits < 2 && (digit = hex_digit(*p)) >= 0; ++p, ++digits) {
            value = value * 16 + digit;
        }
        if (digits == 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
        if (i + 1 < kMacSize) {
            if (*p != ':') {
                return false;
            }
            ++p;
        }
    }
    return *p == '\0';
}

// Bytes as hex digit pairs, optionally separated by ':'.
bool parse_hex(const char *text, uint8_t *out, size_t capacity, uint32_t &length) {
    size_t n = 0;
    const char *p = text;
    while (*p != '\0') {
        const int high = hex_digit(p[0]);
        const int low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0 || n == capacity) {
            return false;
        }
        out[n++] = static_cast<uint8_t>(high * 16 + low);
        p += 2;
        if (*p == ':' && p[1] != '\0') {
            ++p;
        }
    }
    length = static_cast<uint32_t>(n);
    return true;
}

// ---------------------------------------------------------------------------
// The cursor over one command's arguments, and its messages.

struct Command;

struct Cursor {
    std::span<const char *const> words;
    size_t pos;
    Request &request;
    ParseResult &result;

    bool more() const {
        return pos < words.size();
    }
    const char *peek() const {
        return more() ? words[pos] : nullptr;
    }
    const char *next() {
        return more() ? words[pos++] : nullptr;
    }

    // Sets the usage error and returns false.
    [[gnu::format(printf, 2, 3)]] bool fail(const char *format, ...) {
        char text[200];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        result.status = ParseStatus::usage_error;
        snprintf(result.message, sizeof result.message, "dravctl: %.*s %.*s: %s",
                 static_cast<int>(request.object.size()), request.object.data(),
                 static_cast<int>(request.command.size()), request.command.data(), text);
        snprintf(result.hint, sizeof result.hint, "Try \"dravctl %.*s %.*s help\".",
                 static_cast<int>(request.object.size()), request.object.data(),
                 static_cast<int>(request.command.size()), request.command.data());
        return false;
    }

    bool end() {
        return more() ? fail("unexpected argument \"%s\"", peek()) : true;
    }

    // The usage error for a word that `match` did not take from `table`.
    bool unmatched(Names table, const char *word, int index, const char *what) {
        char text[160];
        no_match(table, word, index, what, text, sizeof text);
        return fail("%s", text);
    }
    template <typename Entry>
    bool unmatched(std::span<const Entry> table, const char *word, int index, const char *what) {
        return unmatched(names(table), word, index, what);
    }

    bool bridge() {
        const char *name = next();
        if (name == nullptr) {
            return fail("missing bridge name");
        }
        const size_t length = strlen(name);
        if (length == 0 || length >= DRAV_BRIDGE_NAME_SIZE) {
            return fail("bridge name \"%s\" is not 1 to %d characters", name,
                        DRAV_BRIDGE_NAME_SIZE - 1);
        }
        request.bridge = name;
        return true;
    }

    const char *value_of(const char *what) {
        const char *word = next();
        if (word == nullptr) {
            fail("missing value after \"%s\"", what);
        }
        return word;
    }

    bool number64(const char *what, int64_t min, int64_t max, int64_t &value) {
        const char *word = value_of(what);
        if (word == nullptr) {
            return false;
        }
        switch (parse_number(word, value)) {
        case Number::not_a_number:
            return fail("%s \"%s\" is not a number", what, word);
        case Number::too_big:
            break;
        case Number::ok:
            if (value >= min && value <= max) {
                return true;
            }
            break;
        }
        return fail("%s \"%s\" is out of range (%lld to %lld)", what, word,
                    static_cast<long long>(min), static_cast<long long>(max));
    }

    template <typename T>
    bool number(const char *what, int64_t min, int64_t max, T &out) {
        int64_t value = 0;
        if (!number64(what, min, max, value)) {
            return false;
        }
        out = static_cast<T>(value);
        return true;
    }

    bool int32(const char *what, int32_t &out) {
        return number(what, INT32_MIN, INT32_MAX, out);
    }

    bool mac(const char *what, uint8_t (&out)[kMacSize]) {
        const char *word = value_of(what);
        if (word == nullptr) {
            return false;
        }
        return parse_mac(word, out)
                   ? true
                   : fail("%s \"%s\" is not a MAC address (aa:bb:cc:dd:ee:ff)", what, word);
    }

    bool on_off(const char *what, int32_t &out) {
        const char *word = value_of(what);
        if (word == nullptr) {
            return false;
        }
        if (strcmp(word, "on") == 0) {
            out = 1;
        } else if (strcmp(word, "off") == 0) {
            out = 0;
        } else {
            return fail("%s \"%s\" is neither \"on\" nor \"off\"", what, word);
        }
        return true;
    }

    // A name for a fixed field of `limit` characters at most.
    bool name(const char *what, size_t limit, const char *&out) {
        const char *word = value_of(what);
        if (word == nullptr) {
            return false;
        }
        const size_t length = strlen(word);
        if (length == 0 || length > limit) {
            return fail("%s \"%s\" is not 1 to %zu characters", what, word, limit);
        }
        out = word;
        return true;
    }

    // An interface name. Whether an interface has it is for the request to
    // find out: the library looks each name up, and the tool looks again only
    // to say which one is missing.
    bool dev(const char *&out) {
        const char *word = value_of("dev");
        if (word == nullptr) {
            return false;
        }
        if (word[0] == '\0' || strlen(word) >= IFNAMSIZ) {
            return fail("cannot find device \"%s\"", word);
        }
        out = word;
        return true;
    }

    bool hex(const char *what, uint32_t min_len, uint32_t max_len) {
        const char *word = value_of(what);
        if (word == nullptr) {
            return false;
        }
        uint32_t length = 0;
        if (!parse_hex(word, request.data, max_len, length) || length < min_len) {
            if (min_len == max_len) {
                return fail("%s \"%s\" is not %u bytes of hex", what, word, max_len);
            }
            return fail("%s \"%s\" is not %u to %u bytes of hex", what, word, min_len, max_len);
        }
        request.data_len = length;
        return true;
    }
};

// Keyword tables. `Keywords` reads keywords until the words end, refusing an
// unknown one and one given twice, and hands each to the command's own
// switch.
struct Keyword {
    std::string_view name;
    int field = 0;  // what the keyword fills, where tables share fields
};

// A handler of keywords, by reference and without a template per caller.
class KeywordHandler {
public:
    // The caller's lambda lives until the end of the call that it is passed to.
    template <typename F>
    KeywordHandler(F &&handle)  // NOLINT: made from the caller's lambda
        : context_(const_cast<void *>(static_cast<const void *>(&handle))),
          call_([](void *f, int index) {
              return (*static_cast<std::remove_reference_t<F> *>(f))(index);
          }) {}
    bool operator()(int index) const {
        return call_(context_, index);
    }

private:
    void *context_;
    bool (*call_)(void *, int);
};

bool keywords(Cursor &c, std::span<const Keyword> table, uint32_t &seen, KeywordHandler handle,
              uint32_t repeatable = 0) {
    // Keywords mostly come in their table's order (as `ha show` prints
    // them): the one after the last is tried first, and taken when the word
    // is its name exactly, which no other name can then outrank.
    size_t expected = 0;
    while (c.more()) {
        const char *word = c.next();
        int index = kUnknown;
        if (expected < table.size()) {
            const std::string_view name = table[expected].name;
            if (strncmp(word, name.data(), name.size()) == 0 && word[name.size()] == '\0') {
                index = static_cast<int>(expected);
            }
        }
        if (index < 0) {
            index = match(table, word);
        }
        expected = static_cast<size_t>(index) + 1;
        if (index < 0) {
            return c.unmatched(table, word, index, "keyword");
        }
        const uint32_t bit = UINT32_C(1) << index;
        if ((seen & bit) != 0 && (repeatable & bit) == 0) {
            return c.fail("\"%.*s\" given twice", static_cast<int>(table[index].name.size()),
                          table[index].name.data());
        }
        seen |= bit;
        if (!handle(index)) {
            return false;
        }
    }
    return true;
}

bool require(Cursor &c, uint32_t seen, uint32_t bit, const char *what) {
    return (seen & bit) != 0 ? true : c.fail("missing \"%s\"", what);
}

// ---------------------------------------------------------------------------
// bridge

bool parse_bridge_only(Cursor &c) {
    return c.bridge() && c.end();
}

bool parse_bridge_mode(Cursor &c) {
    return c.bridge() && c.number("mode", 0, 1, c.request.value) && c.end();
}

constexpr Keyword kBridgeSettings[] = {
    {"tcpsp"},           {"followre"},           {"flood-limit"}, {"couple"},   {"path-switch"},
    {"path-switch-adv"}, {"end-marker-timeout"}, {"event-info"},  {"snooping"},
};

// The settings' operations follow the order of kBridgeSettings.
static_assert(static_cast<int>(Op::bridge_snooping) - static_cast<int>(Op::bridge_tcpsp) == 8);

bool parse_bridge_set(Cursor &c) {
    if (!c.bridge()) {
        return false;
    }
    const char *word = c.next();
    if (word == nullptr) {
        return c.fail("missing setting");
    }
    Request &r = c.request;
    const int setting = match(std::span<const Keyword>(kBridgeSettings), word);
    if (setting < 0) {
        return c.unmatched(std::span<const Keyword>(kBridgeSettings), word, setting, "setting");
    }
    r.op = static_cast<Op>(static_cast<int>(Op::bridge_tcpsp) + setting);
    const char *what = kBridgeSettings[setting].name.data();
    bool ok = false;
    switch (r.op) {
    case Op::bridge_couple:
        ok = c.name(what, DRAV_BRIDGE_NAME_SIZE, r.name_1) &&
             c.name(what, DRAV_BRIDGE_NAME_SIZE, r.name_2) && c.int32(what, r.value_2);
        break;
    case Op::bridge_path_switch:
        ok = c.hex(what, 4, 4);
        break;
    case Op::bridge_path_switch_adv:
        ok = c.number(what, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST, DRAV_MSG_PATH_SWITCH_ADVANCED_LAST,
                      r.type) &&
             c.int32(what, r.value_2);
        break;
    case Op::bridge_event_info:
        ok = c.number(what, 0, MAX_LINKS - 1, r.protocol) &&
             c.number(what, 0, UINT16_MAX, r.type) && c.int32(what, r.value_2);
        break;
    case Op::bridge_snooping:
        ok = c.number(what, 0, UINT16_MAX, r.type) && c.hex(what, 0, kMaxDataBytes);
        break;
    default:  // tcpsp, followre, flood-limit, end-marker-timeout
        ok = c.int32(what, r.value);
        break;
    }
    return ok && c.end();
}

// ---------------------------------------------------------------------------
// link

constexpr Keyword kLinkKeywords[] = {
    {"dev"},    {"bridge"}, {"group"}, {"broadcast"}, {"type"},
    {"compat"}, {"class"},  {"path"},  {"needha"},
};

// The settings' operations follow the order of kLinkKeywords from "group".
static_assert(static_cast<int>(Op::link_needha) - static_cast<int>(Op::link_group) == 6);

bool parse_link_set(Cursor &c) {
    Request &r = c.request;
    uint32_t seen = 0;
    bool setting = false;
    const bool ok = keywords(c, kLinkKeywords, seen, [&](int index) {
        if (index == 0) {
            return c.dev(r.name_1);
        }
        if (index == 1) {
            return c.bridge();
        }
        if (setting) {
            return c.fail("one setting at a time");
        }
        setting = true;
        r.op = static_cast<Op>(static_cast<int>(Op::link_group) + index - 2);
        const char *what = kLinkKeywords[index].name.data();
        switch (r.op) {
        case Op::link_group:
            return c.int32(what, r.value) && c.int32(what, r.value_2);
        case Op::link_broadcast:
        case Op::link_needha:
            return c.on_off(what, r.value);
        default:
            return c.int32(what, r.value);
        }
    });
    return ok && require(c, seen, 1u << 0, "dev IF") && require(c, seen, 1u << 1, "bridge BR") &&
           (setting ? true : c.fail("missing setting"));
}

// ---------------------------------------------------------------------------
// ha

constexpr Keyword kHaAddKeywords[] = {
    {"dev", ha_dev},         {"value-a", ha_value_a}, {"addr-1", ha_addr_1},
    {"addr-2", ha_addr_2},   {"addr-3", ha_addr_3},   {"value-b", ha_value_b},
    {"value-c", ha_value_c}, {"value-d", ha_value_d}, {"value-e", ha_value_e},
    {"local", ha_local},     {"aggr", ha_aggr},       {"flags", ha_flags},
};

constexpr Keyword kHaSetKeywords[] = {
    {"dev", ha_dev},         {"value-a", ha_value_a}, {"addr-1", ha_addr_1},
    {"addr-2", ha_addr_2},   {"addr-3", ha_addr_3},   {"value-b", ha_value_b},
    {"value-c", ha_value_c}, {"value-d", ha_value_d}, {"value-e", ha_value_e},
};

// What the library's set carries: one interface, no addr-3.
constexpr Keyword kHaReplaceKeywords[] = {
    {"dev", ha_dev},         {"value-a", ha_value_a}, {"addr-1", ha_addr_1},
    {"addr-2", ha_addr_2},   {"value-b", ha_value_b}, {"value-c", ha_value_c},
    {"value-d", ha_value_d}, {"value-e", ha_value_e},
};

constexpr Keyword kHaAggrKeywords[] = {
    {"addr-2", ha_addr_2},   {"dev", ha_dev},         {"value-a", ha_value_a},
    {"value-d", ha_value_d}, {"value-e", ha_value_e},
};

constexpr Keyword kHaDelKeywords[] = {
    {"addr-2", ha_addr_2},
    {"value-a", ha_value_a},
    {"value-d", ha_value_d},
    {"value-e", ha_value_e},
};

constexpr Keyword kHaKeyKeywords[] = {{"addr-2", ha_addr_2}, {"value-a", ha_value_a}};

// An interface of an entry, in the next free slot, with the slot's value
// after it where the command takes one.
bool ha_slot(Cursor &c, bool with_value) {
    Request &r = c.request;
    if (r.dev_count == DRAV_HA_IF_SLOTS) {
        return c.fail("at most %d interfaces", DRAV_HA_IF_SLOTS);
    }
    const uint32_t slot = r.dev_count++;
    if (!c.dev(r.devs[slot])) {
        return false;
    }
    int64_t value = 0;
    const char *word = c.peek();
    if (with_value && word != nullptr && parse_number(word, value) != Number::not_a_number) {
        return c.number("dev value", 0, UINT8_MAX, r.dev_values[slot]);
    }
    return true;
}

bool ha_field(Cursor &c, int field, bool slot_values) {
    Request &r = c.request;
    r.named |= 1u << field;
    switch (field) {
    case ha_dev:
        return ha_slot(c, slot_values);
    case ha_value_a:
        return c.number("value-a", INT16_MIN, INT16_MAX, r.value_a);
    case ha_addr_1:
        return c.mac("addr-1", r.addr_1);
    case ha_addr_2:
        return c.mac("addr-2", r.addr_2);
    case ha_addr_3:
        return c.mac("addr-3", r.addr_3);
    case ha_value_b:
        return c.number("value-b", 0, UINT16_MAX, r.value_b);
    case ha_value_c:
        return c.number("value-c", 0, UINT16_MAX, r.value_c);
    case ha_value_d:
        return c.number("value-d", INT16_MIN, INT16_MAX, r.value_d);
    case ha_value_e:
        return c.int32("value-e", r.value_e);
    case ha_local:
        r.ha_flags |= DRAV_HA_LOCAL_BIT;
        return true;
    case ha_aggr:
        r.ha_flags |= DRAV_HA_AGGR_BIT;
        return true;
    default: {
        uint8_t bits = 0;
        if (!c.number("flags", 0, UINT8_MAX, bits)) {
            return false;
        }
        r.ha_flags |= bits;
        return true;
    }
    }
}

// An entry's fields by keyword; `required` are the fields that must be named
// (the key's addr-2 always, an interface where the request needs one).
// Interfaces may be named up to three times where `slot_values` allows a
// value after each, else once.
bool parse_ha_fields(Cursor &c, std::span<const Keyword> table, uint32_t required,
                     bool slot_values) {
    if (!c.bridge()) {
        return false;
    }
    uint32_t seen = 0;
    uint32_t repeatable = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].field == ha_dev && slot_values) {
            repeatable |= 1u << i;
        }
    }
    if (!keywords(
            c, table, seen, [&](int index) { return ha_field(c, table[index].field, slot_values); },
            repeatable)) {
        return false;
    }
    if ((required & (1u << ha_addr_2)) != 0 && (c.request.named & (1u << ha_addr_2)) == 0) {
        return c.fail("missing \"addr-2 MAC\"");
    }
    if ((required & (1u << ha_dev)) != 0 && c.request.dev_count == 0) {
        return c.fail("missing \"dev IF\"");
    }
    return true;
}

constexpr uint32_t kNeedsKey = 1u << ha_addr_2;
constexpr uint32_t kNeedsDev = 1u << ha_dev;

bool parse_ha_add(Cursor &c) {
    return parse_ha_fields(c, kHaAddKeywords, kNeedsKey | kNeedsDev, true);
}
bool parse_ha_set(Cursor &c) {
    return parse_ha_fields(c, kHaSetKeywords, kNeedsKey, true);
}
bool parse_ha_replace(Cursor &c) {
    return parse_ha_fields(c, kHaReplaceKeywords, kNeedsKey | kNeedsDev, false);
}
bool parse_ha_aggr(Cursor &c) {
    return parse_ha_fields(c, kHaAggrKeywords, kNeedsKey | kNeedsDev, true);
}
bool parse_ha_del(Cursor &c) {
    return parse_ha_fields(c, kHaDelKeywords, kNeedsKey, false);
}
bool parse_ha_toggle(Cursor &c) {
    return parse_ha_fields(c, kHaKeyKeywords, kNeedsKey, false);
}

bool parse_bridge_number(Cursor &c) {
    return c.bridge() && c.int32(c.request.command.data(), c.request.value) && c.end();
}

constexpr Keyword kShowKeywords[] = {{"secondary"}};

bool parse_ha_show(Cursor &c) {
    uint32_t seen = 0;
    if (!c.bridge() || !keywords(c, kShowKeywords, seen, [](int) { return true; })) {
        return false;
    }
    c.request.secondary = seen != 0;
    return true;
}

// ---------------------------------------------------------------------------
// hd

constexpr Keyword kHdKeywords[] = {{"mac"}, {"id"}, {"dev"}, {"value"}};

bool parse_hd_entry(Cursor &c, bool with_value) {
    if (!c.bridge()) {
        return false;
    }
    Request &r = c.request;
    uint32_t seen = 0;
    const bool ok = keywords(
        c, kHdKeywords, seen,
        [&](int index) {
            switch (index) {
            case 0:
                return c.mac("mac", r.mac);
            case 1:
                return c.mac("id", r.id);
            case 2:
                if (r.dev_count == 2) {
                    return c.fail("\"dev\" given more than twice");
                }
                return c.dev(r.devs[r.dev_count++]);
            default:
                return with_value ? c.int32("value", r.hd_value)
                                  : c.fail("unknown keyword \"value\"");
            }
        },
        1u << 2);
    return ok && require(c, seen, 1u << 0, "mac MAC") && require(c, seen, 1u << 1, "id MAC") &&
           (r.dev_count == 2 ? true : c.fail("missing \"dev IF dev IF\""));
}

bool parse_hd_add(Cursor &c) {
    return parse_hd_entry(c, true);
}
bool parse_hd_set(Cursor &c) {
    return parse_hd_entry(c, false);
}

constexpr Keyword kHdDelKeywords[] = {{"mac"}, {"id"}};

bool parse_hd_del(Cursor &c) {
    if (!c.bridge()) {
        return false;
    }
    const char *word = c.next();
    if (word == nullptr) {
        return c.fail("missing \"mac MAC\" or \"id MAC\"");
    }
    const int index = match(std::span<const Keyword>(kHdDelKeywords), word);
    switch (index) {
    case 0:
        c.request.op = Op::hd_del_mac;
        return c.mac("mac", c.request.mac) && c.end();
    case 1:
        c.request.op = Op::hd_del_id;
        return c.mac("id", c.request.id) && c.end();
    default:
        return c.unmatched(std::span<const Keyword>(kHdDelKeywords), word, index, "keyword");
    }
}

// ---------------------------------------------------------------------------
// fdb

constexpr Keyword kFdbDelKeywords[] = {{"port"}, {"name"}};

bool parse_fdb_del(Cursor &c) {
    if (!c.bridge()) {
        return false;
    }
    const char *word = c.next();
    if (word == nullptr) {
        return c.fail("missing \"port N\" or \"name NAME\"");
    }
    const int index = match(std::span<const Keyword>(kFdbDelKeywords), word);
    switch (index) {
    case 0:
        c.request.op = Op::fdb_del_port;
        return c.int32("port", c.request.value) && c.end();
    case 1:
        c.request.op = Op::fdb_del_name;
        return c.name("name", DRAV_BRIDGE_NAME_SIZE - 1, c.request.name_1) && c.end();
    default:
        return c.unmatched(std::span<const Keyword>(kFdbDelKeywords), word, index, "keyword");
    }
}

// ---------------------------------------------------------------------------
// table

struct TableName {
    std::string_view name;
    uint32_t kind;
};

// The directions of each table kind, by kind.
constexpr uint8_t kGet = 1;
constexpr uint8_t kSet = 2;
constexpr uint8_t kTableDirections[DRAV_TABLE_KIND_COUNT] = {
    kGet | kSet, kGet | kSet, kGet, kGet, kGet, kSet, kSet, kGet, kGet,
};

constexpr TableName kTableNames[] = {
    {"ha", DRAV_TABLE_HA},
    {"hd", DRAV_TABLE_HD},
    {"fdb", DRAV_TABLE_FDB},
    {"ha-secondary", DRAV_TABLE_HA_SECONDARY},
};

bool table_kind(Cursor &c) {
    const char *word = c.peek();
    if (word == nullptr) {
        return c.fail("missing table kind");
    }
    const int index = match(std::span<const TableName>(kTableNames), word);
    if (index >= 0) {
        c.request.table_kind = kTableNames[index].kind;
        c.next();
    } else if (index == kAmbiguous) {
        return c.unmatched(std::span<const TableName>(kTableNames), word, index, "table kind");
    } else if (!c.number("table kind", 0, DRAV_TABLE_KIND_COUNT - 1, c.request.table_kind)) {
        return false;
    }
    // Each kind offers a read, a write or both; the other is the tool's to refuse.
    const bool get = kTableDirections[c.request.table_kind] & kGet;
    const bool set = kTableDirections[c.request.table_kind] & kSet;
    if (c.request.op == Op::table_show ? !get : !set) {
        return c.fail("table kind %u cannot be %s", c.request.table_kind,
                      get ? "written, only read" : "read, only written");
    }
    return true;
}

bool parse_table_show(Cursor &c) {
    return c.bridge() && table_kind(c) && c.end();
}

bool parse_table_set(Cursor &c) {
    if (!c.bridge() || !table_kind(c)) {
        return false;
    }
    c.request.file = c.next();
    return c.request.file != nullptr ? c.end() : c.fail("missing FILE");
}

// ---------------------------------------------------------------------------
// The tables of objects and commands.

struct Command {
    std::string_view name;
    Op op;  // Op::count: the parser sets it
    bool (*parse)(Cursor &);
    std::string_view usage;  // after "dravctl OBJECT "
};

struct Object {
    std::string_view name;
    std::span<const Command> commands;
    std::string_view where;  // what the usage's placeholders mean
};

constexpr Command kBridgeCommands[] = {
    {"attach", Op::bridge_attach, parse_bridge_only, "attach BR"},
    {"detach", Op::bridge_detach, parse_bridge_only, "detach BR"},
    {"mode", Op::bridge_mode, parse_bridge_mode, "mode BR { 0 | 1 }"},
    {"set", Op::count, parse_bridge_set,
     "set BR { tcpsp N | followre N | flood-limit N | couple NAME NAME N |\n"
     "path-switch HEX4 | path-switch-adv TYPE N | end-marker-timeout N |\n"
     "event-info PROTO MSGTYPE N | snooping MSGTYPE HEX }"},
};

constexpr Command kLinkCommands[] = {
    {"set", Op::count, parse_link_set,
     "set dev IF bridge BR { group N N | broadcast { on | off } | type N |\n"
     "compat N | class N | path N | needha { on | off } }"},
};

constexpr Command kHaCommands[] = {
    {"add", Op::ha_add, parse_ha_add,
     "add BR addr-2 MAC dev IF [ VALUE ] [ dev IF [ VALUE ] [ dev IF [ VALUE ] ] ]\n"
     "[ value-a N ] [ addr-1 MAC ] [ addr-3 MAC ] [ value-b N ] [ value-c N ]\n"
     "[ value-d N ] [ value-e N ] [ local ] [ aggr ] [ flags N ]"},
    {"set", Op::ha_set, parse_ha_set,
     "set BR addr-2 MAC [ value-a N ] [ dev IF [ VALUE ] ... ] [ addr-1 MAC ] [ addr-3 MAC ]\n"
     "[ value-b N ] [ value-c N ] [ value-d N ] [ value-e N ]\n"
     "(reads the entry and changes only the fields named)"},
    {"replace", Op::ha_replace, parse_ha_replace,
     "replace BR addr-2 MAC dev IF [ value-a N ] [ addr-1 MAC ]\n"
     "[ value-b N ] [ value-c N ] [ value-d N ] [ value-e N ]\n"
     "(sends a whole entry: the fields not named are zero)"},
    {"aggr", Op::ha_aggr, parse_ha_aggr,
     "aggr BR addr-2 MAC dev IF [ VALUE ] [ dev IF [ VALUE ] [ dev IF [ VALUE ] ] ]\n"
     "[ value-a N ] [ value-d N ] [ value-e N ]\n"
     "(reads the entry and makes it an aggr entry over these interfaces)"},
    {"del", Op::ha_del, parse_ha_del,
     "del BR addr-2 MAC [ value-a N ] [ value-d N ] [ value-e N ]"},
    {"toggle-local", Op::ha_toggle_local, parse_ha_toggle,
     "toggle-local BR addr-2 MAC [ value-a N ]"},
    {"aging", Op::ha_aging, parse_bridge_number, "aging BR N"},
    {"flush", Op::ha_flush, parse_bridge_only, "flush BR"},
    {"show", Op::ha_show, parse_ha_show, "show BR [ secondary ]"},
};

constexpr Command kHdCommands[] = {
    {"add", Op::hd_add, parse_hd_add, "add BR mac MAC id MAC dev IF dev IF [ value N ]"},
    {"set", Op::hd_set, parse_hd_set, "set BR mac MAC id MAC dev IF dev IF"},
    {"del", Op::count, parse_hd_del, "del BR { mac MAC | id MAC }"},
    {"flush", Op::hd_flush, parse_bridge_only, "flush BR"},
    {"show", Op::hd_show, parse_bridge_only, "show BR"},
};

constexpr Command kFdbCommands[] = {
    {"del", Op::count, parse_fdb_del, "del BR { port N | name NAME }"},
    {"hold-time", Op::fdb_hold_time, parse_bridge_number, "hold-time BR N"},
    {"show", Op::fdb_show, parse_bridge_only, "show BR"},
};

constexpr Command kTableCommands[] = {
    {"show", Op::table_show, parse_table_show, "show BR KIND"},
    {"set", Op::table_set, parse_table_set, "set BR KIND FILE"},
};

constexpr Object kObjects[] = {
    {"bridge", kBridgeCommands,
     "where  BR := a bridge name of at most 15 characters\n"
     "       N := a 32-bit signed number (decimal or 0x hex)\n"
     "       NAME := at most 16 characters; HEX4 := 4 bytes as hex, in memory order\n"
     "       TYPE := 1536 to 1539; PROTO := a netlink protocol, 0 to 31\n"
     "       MSGTYPE := 0 to 65535; HEX := 0 to 1024 bytes as hex\n"
     "       The module reads no setting back: nothing shows what was set.\n"},
    {"link", kLinkCommands,
     "where  IF := an existing interface; BR := a bridge name\n"
     "       N := a 32-bit signed number (decimal or 0x hex)\n"
     "       The module reads no setting back: nothing shows what was set.\n"},
    {"ha", kHaCommands,
     "where  value-a, value-d := -32768 to 32767; value-b, value-c := 0 to 65535\n"
     "       value-e, N := a 32-bit signed number; VALUE, flags := 0 to 255\n"
     "       MAC := aa:bb:cc:dd:ee:ff; IF := an existing interface, or ifN for index N\n"
     "       (if0: an empty slot). An entry's key is value-a (0 if not named) and addr-2.\n"
     "       A line of ha show is valid after \"ha add BR\".\n"},
    {"hd", kHdCommands,
     "where  MAC := aa:bb:cc:dd:ee:ff; IF := an existing interface\n"
     "       N := a 32-bit signed number. A line of hd show is valid after \"hd add BR\".\n"},
    {"fdb", kFdbCommands, "where  N := a 32-bit signed number; NAME := at most 15 characters\n"},
    {"table", kTableCommands,
     "where  KIND := { ha | hd | fdb | ha-secondary | 0 to 8 }; show reads kinds 0 to 4, 7\n"
     "and 8, set writes kinds 0, 1, 5 and 6\n"
     "       FILE := entries as hex, one a line, '#' comments; - for standard input\n"
     "       set on ha and hd adds the entries (an entry with the same key is replaced);\n"
     "       set on kinds 5 and 6 replaces the whole table with the entries\n"},
};

void help_text(ParseResult &result, const Object &object, const Command *only) {
    size_t used = 0;
    auto add = [&](const char *format, auto... args) {
        const int n =
            snprintf(result.help_buf + used, sizeof result.help_buf - used, format, args...);
        if (n > 0) {
            used += static_cast<size_t>(n);
            if (used >= sizeof result.help_buf) {
                used = sizeof result.help_buf - 1;
            }
        }
    };
    bool first = true;
    for (const Command &command : object.commands) {
        if (only != nullptr && &command != only) {
            continue;
        }
        // Continuation lines stand under the command's first argument.
        const int indent = static_cast<int>(sizeof "Usage: dravctl  " - 1 + object.name.size() +
                                            command.name.size());
        add("%s dravctl %.*s ", first ? "Usage:" : "      ", static_cast<int>(object.name.size()),
            object.name.data());
        std::string_view usage = command.usage;
        for (size_t end; (end = usage.find('\n')) != std::string_view::npos;
             usage.remove_prefix(end + 1)) {
            add("%.*s\n%*s", static_cast<int>(end), usage.data(), indent, "");
        }
        add("%.*s\n", static_cast<int>(usage.size()), usage.data());
        first = false;
    }
    add("%.*s", static_cast<int>(object.where.size()), object.where.data());
    result.status = ParseStatus::help;
    result.help = std::string_view(result.help_buf, used);
}

ParseStatus top_level_error(ParseResult &result, const char *format, const char *word) {
    result.status = ParseStatus::usage_error;
    snprintf(result.message, sizeof result.message, format, word);
    snprintf(result.hint, sizeof result.hint, "Try \"dravctl help\".");
    return result.status;
}

// A word that `match` did not take from `table`, in `where` ("" at the top,
// "OBJECT: " below it), with the hint to `hint_object` ("" for the top).
ParseStatus unmatched(ParseResult &result, std::string_view where, Names table, const char *word,
                      int index, const char *what, std::string_view hint_object) {
    char text[200];
    no_match(table, word, index, what, text, sizeof text);
    result.status = ParseStatus::usage_error;
    snprintf(result.message, sizeof result.message, "dravctl: %.*s%s",
             static_cast<int>(where.size()), where.data(), text);
    if (hint_object.empty()) {
        snprintf(result.hint, sizeof result.hint, "Try \"dravctl help\".");
    } else {
        snprintf(result.hint, sizeof result.hint, "Try \"dravctl %.*s help\".",
                 static_cast<int>(hint_object.size()), hint_object.data());
    }
    return result.status;
}

bool is_help(const char *word) {
    return strcmp(word, "help") == 0;
}

// `help [OBJECT [COMMAND]]`
ParseStatus parse_help(std::span<const char *const> words, ParseResult &result) {
    if (words.empty()) {
        result.status = ParseStatus::help;
        result.help = kTopUsage;
        return result.status;
    }
    const int object = match(std::span<const Object>(kObjects), words[0]);
    if (object < 0) {
        return unmatched(result, "", names(std::span<const Object>(kObjects)), words[0], object,
                         "object", "");
    }
    const Command *only = nullptr;
    if (words.size() > 1) {
        const int command = match(kObjects[object].commands, words[1]);
        if (command < 0) {
            return unmatched(result, "help: ", names(kObjects[object].commands), words[1], command,
                             "command", "");
        }
        only = &kObjects[object].commands[static_cast<size_t>(command)];
    }
    help_text(result, kObjects[object], only);
    return result.status;
}

}  // namespace

int hex_digit(int c) {
    // One subtraction and compare a range: 'A' to 'F' become 'a' to 'f'
    // with the 0x20 bit, and no other character does.
    const unsigned digit = static_cast<unsigned>(c) - '0';
    if (digit < 10) {
        return static_cast<int>(digit);
    }
    const unsigned letter = (static_cast<unsigned>(c) | 0x20) - 'a';
    return letter < 6 ? static_cast<int>(letter) + 10 : -1;
}

std::string_view top_usage() {
    return kTopUsage;
}

namespace {

// Starts a record afresh, once for every line of a batch. Assigning a new
// one would copy a kilobytes-long image of zeros that the compiler keeps for
// it in the executable, and the buffers at the end need no clearing: a
// request's data is read only up to data_len, a result's texts only once
// written.
void reset(Request &request) {
    static_assert(std::is_trivially_copyable_v<Request>);
    memset(static_cast<void *>(&request), 0, offsetof(Request, data));
}

void reset(ParseResult &result) {
    result.status = ParseStatus::ok;
    result.help = {};
    result.message[0] = '\0';
    result.hint[0] = '\0';
}

}  // namespace

ParseStatus parse_command(std::span<const char *const> words, Request &request,
                          ParseResult &result) {
    reset(result);
    reset(request);
    request.op = Op::count;
    if (words.empty()) {
        return top_level_error(result, "dravctl: missing %s", "object");
    }
    if (is_help(words[0])) {
        return parse_help(words.subspan(1), result);
    }
    const int object_index = match(std::span<const Object>(kObjects), words[0]);
    if (object_index < 0) {
        return unmatched(result, "", names(std::span<const Object>(kObjects)), words[0],
                         object_index, "object", "");
    }
    const Object &object = kObjects[object_index];
    request.object = object.name;
    if (words.size() < 2 || is_help(words[1])) {
        if (words.size() >= 2) {
            help_text(result, object, nullptr);
            return result.status;
        }
        result.status = ParseStatus::usage_error;
        snprintf(result.message, sizeof result.message, "dravctl: %.*s: missing command",
                 static_cast<int>(object.name.size()), object.name.data());
        snprintf(result.hint, sizeof result.hint, "Try \"dravctl %.*s help\".",
                 static_cast<int>(object.name.size()), object.name.data());
        return result.status;
    }
    const int command_index = match(object.commands, words[1]);
    if (command_index < 0) {
        char where[24];
        snprintf(where, sizeof where, "%.*s: ", static_cast<int>(object.name.size()),
                 object.name.data());
        return unmatched(result, where, names(object.commands), words[1], command_index, "command",
                         object.name);
    }
    const Command &command = object.commands[static_cast<size_t>(command_index)];
    if (words.size() > 2 && is_help(words[2])) {
        help_text(result, object, &command);
        return result.status;
    }
    request.command = command.name;
    request.op = command.op;
    Cursor cursor{words, 2, request, result};
    if (!command.parse(cursor)) {
        return result.status;
    }
    result.status = ParseStatus::ok;
    return result.status;
}

namespace {

struct OptionName {
    std::string_view name;
};

constexpr OptionName kOptions[] = {
    {"-Version"}, {"-help"}, {"-json"}, {"-pretty"}, {"-batch"}, {"-force"},
};

}  // namespace

ParseStatus parse_command_line(std::span<const char *const> args, CommandLine &line,
                               ParseResult &result) {
    reset(result);
    line.options = Options{};
    line.has_command = false;
    size_t pos = 0;
    bool help = false;
    for (; pos < args.size() && args[pos][0] == '-' && args[pos][1] != '\0'; ++pos) {
        const char *word = args[pos];
        // --json works as -json does.
        const char *option = (word[1] == '-' && word[2] != '\0') ? word + 1 : word;
        switch (match(std::span<const OptionName>(kOptions), option)) {
        case 0:
            line.options.version = true;
            break;
        case 1:
            help = true;
            break;
        case 2:
            line.options.json = true;
            break;
        case 3:
            line.options.json = true;
            line.options.pretty = true;
            break;
        case 4:
            if (pos + 1 == args.size()) {
                return top_level_error(result, "dravctl: missing FILE after \"%s\"", word);
            }
            line.options.batch = args[++pos];
            break;
        case 5:
            line.options.force = true;
            break;
        default:
            return top_level_error(result, "dravctl: unknown option \"%s\"", word);
        }
    }
    const std::span<const char *const> rest = args.subspan(pos);
    if (line.options.version) {
        return result.status;
    }
    if (help) {
        result.status = ParseStatus::help;
        result.help = kTopUsage;
        return result.status;
    }
    if (line.options.batch != nullptr) {
        if (!rest.empty()) {
            return top_level_error(result, "dravctl: -batch takes no command, found \"%s\"",
                                   rest[0]);
        }
        return result.status;
    }
    line.has_command = true;
    return parse_command(rest, line.request, result);
}

}  // namespace dravctl::cli
