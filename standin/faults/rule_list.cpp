/*
 * Keeps the rules with their counters and random draws behind one mutex, which each method holds
 * while it touches them. decide() reads the type and bridge from a frame, then walks the whole
 * list in order, updating the counters that to_json() reports.
 */
#include "faults/rule_list.hpp"

#include <string.h>

#include <algorithm>

#include "model/model.hpp"

namespace standin::faults {

uint64_t RuleList::add(Rule rule) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (rules_.size() >= kMaxRules) {
        return 0;
    }
    // Copied out first, since the braces below are evaluated left to right and move the rule
    // before Chance is built.
    const uint64_t seed = rule.seed;
    rules_.push_back(Entry{next_id_, std::move(rule), Chance(seed)});
    // The id advances only on success, so a refused add uses none up.
    return next_id_++;
}

bool RuleList::remove(uint64_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(rules_.begin(), rules_.end(), [id](const Entry &e) { return e.id == id; });
    if (found == rules_.end()) {
        return false;
    }
    rules_.erase(found);
    return true;
}

void RuleList::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

bool RuleList::empty() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rules_.empty();
}

nlohmann::json RuleList::to_json() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const Entry &entry : rules_) {
        list.push_back({{"id", entry.id},
                        {"rule", entry.rule.text},
                        {"hits", entry.hits},
                        {"seen", entry.seen},
                        {"spent", entry.rule.times && entry.hits >= *entry.rule.times}});
    }
    return list;
}

std::optional<Acted> RuleList::decide(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < DRAV_HEADER_SIZE) {
        return std::nullopt;
    }
    uint16_t type;
    memcpy(&type, frame + offsetof(bridge_msg_header, nlmsg_type), sizeof type);
    // A frame of unknown order is read as the host's; a swapped 0x1234 becomes 0x3412.
    if (order_of(frame, length) == ByteOrder::swapped) {
        type = static_cast<uint16_t>(type << 8 | type >> 8);
    }
    const std::string bridge = bridge_name_of(frame, length);

    const std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Acted> acted;
    for (Entry &entry : rules_) {
        const Rule &rule = entry.rule;
        if (!rule.selects(protocol, type, bridge)) {
            continue;
        }
        ++entry.seen;
        // Drawn for every request selected, so that the draws follow the
        // requests and not what the other rules did.
        const bool drawn = !rule.chance || entry.chance.draw(*rule.chance);
        // Compared before this request can count as a hit: with times 2, hits of 0 and 1 still let
        // the rule act, and 2 stops it.
        const bool spent = rule.times && entry.hits >= *rule.times;
        // The loop goes on after a rule has acted, so that later rules still count and draw for
        // this request.
        if (acted || spent || !drawn || !rule.counted_in(entry.seen)) {
            continue;
        }
        ++entry.hits;
        // The action and text are copied, so the result stays valid if another thread removes the
        // rule once the lock is released.
        acted = Acted{entry.id, rule.action, rule.text};
    }
    return acted;
}

}  // namespace standin::faults
