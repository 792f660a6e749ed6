/*
 * Packs a fault command's words into one datagram, unpacks them on the model's side, carries the
 * command out on a RuleList and packs the result the same way. A request passes through
 * encode_command(), decode_command(), carry_out() and encode_answer(), and decode_answer() reads
 * the reply. Nothing is kept here between calls: the rules and their lock belong to the RuleList.
 */
#include "faults/rule_commands.hpp"

#include <string.h>

namespace standin::faults {

namespace {

// sizeof counts the literal's ending zero, so this is 6 for "fault", and that zero already
// separates the first word.
constexpr size_t kPrefix = sizeof kCommandRequest;  // the word and its zero byte

bool changes(const std::string &command) {
    return command != "list";
}

}  // namespace

std::string encode_command(const std::vector<std::string> &words) {
    std::string datagram(kCommandRequest, kPrefix);
    for (size_t i = 0; i < words.size(); ++i) {
        datagram += words[i];
        // No zero follows the last word, because decode_command() would read one as a further,
        // empty word.
        if (i + 1 < words.size()) {
            datagram += '\0';
        }
    }
    return datagram;
}

std::optional<std::vector<std::string>> decode_command(const char *bytes, size_t length) {
    if (length < kPrefix || memcmp(bytes, kCommandRequest, kPrefix) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    std::string word;
    for (size_t i = kPrefix; i < length; ++i) {
        if (bytes[i] == '\0') {
            words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before the next word
            // is gathered.
            word.clear();
        } else {
            word += bytes[i];
        }
    }
    // The last word has no zero after it and is added here. A bare prefix gives an empty list,
    // which carry_out() answers with kBadRule.
    if (length > kPrefix) {
        words.push_back(std::move(word));
    }
    return words;
}

CommandAnswer carry_out(RuleList &rules, const std::vector<std::string> &words,
                        std::optional<uid_t> uid, uid_t owner) {
    if (words.empty()) {
        return {kBadRule, "expected a command: add, list, del or clear"};
    }
    const std::string &command = words[0];
    if (command != "add" && command != "list" && command != "del" && command != "clear") {
        return {kBadRule, "\"" + command + "\": expected a command: add, list, del or clear"};
    }
    // An unknown sender is refused before *uid is read. This check also comes before the arguments
    // are parsed, so a stranger's malformed add gets kRefused, not kBadRule.
    if (changes(command) && (!uid || (*uid != owner && *uid != 0))) {
        return {kRefused, "only the model's own user (uid " + std::to_string(owner) +
                              ") or root may change its fault rules" +
                              (uid ? "; this is uid " + std::to_string(*uid)
                                   : std::string("; the sender is not known"))};
    }
    if (command == "add") {
        std::string why;
        std::optional<Rule> rule =
            parse_rule(std::vector<std::string>(words.begin() + 1, words.end()), why);
        if (!rule) {
            return {kBadRule, "bad rule: " + why};
        }
        const uint64_t id = rules.add(std::move(*rule));
        if (id == 0) {
            return {kRefused, "the model holds " + std::to_string(kMaxRules) +
                                  " rules already; delete some first"};
        }
        return {kDone, std::to_string(id)};
    }
    if (command == "list") {
        if (words.size() != 1) {
            return {kBadRule, "\"" + words[1] + "\": list takes nothing more"};
        }
        return {kDone, rules.to_json().dump()};
    }
    if (command == "del") {
        // Digits alone, at most 19 of them, keep std::stoull from throwing: 9999999999999999999
        // still fits in 64 bits.
        if (words.size() != 2 || words[1].empty() ||
            words[1].find_first_not_of("0123456789") != std::string::npos || words[1].size() > 19) {
            return {kBadRule, "del takes one rule id (a number that add printed)"};
        }
        const uint64_t id = std::stoull(words[1]);
        if (!rules.remove(id)) {
            return {kRefused, "no rule has the id " + words[1]};
        }
        return {kDone, ""};
    }
    if (words.size() != 1) {
        return {kBadRule, "\"" + words[1] + "\": clear takes nothing more"};
    }
    rules.clear();
    return {kDone, ""};
}

std::string encode_answer(const CommandAnswer &answer) {
    // The status must be 0 to 9 to fit its one character; kDone with the text "12" travels as
    // "012".
    return std::string(1, static_cast<char>('0' + answer.exit_status)) + answer.text;
}

std::optional<CommandAnswer> decode_answer(const char *bytes, size_t length) {
    if (length < 1 || bytes[0] < '0' || bytes[0] > '9') {
        return std::nullopt;
    }
    return CommandAnswer{bytes[0] - '0', std::string(bytes + 1, length - 1)};
}

}  // namespace standin::faults
