// The model's fault rules, in the order they were added, and the choice of
// the one that acts on a request.
//
// Every rule counts the requests that it selects, whether or not another
// rule acts on them, and a rule with a chance draws once for each of them:
// what a rule does depends on the requests alone, never on the rules beside
// it, so a run repeats exactly and the same rule added again acts on the same
// requests. Of the rules whose counting lets them act, the first added acts.
// A rule with `times K` is spent after acting K times and stays listed.
//
// Safe to use from any thread: the server decides on its serving thread,
// and a test may add rules from its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "faults/chance.hpp"
#include "faults/rule.hpp"

namespace standin::faults {

// The most rules one model holds; an add beyond is refused.
inline constexpr size_t kMaxRules = 1024;

// The rule that acted on a request.
struct Acted {
    uint64_t id;
    Action action;
    std::string text;
};

class RuleList {
public:
    // Adds a rule; returns its id (from 1, never used again in this list),
    // or 0 when the list is full.
    uint64_t add(Rule rule);
    // Removes one rule; false when no rule has that id.
    bool remove(uint64_t id);
    void clear();
    bool empty() const;

    // [{"id": ID, "rule": TEXT, "hits": ACTED, "seen": SELECTED, "spent": BOOL}, ...]
    nlohmann::json to_json() const;

    // Counts a request (a frame of the host's byte order or of the other,
    // `length` bytes) with every rule, and gives the rule that acts on it,
    // if any. A frame shorter than the header is no request: none acts.
    std::optional<Acted> decide(int protocol, const uint8_t *frame, size_t length);

private:
    struct Entry {
        uint64_t id;
        Rule rule;
        Chance chance;
        uint64_t seen = 0;  // requests selected since it was added
        uint64_t hits = 0;  // times it acted
    };

    mutable std::mutex mutex_;
    std::vector<Entry> rules_;
    uint64_t next_id_ = 1;
};

}  // namespace standin::faults
