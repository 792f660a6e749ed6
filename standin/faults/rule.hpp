// One fault rule of the model: which requests it selects, how it counts
// them, and what it does to the one that it acts on. In the words of the
// tool's grammar:
//
//     MESSAGE [bridge NAME] [nth N | every N | after N] [times K]
//             [chance P [seed S]] ACTION
//
// MESSAGE is a message name as the trace prints it (a name that several
// types share selects them all), PROTOCOL:TYPE, or any. ACTION is one of
// status STATUS, no-reply, lost-reply, delay MS, short BYTES. The words come
// in that order, each at most once; parse_rule() names the first word that
// does not fit and what was expected there.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace standin::faults {

// What becomes of a request that a rule acts on.
enum class ActionKind {
    status,      // not carried out; answered with the header and this status
    no_reply,    // not carried out, not answered
    lost_reply,  // carried out, not answered
    delay,       // carried out, answered `value` ms later
    short_reply  // carried out, the answer cut to `value` bytes
};

struct Action {
    ActionKind kind = ActionKind::no_reply;
    uint32_t value = 0;  // the status, the milliseconds or the bytes

    // Whether the model still carries the request out.
    bool carried_out() const {
        return kind != ActionKind::status && kind != ActionKind::no_reply;
    }
};

// How a rule counts the requests that it selects (the n-th since it was
// added, from 1).
enum class Counting { each, nth, every, after };

// The seed of a rule whose chance has none of its own.
inline constexpr uint64_t kDefaultSeed = 20240601;

// The longest delay a rule may ask for: an hour.
inline constexpr uint32_t kMaxDelayMs = 3600u * 1000u;

struct Rule {
    // The selector. `message` is the wire description's name (null: by
    // number or any); with `by_number`, protocol and type.
    const char *message = nullptr;
    bool by_number = false;
    int protocol = 0;
    uint16_t type = 0;
    std::string bridge;  // empty: every bridge

    Counting counting = Counting::each;
    uint64_t count = 0;             // N of nth, every and after
    std::optional<uint64_t> times;  // K
    std::optional<double> chance;   // P
    uint64_t seed = kDefaultSeed;   // S, or the fixed one
    Action action;

    std::string text;  // the rule's words, as given, one space apart

    // Whether a request of this protocol, type and bridge is one the rule
    // selects (and counts).
    bool selects(int protocol, uint16_t type, const std::string &bridge) const;
    // Whether the count-th selected request is one the rule may act on, by
    // nth, every and after alone.
    bool counted_in(uint64_t n) const;
};

// The rule that `words` spell, or none with `why` saying which word is bad
// (by its position, from 1, and itself) and what was expected there.
std::optional<Rule> parse_rule(const std::vector<std::string> &words, std::string &why);

}  // namespace standin::faults
