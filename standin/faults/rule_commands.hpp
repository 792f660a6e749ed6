// The commands that change and list a running model's fault rules, as they
// travel on the model's control address (server/server.hpp): a datagram
// "fault", then each word of the command after a zero byte, answered by a
// datagram of the exit status as one digit and the text to print.
//
//     add RULE...   the new rule's id
//     list          the rules as JSON (RuleList::to_json())
//     del ID        nothing
//     clear         nothing
//
// Only the model's own user and root may add, delete or clear; anyone may
// list, as anyone may dump the state.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "faults/rule_list.hpp"

namespace standin::faults {

inline constexpr char kCommandRequest[] = "fault";
// The longest command datagram that a model reads.
inline constexpr size_t kLongestCommand = 8192;

// Exit statuses of a command, as the tool exits with them.
inline constexpr int kDone = 0;
inline constexpr int kRefused = 1;  // not allowed, no such rule, no room
inline constexpr int kBadRule = 2;  // a command or rule that does not parse

struct CommandAnswer {
    int exit_status;
    std::string text;
};

// The datagram of a command.
std::string encode_command(const std::vector<std::string> &words);
// The words of a datagram that starts with kCommandRequest and a zero byte;
// none when it does not.
std::optional<std::vector<std::string>> decode_command(const char *bytes, size_t length);

// Carries a command out on `rules` for a sender of user `uid` (none: not
// known) against a model run by `owner`.
CommandAnswer carry_out(RuleList &rules, const std::vector<std::string> &words,
                        std::optional<uid_t> uid, uid_t owner);

std::string encode_answer(const CommandAnswer &answer);
std::optional<CommandAnswer> decode_answer(const char *bytes, size_t length);

}  // namespace standin::faults
