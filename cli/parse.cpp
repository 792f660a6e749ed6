// The grammar of dravctl: a word picks the entry of a table that it names
// exactly, or the one entry whose name it begins; a word that begins
// several names is refused with them all, so that no abbreviation means
// what its user did not see. The tables themselves are in commands.cpp.
#include "parse.hpp"

#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "grammar.hpp"

namespace dravctl::cli {
namespace {

// aa:bb:cc:dd:ee:ff, one or two hex digits a byte.
bool parse_mac(const char *text, uint8_t (&out)[kMacSize]) {
    const char *p = text;
    for (size_t i = 0; i < kMacSize; ++i) {
        int value = 0;
        int digits = 0;
        // At most two digits are taken, so "a:b:c:d:e:f" reads as 0a:0b:0c:0d:0e:0f, while a third
        // digit stands where ':' is required and is refused. Bytes already stored stay in `out`
        // after a failure.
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
        // The second digit is looked at only once the first is valid, and a terminator there
        // counts as no digit, so "abc" is refused without reading past its end.
        const int low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0 || n == capacity) {
            return false;
        }
        out[n++] = static_cast<uint8_t>(high * 16 + low);
        p += 2;
        // A ':' is passed only when something follows it: "aa:" leaves the ':' to the next round,
        // which refuses it as a digit, like the second one of "aa::bb".
        if (*p == ':' && p[1] != '\0') {
            ++p;
        }
    }
    // Empty text arrives here with a length of 0 and succeeds; a least length is the caller's to
    // check.
    length = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Words.

// A batch line matches every one of its words against a table, so the names
// are told apart cheaply first: most differ from the word in their first
// letter, and those that share a stem ("value-a", "value-b") in the word's
// last one.
int match(Names table, const char *word) {
    const size_t length = strlen(word);
    // An empty word begins every name, and length - 1 below would wrap, so it is unknown at once.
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
        // An exact name wins even when several longer names were already found, so a name that
        // begins another stays usable.
        if (name.size() == length) {
            return static_cast<int>(i);
        }
        // The first prefix match gives the row and a second turns it into kAmbiguous, which
        // further ones leave in place. The scan goes on, since an exact name may still follow.
        found = found == kUnknown ? static_cast<int>(i) : kAmbiguous;
    }
    return found;
}

// Writes why a word was refused, from the negative index that match() returned: for kAmbiguous it
// goes through the table again and lists the names that the word begins, otherwise it calls the
// word unknown.
void no_match(Names table, const char *word, int index, const char *what, char *out, size_t size) {
    if (index != kAmbiguous) {
        snprintf(out, size, "unknown %s \"%s\"", what, word);
        return;
    }
    size_t used = 0;
    auto add = [&](const char *format, const char *text, int length) {
        const int n = snprintf(out + used, size - used, format, length, text);
        // snprintf returns the length it wanted, not what it wrote. Holding `used` at size - 1
        // keeps size - used at 1 or more, so later calls stay within the buffer and write just a
        // terminator.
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

// Reads an optional '-', then decimal digits, or hex digits after 0x: "-0x10" gives -16. `out` is
// written only when the result is ok, and the bounds of a field are left to the caller.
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
        // hex_digit() also knows a to f, so the base has to be compared: "1a" is refused but
        // "0x1a" is 26.
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return Number::not_a_number;
        }
        // The limit is tested before each digit is added, so the magnitude ends at 2^40 * 16 + 15
        // at most and the signed cast cannot overflow. 2000000000000 passes, but with one more 0
        // it is too big, because it already exceeds 2^40 when that digit comes.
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

// ---------------------------------------------------------------------------
// The cursor.

bool Cursor::fail(const char *format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The texts carry the object and command, which parse_command() stores before a Cursor exists.
    // The constant false lets a caller record the error and leave with one `return fail(...)`.
    result.status = ParseStatus::usage_error;
    snprintf(result.message, sizeof result.message, "dravctl: %.*s %.*s: %s",
             static_cast<int>(request.object.size()), request.object.data(),
             static_cast<int>(request.command.size()), request.command.data(), text);
    snprintf(result.hint, sizeof result.hint, "Try \"dravctl %.*s %.*s help\".",
             static_cast<int>(request.object.size()), request.object.data(),
             static_cast<int>(request.command.size()), request.command.data());
    return false;
}

bool Cursor::end() {
    return more() ? fail("unexpected argument \"%s\"", peek()) : true;
}

bool Cursor::unmatched(Names table, const char *word, int index, const char *what) {
    char text[160];
    no_match(table, word, index, what, text, sizeof text);
    return fail("%s", text);
}

bool Cursor::bridge() {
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

// A null result means that the error is already recorded, so callers just return false.
const char *Cursor::value_of(const char *what) {
    const char *word = next();
    if (word == nullptr) {
        fail("missing value after \"%s\"", what);
    }
    return word;
}

bool Cursor::number64(const char *what, int64_t min, int64_t max, int64_t &value) {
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
        // `value` keeps the parsed number even when the bounds refuse it, so it counts only after
        // a true result.
        if (value >= min && value <= max) {
            return true;
        }
        break;
    }
    return fail("%s \"%s\" is out of range (%lld to %lld)", what, word, static_cast<long long>(min),
                static_cast<long long>(max));
}

bool Cursor::mac(const char *what, uint8_t (&out)[kMacSize]) {
    const char *word = value_of(what);
    if (word == nullptr) {
        return false;
    }
    return parse_mac(word, out)
               ? true
               : fail("%s \"%s\" is not a MAC address (aa:bb:cc:dd:ee:ff)", what, word);
}

bool Cursor::on_off(const char *what, int32_t &out) {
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

bool Cursor::name(const char *what, size_t limit, const char *&out) {
    const char *word = value_of(what);
    if (word == nullptr) {
        return false;
    }
    // `limit` is the greatest length itself, unlike the sizes in bridge() and dev(), which count
    // the terminator.
    const size_t length = strlen(word);
    if (length == 0 || length > limit) {
        return fail("%s \"%s\" is not 1 to %zu characters", what, word, limit);
    }
    // The word is not copied: `out` points at the caller's text, which has to live as long as
    // `out` is used.
    out = word;
    return true;
}

bool Cursor::dev(const char *&out) {
    const char *word = value_of("dev");
    if (word == nullptr) {
        return false;
    }
    // IFNAMSIZ counts the terminator, so a name of that length or more cannot exist and is
    // reported like a device that is not there.
    if (word[0] == '\0' || strlen(word) >= IFNAMSIZ) {
        return fail("cannot find device \"%s\"", word);
    }
    out = word;
    return true;
}

bool Cursor::hex(const char *what, uint32_t min_len, uint32_t max_len) {
    const char *word = value_of(what);
    if (word == nullptr) {
        return false;
    }
    uint32_t length = 0;
    // The bytes go straight into request.data with max_len as the capacity, so max_len must not
    // exceed that array. parse_hex() has to run before the length is compared, and data_len is set
    // only on success.
    if (!parse_hex(word, request.data, max_len, length) || length < min_len) {
        if (min_len == max_len) {
            return fail("%s \"%s\" is not %u bytes of hex", what, word, max_len);
        }
        return fail("%s \"%s\" is not %u to %u bytes of hex", what, word, min_len, max_len);
    }
    request.data_len = length;
    return true;
}

// ---------------------------------------------------------------------------
// Keywords.

bool keywords(Cursor &c, std::span<const Keyword> table) {
    // Keywords mostly come in their table's order (as `ha show` prints
    // them): the one after the last is tried first, and taken when the word
    // is its name exactly, which no other name can then outrank.
    uint32_t seen = 0;  // a bit for each row of `table` given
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
        const Keyword &keyword = table[static_cast<size_t>(index)];
        const uint32_t bit = UINT32_C(1) << index;
        if ((seen & bit) != 0 && keyword.times == 1) {
            return c.fail("\"%s\" given twice", keyword.name.data());
        }
        seen |= bit;
        if (keyword.handler != nullptr) {
            if (c.request.handler != nullptr) {
                return c.fail("one setting at a time");
            }
            c.request.handler = keyword.handler;
        }
        c.keyword = keyword.name.data();
        if (!keyword.take(c)) {
            return false;
        }
    }
    // The key is missed first, then the others in the table's order.
    for (const Need need : {Need::key, Need::required}) {
        for (size_t i = 0; i < table.size(); ++i) {
            if (table[i].need == need && (seen & (UINT32_C(1) << i)) == 0) {
                // The keyword and the first placeholder of its values.
                const std::string_view values = kValueText[static_cast<size_t>(table[i].values)];
                return c.fail("missing \"%s %.*s\"", table[i].name.data(),
                              static_cast<int>(values.find(' ')), values.data());
            }
        }
    }
    return true;
}

// Takes one choice from the table and whatever its take() reads, then requires the line to end.
// The row's handler replaces the command's without a check, where keywords() would refuse a second
// one.
bool choose(Cursor &c, std::span<const Keyword> table, const char *what, const char *missing) {
    const char *word = c.next();
    if (word == nullptr) {
        return c.fail("%s", missing);
    }
    const int index = match(table, word);
    if (index < 0) {
        return c.unmatched(table, word, index, what);
    }
    const Keyword &keyword = table[static_cast<size_t>(index)];
    c.request.handler = keyword.handler;
    c.keyword = keyword.name.data();
    return keyword.take(c) && c.end();
}

namespace {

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
        std::string_view usage = cli::usage(object, command);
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

// Only the full word counts, so an abbreviation such as "hel" goes on to the tables.
bool is_help(const char *word) {
    return strcmp(word, "help") == 0;
}

// `help [OBJECT [COMMAND]]`
ParseStatus parse_help(std::span<const char *const> words, ParseResult &result) {
    if (words.empty()) {
        result.status = ParseStatus::help;
        result.help = top_usage();
        return result.status;
    }
    const int object = match(kObjects, words[0]);
    if (object < 0) {
        return unmatched(result, "", names(kObjects), words[0], object, "object", "");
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
    // 'C' is 0x43, becomes 0x63 with the bit set, gives 2 and so returns 12.
    const unsigned letter = (static_cast<unsigned>(c) | 0x20) - 'a';
    return letter < 6 ? static_cast<int>(letter) + 10 : -1;
}

namespace {

// Starts a record afresh, once for every line of a batch. Assigning a new
// one would copy a kilobytes-long image of zeros that the compiler keeps for
// it in the executable, and the buffers at the end need no clearing: a
// request's data is read only up to data_len, a result's texts only once
// written.
void reset(ParsedCommand &request) {
    static_assert(std::is_trivially_copyable_v<ParsedCommand>);
    memset(static_cast<void *>(&request), 0, offsetof(ParsedCommand, data));
}

void reset(ParseResult &result) {
    result.status = ParseStatus::ok;
    result.help = {};
    result.message[0] = '\0';
    result.hint[0] = '\0';
}

}  // namespace

ParseStatus parse_command(std::span<const char *const> words, ParsedCommand &request,
                          ParseResult &result) {
    reset(result);
    reset(request);
    request.protocol = DRAV_NETLINK_PROTOCOL;
    if (words.empty()) {
        return top_level_error(result, "dravctl: missing %s", "object");
    }
    if (is_help(words[0])) {
        return parse_help(words.subspan(1), result);
    }
    const int object_index = match(kObjects, words[0]);
    if (object_index < 0) {
        return unmatched(result, "", names(kObjects), words[0], object_index, "object", "");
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
    request.handler = command.handler;
    Cursor cursor{words, 2, request, result, command.table};
    if (!command.parse(cursor)) {
        return result.status;
    }
    result.status = ParseStatus::ok;
    return result.status;
}

namespace {

// An option sets the flags that its row names; -batch (no flag) takes FILE.
struct OptionName {
    std::string_view name;
    bool Options::*flag;
    // Equal to `flag` where an option sets one thing, so that the loop can set both without a
    // test; -pretty names two, as it turns on JSON as well.
    bool Options::*also;
};

constexpr OptionName kOptions[] = {
    {"-Version", &Options::version, &Options::version},
    {"-help", &Options::help, &Options::help},
    {"-json", &Options::json, &Options::json},
    {"-pretty", &Options::json, &Options::pretty},
    {"-batch", nullptr, nullptr},
    {"-force", &Options::force, &Options::force},
};

}  // namespace

ParseStatus parse_command_line(std::span<const char *const> args, CommandLine &line,
                               ParseResult &result) {
    reset(result);
    line.options = Options{};
    line.has_command = false;
    size_t pos = 0;
    for (; pos < args.size() && args[pos][0] == '-' && args[pos][1] != '\0'; ++pos) {
        const char *word = args[pos];
        // --json works as -json does.
        const char *option = (word[1] == '-' && word[2] != '\0') ? word + 1 : word;
        const int index = match(std::span<const OptionName>(kOptions), option);
        if (index < 0) {
            return top_level_error(result, "dravctl: unknown option \"%s\"", word);
        }
        const OptionName &row = kOptions[index];
        if (row.flag != nullptr) {
            line.options.*row.flag = true;
            line.options.*row.also = true;
        } else if (pos + 1 == args.size()) {
            return top_level_error(result, "dravctl: missing FILE after \"%s\"", word);
        } else {
            line.options.batch = args[++pos];
        }
    }
    const std::span<const char *const> rest = args.subspan(pos);
    if (line.options.version) {
        return result.status;
    }
    if (line.options.help) {
        result.status = ParseStatus::help;
        result.help = top_usage();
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