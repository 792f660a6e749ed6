// What the command tables are built of: the cursor over one command's
// words, keyword rows that carry the code that takes their values, and the
// rows of commands and objects. parse.cpp walks the tables; commands.cpp
// holds them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <iterator>
#include <span>
#include <string_view>

#include "parse.hpp"

namespace dravctl::cli {

// ---------------------------------------------------------------------------
// Words.

inline constexpr int kUnknown = -1;
inline constexpr int kAmbiguous = -2;

// The names of a table whose entries begin with their name: one copy of the
// matching code serves every table (the tool's size on the device counts).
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

// The entry that `word` names exactly, or the one whose name it begins;
// kUnknown or kAmbiguous otherwise.
int match(Names table, const char *word);

template <typename Entry>
int match(std::span<const Entry> table, const char *word) {
    return match(names(table), word);
}

// What is wrong with a word that `match` did not take: `unknown WHAT "word"`,
// or `"word" is ambiguous: NAME, NAME, ...` with every name that it begins.
void no_match(Names table, const char *word, int index, const char *what, char *out, size_t size);

// Decimal, or hexadecimal after 0x, with an optional minus sign. Values
// beyond the 64-bit range count as not a number only by their range.
enum class Number { ok, not_a_number, too_big };
Number parse_number(const char *text, int64_t &out);

// ---------------------------------------------------------------------------
// Keyword rows.

struct Cursor;

// Whether a command may go without a keyword.
enum class Need : uint8_t {
    optional,
    required,  // the command is refused without it
    key,       // required, and missed before every other keyword
    each,      // required as often as the row's `times` says (its parser counts)
};

// What follows a keyword: the placeholders of its values, as the usage
// shows them (kValueText), and the first of them in the message for a
// required keyword that is missing.
enum class Values : uint8_t {
    none,
    number,
    two_numbers,
    mac,
    interface,
    slot,  // an interface and its optional slot value
    bridge,
    on_off,
    couple,
    hex4,
    adv,
    event,
    snooping,
    name,
};

inline constexpr std::string_view kValueText[] = {
    "",
    "N",
    "N N",
    "MAC",
    "IF",
    "IF [ VALUE ]",
    "BR",
    "{ on | off }",
    "NAME NAME N",
    "HEX4",
    "TYPE N",
    "PROTO MSGTYPE N",
    "MSGTYPE HEX",
    "NAME",
};
static_assert(std::size(kValueText) == static_cast<size_t>(Values::name) + 1);

// A keyword row: its name, the code that takes its values into the request
// (Cursor::keyword is its name meanwhile), for a keyword that picks a
// setting the handler of the request that it makes, and what the command's
// usage says of it.
struct Keyword {
    std::string_view name;
    bool (*take)(Cursor &);
    CommandHandler handler = nullptr;
    Values values = Values::none;
    Need need = Need::optional;
    // How often it may be given; its take() refuses it beyond that.
    uint8_t times = 1;
};

// ---------------------------------------------------------------------------
// The cursor over one command's arguments, and its messages.

struct Cursor {
    std::span<const char *const> words;
    size_t pos;
    ParsedCommand &request;
    ParseResult &result;
    // The keyword rows of the command.
    std::span<const Keyword> rows = {};
    // The keyword whose values are being taken, for the messages.
    const char *keyword = nullptr;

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
    [[gnu::format(printf, 2, 3)]] bool fail(const char *format, ...);
    bool end();
    // The usage error for a word that `match` did not take from `table`.
    bool unmatched(Names table, const char *word, int index, const char *what);
    template <typename Entry>
    bool unmatched(std::span<const Entry> table, const char *word, int index, const char *what) {
        return unmatched(names(table), word, index, what);
    }

    bool bridge();
    const char *value_of(const char *what);
    bool number64(const char *what, int64_t min, int64_t max, int64_t &value);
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
    bool mac(const char *what, uint8_t (&out)[kMacSize]);
    bool on_off(const char *what, int32_t &out);
    // A name for a fixed field of `limit` characters at most.
    bool name(const char *what, size_t limit, const char *&out);
    // An interface name. Whether an interface has it is for the request to
    // find out: the library looks each name up, and the tool looks again
    // only to say which one is missing.
    bool dev(const char *&out);
    // Bytes as hex into the request's data.
    bool hex(const char *what, uint32_t min_len, uint32_t max_len);
};

// ---------------------------------------------------------------------------
// Keywords.

// Reads keywords until the words end: an unknown one, one given twice that
// may be given once, a second setting and a missing required one are
// refused. A table has at most 32 rows.
bool keywords(Cursor &c, std::span<const Keyword> table);

// One keyword of `table` and its values, and nothing after them: `what`
// names the table's words in a message, `missing` is the message without
// any.
bool choose(Cursor &c, std::span<const Keyword> table, const char *what, const char *missing);

// ---------------------------------------------------------------------------
// Objects and commands.

// A command row: its parser, the handler that runs what it parsed (null
// where a keyword picks the handler), and what its usage is made of: the
// words after the command's name up to the keywords ("BR", "BR KIND FILE"),
// the keyword rows (the parser reads them as Cursor::rows), and a note.
// The usage shows the key, then the required keywords, then the optional
// ones in brackets, then the keywords that pick a setting as a choice.
struct Command {
    std::string_view name;
    bool (*parse)(Cursor &);
    CommandHandler handler;
    const char *head;
    std::span<const Keyword> table = {};
    const char *note = nullptr;
};

struct Object {
    std::string_view name;
    std::span<const Command> commands;
    std::string_view where;  // what the usage's placeholders mean
};

extern const std::span<const Object> kObjects;

// The usage of a command, after "dravctl OBJECT ": lines that continue
// under the command's first word end in '\n'. Built from the rows when the
// tool is compiled.
std::string_view usage(const Object &object, const Command &command);

extern const std::span<const Object> kObjects;

}  // namespace dravctl::cli
