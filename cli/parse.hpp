// The command-line grammar of dravctl: an argument vector in, a described
// request out. Parsing calls nothing of libdravctl, prints nothing and makes
// no system call: whether a named interface exists is found out when the
// request is made (see execute.hpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string_view>

#include "dravctl.h"

namespace dravctl::cli {

struct ParsedCommand;
struct Context;

// What runs a parsed command: the handler that its row names (see
// commands.cpp).
using CommandHandler = int (*)(const ParsedCommand &, Context &);

// The most bytes that `bridge set BR snooping TYPE HEX` carries.
inline constexpr size_t kMaxDataBytes = 1024;
inline constexpr size_t kMacSize = 6;

// The fields of an HA entry that a command can change in the entry as the
// module holds it; ParsedCommand::named has bit 1 << field set for each that the
// command line names.
enum HaField : uint8_t {
    named_addr_1,
    named_addr_3,
    named_value_b,
    named_value_c,
    named_value_d,
    named_value_e,
};

// A parsed command. Pointers point into the argument vector that was parsed
// and live as long as it does.
struct ParsedCommand {
    CommandHandler handler = nullptr;
    std::string_view object;  // canonical names, for messages
    std::string_view command;
    const char *bridge = nullptr;

    // The number of a setting of one value: the mode, tcpsp, followre,
    // flood limit, end-marker timeout, a link setting, the aging and hold
    // times, a forwarding-database port.
    int32_t value = 0;
    // The settings of more than one value, each field named for its use.
    int32_t group_1 = 0;  // link set group N N
    int32_t group_2 = 0;
    const char *couple_name_1 = nullptr;  // bridge set couple NAME NAME N
    const char *couple_name_2 = nullptr;
    int32_t couple_value = 0;
    int32_t adv_type = 0;  // bridge set path-switch-adv TYPE N
    int32_t adv_value = 0;
    int32_t msg_type = 0;  // bridge set event-info PROTO MSGTYPE N, snooping MSGTYPE HEX
    int32_t event_value = 0;
    // The request's netlink protocol: 25, 27 for snooping and the kinds
    // that it carries, event-info's PROTO.
    int32_t protocol = 0;
    const char *link_dev = nullptr;  // link set dev IF
    const char *fdb_name = nullptr;  // fdb del name NAME

    uint32_t data_len = 0;  // bytes of `data` that the command gave

    // HA entry fields.
    int32_t value_a = 0;
    uint8_t addr_1[kMacSize] = {};
    uint8_t addr_2[kMacSize] = {};
    uint8_t addr_3[kMacSize] = {};
    uint16_t value_b = 0;
    uint16_t value_c = 0;
    int32_t value_d = 0;
    int32_t value_e = 0;
    uint8_t ha_flags = 0;  // local, aggr, flags N of an add
    uint32_t named = 0;    // 1 << HaField of each field named
    bool secondary = false;

    // Interfaces: the one of an HA add or set, the two of an HD entry, the
    // up to three of an aggr entry with their values.
    const char *devs[DRAV_HA_IF_SLOTS] = {};
    uint8_t dev_values[DRAV_HA_IF_SLOTS] = {};
    uint32_t dev_count = 0;

    // HD entry fields.
    uint8_t mac[kMacSize] = {};
    uint8_t id[kMacSize] = {};
    int32_t hd_value = 0;

    // Whole tables.
    uint32_t table_kind = 0;
    const char *file = nullptr;

    // Bytes of path-switch (4) and snooping, data_len of them; last, so that
    // a parse need not clear them (see parse.cpp).
    uint8_t data[kMaxDataBytes] = {};
};

// What a parse found. The texts are for standard error (usage_error) or
// standard output (help), without a final newline.
enum class ParseStatus : uint8_t { ok, help, usage_error };

// Every parse starts by clearing it, so it has no initialisers of its own:
// they would cost the tool an image of its zeros.
struct ParseResult {
    ParseStatus status;
    std::string_view help;  // ParseStatus::help: the text asked for
    char message[256];      // ParseStatus::usage_error: what is wrong
    char hint[320];         // ParseStatus::usage_error: where to look
    char help_buf[2048];    // storage of `help` for an object's or command's help
};

// Parses OBJECT COMMAND [ARGS] (the words after the options, or one line of
// a batch file) into `request`. Objects, commands and keywords may be
// abbreviated: a word means the name that it is, or the one name that it
// begins; one that begins several is a usage error that lists them.
ParseStatus parse_command(std::span<const char *const> words, ParsedCommand &request,
                          ParseResult &result);

// The options that stand before OBJECT.
struct Options {
    bool json = false;
    bool pretty = false;
    bool force = false;
    bool version = false;
    bool help = false;
    const char *batch = nullptr;
};

// Parses a whole command line without argv[0]: the options, then (unless
// -batch, -V or -h decides otherwise) the command. `request` is filled only
// when a command was parsed.
struct CommandLine {
    Options options;
    bool has_command = false;
    ParsedCommand request;
};

ParseStatus parse_command_line(std::span<const char *const> args, CommandLine &line,
                               ParseResult &result);

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit(int c);

// The top-level usage, for `dravctl help` and `dravctl -h`.
std::string_view top_usage();

}  // namespace dravctl::cli
