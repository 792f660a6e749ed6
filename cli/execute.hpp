// Runs a parsed request through libdravctl and prints what it read.
#pragma once

#include "output.hpp"
#include "parse.hpp"

namespace dravctl::cli {

// Exit codes, as ip documents them.
enum Exit : int { exit_ok = 0, exit_usage = 1, exit_failed = 2 };

struct Context {
    Output &out;
    bool json;
    bool pretty;
};

// Returns exit_ok, exit_failed (the request failed; one line on standard
// error says why, from the library's dravctl_last_cause()), or exit_usage
// (an interface that does not exist, or a table file that cannot be read).
int execute(const Request &request, Context &context);

}  // namespace dravctl::cli
