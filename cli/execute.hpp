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
int execute(const ParsedCommand &request, Context &context);

// The ending of a request that is one call of the library: exit_ok for its
// 0, or the one line that says why it failed. entry_result is for requests
// that name an entry, where DRAV_STATUS_NOT_FOUND means that the entry is
// not there rather than that the bridge is not attached.
int result(const ParsedCommand &r, int status);
int entry_result(const ParsedCommand &r, int status);

// The handlers that do more than one call of the library.
int ha_add(const ParsedCommand &r, Context &c);
int ha_set(const ParsedCommand &r, Context &c);
int ha_aggr(const ParsedCommand &r, Context &c);
int ha_toggle_local(const ParsedCommand &r, Context &c);
int hd_add(const ParsedCommand &r, Context &c);
int ha_show(const ParsedCommand &r, Context &c);
int hd_show(const ParsedCommand &r, Context &c);
int fdb_show(const ParsedCommand &r, Context &c);
int table_show(const ParsedCommand &r, Context &c);
int table_set(const ParsedCommand &r, Context &c);

}  // namespace dravctl::cli
