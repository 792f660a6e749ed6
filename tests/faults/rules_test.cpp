// The fault rules on their own: what the grammar takes and how it names a
// bad word, and which requests a list of rules acts on (nth, every, after,
// times, chance and seed, the order of the rules, their selectors).
#include <string.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravctl.h"
#include "faults/rule.hpp"
#include "faults/rule_list.hpp"
#include "system.hpp"

namespace {

using standin::faults::ActionKind;
using standin::faults::Counting;
using standin::faults::parse_rule;
using standin::faults::Rule;
using standin::faults::RuleList;

using testsys::words_of;

// Turns a text that the test expects to be valid into a Rule. A parse failure is recorded with the
// parser's message and a default Rule comes back, so the calling test goes on to its next checks
// instead of reading an empty optional.
Rule rule(const std::string &text) {
    std::string why;
    std::optional<Rule> parsed = parse_rule(words_of(text), why);
    EXPECT_TRUE(parsed) << text << ": " << why;
    return parsed ? *parsed : Rule{};
}

// A header-only request, in the host's byte order or the other one.
std::vector<uint8_t> frame(uint16_t type, const char *bridge = "br0", bool swapped = false) {
    // The header starts zeroed because the copy of the name below brings no terminator: the bytes
    // after "br0" must already be zero.
    bridge_msg_header header{};
    header.nlmsg_len = DRAV_HEADER_SIZE;
    header.nlmsg_type = type;
    // strnlen bounds the copy by both the string's end and the field's size, so a name that fills
    // the field or is longer is cut and goes in unterminated.
    memcpy(header.bridge_name, bridge, strnlen(bridge, sizeof header.bridge_name));
    // Only the integers depend on the byte order; the name is a run of bytes and stays as it is.
    // HA_ADD is type 513, 0x0201, so the swapped frame holds 0x0102, which reads as 258 until it
    // is swapped back.
    if (swapped) {
        header.nlmsg_len = __builtin_bswap32(header.nlmsg_len);
        header.nlmsg_type = __builtin_bswap16(header.nlmsg_type);
    }
    // The copy below writes sizeof header bytes into this buffer, so DRAV_HEADER_SIZE must not be
    // smaller than the struct.
    std::vector<uint8_t> bytes(DRAV_HEADER_SIZE);
    memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// A rule's text and the fields it must parse to. The count is the number after nth, every or
// after; a rule with none of these has Counting::each and a count of 0.
struct GoodRule {
    const char *text;
    ActionKind action;
    uint32_t value;
    Counting counting;
    uint64_t count;
};

// A message may be a name in either case or protocol:type, and a status may be a name with or
// without its prefix or a decimal number. In "ATTACH every 2 times 4 delay 2500" the 2 becomes the
// count and 2500 the action's value; the 4 belongs to times, which the table has no column for.
TEST(FaultGrammar, TakesEveryPartOfARule) {
    const GoodRule cases[] = {
        {"HA_ADD status RESOURCES", ActionKind::status, DRAV_STATUS_RESOURCES, Counting::each, 0},
        {"HA_ADD status DRAV_STATUS_NOT_FOUND", ActionKind::status, DRAV_STATUS_NOT_FOUND,
         Counting::each, 0},
        {"ha_add status not_found", ActionKind::status, DRAV_STATUS_NOT_FOUND, Counting::each, 0},
        {"25:513 status 2147483648", ActionKind::status, 0x80000000u, Counting::each, 0},
        {"any no-reply", ActionKind::no_reply, 0, Counting::each, 0},
        {"SET_BRIDGE_MODE bridge br0 nth 3 lost-reply", ActionKind::lost_reply, 0, Counting::nth,
         3},
        {"ATTACH every 2 times 4 delay 2500", ActionKind::delay, 2500, Counting::every, 2},
        {"27:7 after 0 chance 0.25 seed 99 short 8", ActionKind::short_reply, 8, Counting::after,
         0},
        {"SNOOPING_OR_EVENT_INFO chance 1 short 0", ActionKind::short_reply, 0, Counting::each, 0},
        {"PATH_SWITCH_ADVANCED delay 3600000", ActionKind::delay, 3600000, Counting::each, 0},
    };
    for (const GoodRule &c : cases) {
        const Rule parsed = rule(c.text);
        EXPECT_EQ(parsed.action.kind, c.action) << c.text;
        EXPECT_EQ(parsed.action.value, c.value) << c.text;
        EXPECT_EQ(parsed.counting, c.counting) << c.text;
        EXPECT_EQ(parsed.count, c.count) << c.text;
        // The rule keeps its words as they were written: "ha_add status not_found" is not turned
        // into the upper-case names it stands for.
        EXPECT_EQ(parsed.text, c.text);
    }
    // One rule with a bridge, a counting word, times, chance and seed covers the fields that the
    // table above does not check.
    const Rule full = rule("SET_BRIDGE_MODE bridge br0 every 2 times 4 chance 0.5 seed 7 no-reply");
    EXPECT_EQ(full.bridge, "br0");
    EXPECT_EQ(full.times, 4u);
    // 0.5 has an exact binary form, so comparing the doubles for equality is sound here.
    EXPECT_EQ(full.chance, 0.5);
    EXPECT_EQ(full.seed, 7u);
    EXPECT_EQ(rule("any chance 0.5 no-reply").seed, standin::faults::kDefaultSeed);
}

// A rule that must be refused. The second member is matched as a part of the message, so a row may
// give just the word's place or also what was expected there.
struct BadRule {
    const char *text;
    const char *why;  // what the message must say
};

// Words count from 1, with the message name as word 1. The parts have a fixed order: bridge, one
// of nth, every or after, times, chance with its seed, then the action. Each part that is read
// shortens the list of what may follow. In "HA_ADD nth 2 every 3 no-reply" the nth has used the
// one place for counting, so word 4, "every", is refused and the message offers times, chance or
// an action.
TEST(FaultGrammar, NamesTheBadWordAndWhatWasExpected) {
    const BadRule cases[] = {
        {"", "the rule is empty: expected a message name"},
        {"HA_ADDD no-reply", "word 1 \"HA_ADDD\": expected a message name"},
        {"26:1 no-reply", "word 1 \"26:1\": expected a message name"},
        {"25:65536 no-reply", "word 1 \"25:65536\""},
        {"25: no-reply", "word 1 \"25:\""},
        {"HA_ADD",
         "the rule ends after \"HA_ADD\": expected bridge, nth, every, after, times, "
         "chance or an action"},
        {"HA_ADD nht 2 no-reply", "word 2 \"nht\": expected bridge, nth"},
        {"HA_ADD nth 0 no-reply", "word 3 \"0\": expected a count after nth"},
        {"HA_ADD every -2 no-reply", "word 3 \"-2\": expected a count after every"},
        {"HA_ADD nth 2 every 3 no-reply", "word 4 \"every\": expected times, chance or an action"},
        {"HA_ADD times 2 nth 1 no-reply", "word 4 \"nth\""},
        {"HA_ADD times 1 times 2 no-reply", "word 4 \"times\": expected chance or an action"},
        {"HA_ADD chance 0.5 times 2 no-reply", "word 4 \"times\": expected seed or an action"},
        {"HA_ADD bridge br0 bridge br1 no-reply", "word 4 \"bridge\""},
        {"HA_ADD times 0 no-reply", "word 3 \"0\": expected a count after times"},
        {"HA_ADD seed 3 no-reply", "word 2 \"seed\""},
        {"HA_ADD chance 1.5 no-reply", "word 3 \"1.5\": expected a probability"},
        {"HA_ADD chance 0.5.1 no-reply", "word 3 \"0.5.1\""},
        {"HA_ADD chance 1e-1 no-reply", "word 3 \"1e-1\""},
        {"HA_ADD chance 0.5 seed x no-reply", "word 5 \"x\": expected a seed"},
        {"HA_ADD status BOGUS", "word 3 \"BOGUS\": expected a status"},
        {"HA_ADD status", "the rule ends after \"status\": expected a status"},
        {"HA_ADD delay 3600001", "word 3 \"3600001\": expected milliseconds"},
        {"HA_ADD delay", "the rule ends after \"delay\": expected milliseconds"},
        {"HA_ADD short -1", "word 3 \"-1\": expected bytes"},
        {"HA_ADD no-reply status 1", "word 3 \"status\": expected the end of the rule"},
        {"HA_ADD bridge", "the rule ends after \"bridge\": expected a bridge name"},
        {"HA_ADD bridge 12345678901234567 no-reply", "word 3 \"12345678901234567\""},
        {"HA_ADD nth 2", "the rule ends after \"2\": expected times, chance or an action"},
        {"HA_ADD chance 0.5 seed 1", "the rule ends after \"1\": expected an action"},
    };
    for (const BadRule &c : cases) {
        // A fresh string for each case, so that a message left by the case before cannot satisfy
        // this one.
        std::string why;
        EXPECT_FALSE(parse_rule(words_of(c.text), why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

// The requests (from 1) of `sent` that some rule acts on, by the rule's id.
std::vector<std::pair<size_t, uint64_t>> acted_on(RuleList &rules,
                                                  const std::vector<std::vector<uint8_t>> &sent) {
    std::vector<std::pair<size_t, uint64_t>> acted;
    for (size_t i = 0; i < sent.size(); ++i) {
        // decide counts the request as well as choosing a rule, so each frame is passed exactly
        // once and in the order sent; asking twice would shift nth, every and after. The 25 is the
        // protocol, the same number as in "25:513".
        if (auto by = rules.decide(25, sent[i].data(), sent[i].size())) {
            acted.emplace_back(i + 1, by->id);
        }
    }
    return acted;
}

// Identical requests for br0, so that which ones are acted on depends on a rule's counting and not
// on differences between the frames.
std::vector<std::vector<uint8_t>> ha_adds(size_t count) {
    return std::vector<std::vector<uint8_t>>(count, frame(DRAV_MSG_HA_ADD));
}

// What one rule must do with a list of requests. The default of 10 for seen fits ha_adds(10); rows
// whose rule selects nothing set it to 0.
struct Counted {
    const char *rule;
    std::vector<size_t> acted;  // the requests it acts on, from 1
    size_t seen = 10;           // the requests it selects
};

// The counting word picks among the selected requests, and times then limits how often the rule
// acts. "HA_ADD after 4 times 2" lets 1 to 4 pass, acts on 5 and 6 and is then used up, but it
// still counts all ten as seen.
TEST(FaultRules, CountTheRequestsThatTheySelect) {
    const Counted cases[] = {
        {"HA_ADD no-reply", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"HA_ADD nth 1 no-reply", {1}},
        {"HA_ADD nth 3 no-reply", {3}},
        {"HA_ADD nth 10 no-reply", {10}},
        {"HA_ADD nth 11 no-reply", {}},
        {"HA_ADD every 3 no-reply", {3, 6, 9}},
        {"HA_ADD every 1 no-reply", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"HA_ADD after 7 no-reply", {8, 9, 10}},
        {"HA_ADD after 0 no-reply", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"HA_ADD times 2 no-reply", {1, 2}},
        {"HA_ADD every 2 times 3 no-reply", {2, 4, 6}},
        {"HA_ADD after 4 times 2 no-reply", {5, 6}},
        {"HA_ADD chance 0 no-reply", {}},
        {"HA_ADD chance 1 no-reply", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"HA_SET no-reply", {}, 0},
        {"any bridge br1 no-reply", {}, 0},
        {"any bridge br0 nth 2 no-reply", {2}},
    };
    for (const Counted &c : cases) {
        // The counters live in the list, so each case needs a list of its own to start from zero.
        RuleList rules;
        rules.add(rule(c.rule));
        std::vector<size_t> acted;
        for (const auto &[request, id] : acted_on(rules, ha_adds(10))) {
            acted.push_back(request);
        }
        EXPECT_EQ(acted, c.acted) << c.rule;
        // Hits are the requests acted on, seen the requests selected: "HA_ADD nth 3 no-reply" ends
        // with 1 hit and 10 seen.
        EXPECT_EQ(rules.to_json()[0]["hits"], c.acted.size()) << c.rule;
        EXPECT_EQ(rules.to_json()[0]["seen"], c.seen) << c.rule;
    }
}

// A rule counts the requests it selects, not all that were sent. The twelve requests hold HA_ADD
// at 1, 3, 4, 6 and so on, so "HA_ADD nth 2" acts on request 3. With "bridge br0" its requests are
// 1, 4, 7 and 10, and the second is request 4.
TEST(FaultRules, SelectByMessageBridgeAndNumberAmongOtherRequests) {
    // HA_ADD on br0, SET_TCPSP on br0, HA_ADD on br1, in turns.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(frame(DRAV_MSG_HA_ADD));
        sent.push_back(frame(DRAV_MSG_SET_TCPSP));
        sent.push_back(frame(DRAV_MSG_HA_ADD, "br1"));
    }
    const Counted cases[] = {
        {"HA_ADD nth 2 no-reply", {3}},
        {"HA_ADD bridge br0 nth 2 no-reply", {4}},
        {"HA_ADD bridge br1 every 2 no-reply", {6, 12}},
        {"SET_TCPSP after 2 no-reply", {8, 11}},
        {"25:513 bridge br1 times 1 no-reply", {3}},
        {"any every 5 no-reply", {5, 10}},
        {"25:1 no-reply", {}},
    };
    for (const Counted &c : cases) {
        RuleList rules;
        rules.add(rule(c.rule));
        std::vector<size_t> acted;
        for (const auto &[request, id] : acted_on(rules, sent)) {
            acted.push_back(request);
        }
        EXPECT_EQ(acted, c.acted) << c.rule;
    }
    // A frame in the other byte order is the same request.
    RuleList rules;
    rules.add(rule("HA_ADD bridge br1 no-reply"));
    const std::vector<uint8_t> swapped = frame(DRAV_MSG_HA_ADD, "br1", true);
    EXPECT_TRUE(rules.decide(25, swapped.data(), swapped.size()));
    // The bridge fits the rule, so the type alone must keep this frame from being selected; being
    // swapped is no reason to match.
    const std::vector<uint8_t> other = frame(DRAV_MSG_SET_TCPSP, "br1", true);
    EXPECT_FALSE(rules.decide(25, other.data(), other.size()));
    // Nothing shorter than a header is a request.
    EXPECT_FALSE(rules.decide(25, swapped.data(), DRAV_HEADER_SIZE - 1));
    // A name that several types share selects them all.
    RuleList shared;
    // The rule has neither a count nor a times, so the one rule can act on every type in the loop
    // without being used up.
    shared.add(rule("PATH_SWITCH_ADVANCED no-reply"));
    for (uint16_t type = DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 1;
         type <= DRAV_MSG_PATH_SWITCH_ADVANCED_LAST; ++type) {
        const std::vector<uint8_t> advanced = frame(type);
        EXPECT_TRUE(shared.decide(25, advanced.data(), advanced.size())) << type;
    }
}

// When several rules are due, the earliest in the list acts, but the later ones still count the
// request. Rule 1 takes requests 2, 4 and 6, rule 3 takes 3, and the catch-all gets 1 and 5. If
// rule 2 did not count request 2, its second request would be number 3 and it would act there.
TEST(FaultRules, TheFirstAddedActsAndEveryRuleCountsWhatItSelects) {
    RuleList rules;
    const uint64_t first = rules.add(rule("HA_ADD every 2 status 1"));
    // Its second request is the first rule's: it counts it, and never acts.
    const uint64_t second = rules.add(rule("HA_ADD nth 2 no-reply"));
    const uint64_t third = rules.add(rule("HA_ADD nth 3 lost-reply"));
    const uint64_t fourth = rules.add(rule("any no-reply"));
    const std::vector<std::pair<size_t, uint64_t>> expected = {
        {1, fourth}, {2, first}, {3, third}, {4, first}, {5, fourth}, {6, first}};
    EXPECT_EQ(acted_on(rules, ha_adds(6)), expected);
    const nlohmann::json listed = rules.to_json();
    // The entries are listed in the order they were added, so index 1 below is the second rule;
    // the size has to hold before indexing.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[1]["id"], second);
    EXPECT_EQ(listed[1]["hits"], 0);
    EXPECT_EQ(listed[1]["seen"], 6);
    EXPECT_EQ(listed[0]["hits"], 3);
    EXPECT_EQ(listed[2]["hits"], 1);
}

// With times 1 the first rule takes request 1 and is spent, so requests 2 and 3 fall through to
// rule 2.
TEST(FaultRules, ASpentRuleStaysListedAndIdsAreNeverTakenAgain) {
    RuleList rules;
    EXPECT_EQ(rules.add(rule("HA_ADD times 1 no-reply")), 1u);
    EXPECT_EQ(rules.add(rule("any status 5")), 2u);
    EXPECT_EQ(acted_on(rules, ha_adds(3)),
              (std::vector<std::pair<size_t, uint64_t>>{{1, 1}, {2, 2}, {3, 2}}));
    nlohmann::json listed = rules.to_json();
    EXPECT_EQ(listed[0]["spent"], true);
    EXPECT_EQ(listed[0]["hits"], 1);
    EXPECT_EQ(listed[1]["spent"], false);
    EXPECT_EQ(listed[0]["rule"], "HA_ADD times 1 no-reply");
    EXPECT_TRUE(rules.remove(2));
    // remove tells whether the id was there, so a second removal gives false.
    EXPECT_FALSE(rules.remove(2));
    // The next id is 3 although 2 is free, so an id kept from earlier cannot come to mean a newer
    // rule.
    EXPECT_EQ(rules.add(rule("any status 5")), 3u);
    rules.clear();
    EXPECT_TRUE(rules.empty());
    // Clearing drops the rules but not the numbering, which goes on at 4.
    EXPECT_EQ(rules.add(rule("any status 5")), 4u);
}

// The requests that one rule of a fresh list acts on. Ids start at 1 in the order of adding, so
// of_id is also the rule's place in texts, counted from 1. The new list makes counters and chances
// start over at each call.
std::set<size_t> chosen(const std::vector<std::string> &texts, size_t requests, uint64_t of_id) {
    RuleList rules;
    for (const std::string &text : texts) {
        rules.add(rule(text));
    }
    std::set<size_t> acted;
    for (const auto &[request, id] : acted_on(rules, ha_adds(requests))) {
        if (id == of_id) {
            acted.insert(request);
        }
    }
    return acted;
}

// The choices must depend on the seed and on the request's place among those the rule selects, and
// on nothing else. That makes a failing run repeatable.
TEST(FaultRules, AChanceRepeatsByItsSeedWhateverTheOtherRulesDo) {
    const std::string seeded = "HA_ADD chance 0.5 seed 7 no-reply";
    const std::set<size_t> once = chosen({seeded}, 400, 1);
    EXPECT_EQ(chosen({seeded}, 400, 1), once) << "the same rule added again";
    // At 0.5, 400 requests give about 200 hits with a standard deviation of 10, so the bounds lie
    // five deviations away. The seed is fixed, so the number does not change from run to run.
    EXPECT_GT(once.size(), 150u);
    EXPECT_LT(once.size(), 250u);
    EXPECT_NE(chosen({"HA_ADD chance 0.5 seed 8 no-reply"}, 400, 1), once);
    // Without a seed of its own, the fixed one: the same again too.
    const std::set<size_t> unseeded = chosen({"HA_ADD chance 0.5 no-reply"}, 400, 1);
    EXPECT_EQ(chosen({"HA_ADD chance 0.5 no-reply"}, 400, 1), unseeded);
    EXPECT_EQ(chosen({"HA_ADD chance 0.5 seed " + std::to_string(standin::faults::kDefaultSeed) +
                      " no-reply"},
                     400, 1),
              unseeded);
    // A small chance acts about as often as it says.
    const size_t rare = chosen({"HA_ADD chance 0.05 seed 3 no-reply"}, 2000, 1).size();
    // 2000 requests at 0.05 give about 100 hits with a deviation just under 10, which puts the
    // bounds some four deviations out.
    EXPECT_GT(rare, 60u);
    EXPECT_LT(rare, 140u);
    // An earlier rule that takes every even request leaves it the same odd ones.
    std::set<size_t> odd;
    for (const size_t request : once) {
        if (request % 2 == 1) {
            odd.insert(request);
        }
    }
    // The chance rule must use up its choice for a request even when the earlier rule takes it. If
    // it skipped request 2, request 3 would get the choice meant for 2, and the odd requests would
    // no longer match.
    EXPECT_EQ(chosen({"HA_ADD every 2 status 1", seeded}, 400, 2), odd);
}

}  // namespace
