/*
 * Turns the words of a fault rule into a Rule and decides which requests that rule covers.
 * parse_rule reads the words from left to right: one message selector, then optional parts in a
 * fixed order, then a single action that must end the rule. The small readers before it answer a
 * bad value with an empty result, and parse_rule alone turns that into the text in `why`. Once
 * built, the rule is asked through selects and counted_in, which only read it; the request's
 * running number comes from the caller, and the times, chance and seed parts are merely stored
 * here.
 */
#include "faults/rule.hpp"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "wire_description.h"

namespace standin::faults {

namespace {

constexpr char kStatusPrefix[] = "DRAV_STATUS_";

// The wire description's own spelling of a message name, in any case; the
// snooping messages' shared name too. Null when no message has it.
const char *message_named(const std::string &word) {
    // The result points at the description's own string, not at `word`, so a Rule can keep it
    // after the parsed words are gone. It also gives selects the exact spelling for its
    // case-sensitive comparison: "ha_add" is stored as HA_ADD.
    for (const drav_wire_message &message : drav_wire_messages) {
        if (strcasecmp(message.name, word.c_str()) == 0) {
            return message.name;
        }
    }
    if (strcasecmp(drav_wire_snooping.name, word.c_str()) == 0) {
        return drav_wire_snooping.name;
    }
    return nullptr;
}

// A whole decimal number from `low` to `high`, nothing else.
std::optional<uint64_t> number(const std::string &word, uint64_t low, uint64_t high) {
    // Twenty digits are enough for UINT64_MAX. The digits-only test keeps out the signs and
    // leading blanks that strtoull would accept; "-1" would otherwise wrap to a huge value.
    if (word.empty() || word.size() > 20 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return isdigit(c) != 0; })) {
        return std::nullopt;
    }
    // On overflow strtoull returns the largest value, which would pass when `high` is UINT64_MAX,
    // as it is for a seed. Only errno tells the two apart, so it has to be cleared first.
    errno = 0;
    const unsigned long long value = strtoull(word.c_str(), nullptr, 10);
    if (errno != 0 || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// A probability written as a decimal fraction from 0 to 1 ("0.25", "1").
std::optional<double> probability(const std::string &word) {
    size_t digits = 0;
    size_t points = 0;
    for (const char c : word) {
        if (isdigit(c) != 0) {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return std::nullopt;
        }
    }
    // ".5" and "1." pass, "." and "0.2.5" do not. Signs, exponents and words such as "nan" have
    // already failed in the loop.
    if (digits == 0 || points > 1) {
        return std::nullopt;
    }
    const double value = strtod(word.c_str(), nullptr);
    if (!(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

// A status by name (with or without its prefix, in any case) or number.
std::optional<uint32_t> status_code(const std::string &word) {
    // A number need not have a name: any 32-bit value is accepted, even one at or beyond
    // DRAV_STATUS_COUNT.
    if (std::optional<uint64_t> code = number(word, 0, UINT32_MAX)) {
        return static_cast<uint32_t>(*code);
    }
    // The array's size includes its final zero, so this is 13 - 1 = 12. Each name in the table
    // must be at least that long, as the loop skips 12 characters without checking.
    const size_t prefix = sizeof kStatusPrefix - 1;
    for (uint32_t code = 0; code < DRAV_STATUS_COUNT; ++code) {
        const char *name = drav_wire_status_names[code];
        if (strcasecmp(name, word.c_str()) == 0 || strcasecmp(name + prefix, word.c_str()) == 0) {
            return code;
        }
    }
    return std::nullopt;
}

// Spaces, control characters and bytes outside ASCII are refused. A name may fill the whole
// DRAV_BRIDGE_NAME_SIZE.
bool valid_bridge(const std::string &name) {
    return !name.empty() && name.size() <= DRAV_BRIDGE_NAME_SIZE &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Where a rule's words stand: each part may follow only those before it.
enum class Part { message, bridge, counting, times, chance, seed, action, end };

// The words that may come after `last`, for a message that names them.
std::string expected_after(Part last) {
    // These tests mirror the order tests in parse_rule, so a new part has to be added in both
    // places. After `times` the result reads "chance or an action (...)".
    std::string words;
    const auto add = [&words](const char *word) {
        words += words.empty() ? "" : ", ";
        words += word;
    };
    if (last < Part::bridge) {
        add("bridge");
    }
    if (last < Part::counting) {
        add("nth");
        add("every");
        add("after");
    }
    if (last < Part::times) {
        add("times");
    }
    if (last < Part::chance) {
        add("chance");
    }
    // A seed is accepted only directly after a chance, hence equality here instead of the ordering
    // used above.
    if (last == Part::chance) {
        add("seed");
    }
    return words + (words.empty() ? "" : " or ") +
           "an action (status, no-reply, lost-reply, delay, short)";
}

}  // namespace

// An empty `bridge` in the rule matches every request; otherwise the names must be equal, whatever
// form the message selector takes.
bool Rule::selects(int request_protocol, uint16_t request_type,
                   const std::string &request_bridge) const {
    if (!bridge.empty() && bridge != request_bridge) {
        return false;
    }
    // Must come before the null test below, because a PROTOCOL:TYPE rule leaves `message` null too
    // and would otherwise match everything.
    if (by_number) {
        return protocol == request_protocol && type == request_type;
    }
    if (message == nullptr) {
        return true;  // any
    }
    const drav_wire_message *found = drav_wire_find_message(request_protocol, request_type);
    // A type that the wire description does not know is never selected by name, though
    // PROTOCOL:TYPE can still select it.
    return found != nullptr && strcmp(found->name, message) == 0;
}

// `n` is meant to start at 1, since 0 would satisfy `every`. With a count of 3, nth holds for 3
// alone, every for 3, 6, 9, and after from 4 on. parse_rule refuses a zero count for `every`,
// which keeps the remainder from dividing by zero.
bool Rule::counted_in(uint64_t n) const {
    switch (counting) {
    case Counting::each:
        return true;
    case Counting::nth:
        return n == count;
    case Counting::every:
        return n % count == 0;
    case Counting::after:
        return n > count;
    }
    return false;
}

std::optional<Rule> parse_rule(const std::vector<std::string> &words, std::string &why) {
    Rule rule;
    // Shared by both lambdas: value() moves it onto the keyword's value, so bad() quotes that
    // value and not the keyword. For "any nth 0" the message names word 3, "0". When the value is
    // absent, `at` equals the size and bad() says where the rule ends.
    size_t at = 0;
    // The word at `at` is bad: says so, with what was expected there.
    const auto bad = [&](const std::string &expected) -> std::optional<Rule> {
        if (at < words.size()) {
            why = "word " + std::to_string(at + 1) + " \"" + words[at] + "\": expected " + expected;
        } else if (words.empty()) {
            why = "the rule is empty: expected " + expected;
        } else {
            why = "the rule ends after \"" + words.back() + "\": expected " + expected;
        }
        return std::nullopt;
    };
    // The value that follows a keyword, or none when the rule ends there.
    const auto value = [&]() -> const std::string * {
        return ++at < words.size() ? &words[at] : nullptr;
    };

    constexpr char kMessage[] =
        "a message name as the trace prints it (such as HA_ADD), PROTOCOL:TYPE (25 or 27, a "
        "colon, a type from 0 to 65535) or any";
    if (words.empty()) {
        return bad(kMessage);
    }
    const std::string &first = words[0];
    const size_t colon = first.find(':');
    if (first != "any" && colon != std::string::npos) {
        // An empty half, as in ":7", or a second colon, as in "25:1:2", fails in number().
        const std::optional<uint64_t> protocol = number(first.substr(0, colon), 0, 255);
        const std::optional<uint64_t> type = number(first.substr(colon + 1), 0, UINT16_MAX);
        if (!protocol || !type ||
            (*protocol != DRAV_NETLINK_PROTOCOL && *protocol != DRAV_NETLINK_PROTOCOL_SNOOPING)) {
            return bad(kMessage);
        }
        rule.by_number = true;
        rule.protocol = static_cast<int>(*protocol);
        rule.type = static_cast<uint16_t>(*type);
    } else if (first != "any" && (rule.message = message_named(first)) == nullptr) {
        return bad(kMessage);
    }

    // The furthest part read so far. Each optional branch requires `last` to be before its own
    // part, which enforces the order and stops a part from appearing twice.
    Part last = Part::message;
    for (at = 1; at < words.size(); ++at) {
        const std::string &word = words[at];
        if (word == "bridge" && last < Part::bridge) {
            const std::string *name = value();
            if (name == nullptr || !valid_bridge(*name)) {
                return bad("a bridge name (1 to 16 printable characters)");
            }
            rule.bridge = *name;
            last = Part::bridge;
        } else if ((word == "nth" || word == "every" || word == "after") && last < Part::counting) {
            const std::string *n = value();
            // "after 0" is valid and covers requests from the first on; nth and every need at
            // least 1.
            const uint64_t low = word == "after" ? 0 : 1;
            const std::optional<uint64_t> parsed =
                n == nullptr ? std::nullopt : number(*n, low, UINT32_MAX);
            if (!parsed) {
                return bad(std::string("a count after ") + word + " (a whole number from " +
                           std::to_string(low) + ")");
            }
            rule.counting = word == "nth"     ? Counting::nth
                            : word == "every" ? Counting::every
                                              : Counting::after;
            rule.count = *parsed;
            last = Part::counting;
        } else if (word == "times" && last < Part::times) {
            const std::string *k = value();
            const std::optional<uint64_t> parsed =
                k == nullptr ? std::nullopt : number(*k, 1, UINT32_MAX);
            if (!parsed) {
                return bad("a count after times (a whole number from 1)");
            }
            rule.times = *parsed;
            last = Part::times;
        } else if (word == "chance" && last < Part::chance) {
            const std::string *p = value();
            const std::optional<double> parsed = p == nullptr ? std::nullopt : probability(*p);
            if (!parsed) {
                return bad("a probability after chance (a decimal from 0 to 1, such as 0.25)");
            }
            rule.chance = *parsed;
            last = Part::chance;
        } else if (word == "seed" && last == Part::chance) {
            const std::string *s = value();
            const std::optional<uint64_t> parsed =
                s == nullptr ? std::nullopt : number(*s, 0, UINT64_MAX);
            if (!parsed) {
                return bad("a seed after seed (a whole number)");
            }
            rule.seed = *parsed;
            last = Part::seed;
        } else if (word == "status") {
            const std::string *s = value();
            const std::optional<uint32_t> code = s == nullptr ? std::nullopt : status_code(*s);
            if (!code) {
                return bad(
                    "a status after status (a name such as RESOURCES or "
                    "DRAV_STATUS_RESOURCES, or a number)");
            }
            rule.action = {ActionKind::status, *code};
            last = Part::action;
        } else if (word == "no-reply" || word == "lost-reply") {
            // These two take no value, so value() is not called and the next word, if there is
            // one, is left for the check at the end of the loop.
            rule.action = {word == "no-reply" ? ActionKind::no_reply : ActionKind::lost_reply, 0};
            last = Part::action;
        } else if (word == "delay") {
            const std::string *ms = value();
            const std::optional<uint64_t> parsed =
                ms == nullptr ? std::nullopt : number(*ms, 0, kMaxDelayMs);
            if (!parsed) {
                return bad("milliseconds after delay (a whole number from 0 to " +
                           std::to_string(kMaxDelayMs) + ")");
            }
            rule.action = {ActionKind::delay, static_cast<uint32_t>(*parsed)};
            last = Part::action;
        } else if (word == "short") {
            const std::string *bytes = value();
            const std::optional<uint64_t> parsed =
                bytes == nullptr ? std::nullopt : number(*bytes, 0, UINT32_MAX);
            if (!parsed) {
                return bad("bytes after short (a whole number)");
            }
            rule.action = {ActionKind::short_reply, static_cast<uint32_t>(*parsed)};
            last = Part::action;
        } else {
            // Reached by unknown words and by known ones out of order: in "any times 2 nth 3" it
            // is "nth" that fails. Keywords must be in lower case, unlike message and status
            // names.
            return bad(expected_after(last));
        }
        // Stepping forward makes bad() quote the first surplus word: "times" in "any no-reply
        // times 2".
        if (last == Part::action && at + 1 < words.size()) {
            ++at;
            return bad("the end of the rule after its action");
        }
    }
    // The words ran out before an action, so "any nth 3" is reported as ending after "3".
    if (last != Part::action) {
        return bad(expected_after(last));
    }
    // Keeps the rule as it was typed, joined by single spaces, not in the description's spelling.
    for (const std::string &word : words) {
        rule.text += (rule.text.empty() ? "" : " ") + word;
    }
    return rule;
}

}  // namespace standin::faults
