// Fuzz target: arbitrary argument vectors into the dravctl tool's parser.
//
// Input: the arguments, separated by zero bytes (the part after the last
// zero is one more argument). Each argument lies in a heap block of exactly
// its length plus the terminator, so AddressSanitizer sees any read past it.
//
// Beyond "no crash" the program checks what parse.hpp promises: the result
// is one of the three statuses; a usage error says what is wrong in a
// terminated message; a parsed command names a known operation, and every
// name in it points into the argument vector; counts stay within their
// arrays.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "parse.hpp"

namespace {

using fuzz::require;
using namespace dravctl::cli;

// Whether `name` is null or one of the arguments, or inside one of them.
bool in_arguments(const char *name, const std::vector<const char *> &args) {
    if (name == nullptr) {
        return true;
    }
    for (const char *arg : args) {
        if (name >= arg && name <= arg + strlen(arg)) {
            return true;
        }
    }
    return false;
}

bool terminated(const char *text, size_t size) {
    return memchr(text, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char *> blocks;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\0') {
            const size_t length = i - start;
            auto *arg = static_cast<char *>(malloc(length + 1));
            memcpy(arg, data + start, length);
            arg[length] = '\0';
            blocks.push_back(arg);
            start = i + 1;
        }
        if (blocks.size() == 64) {
            break;
        }
    }
    const std::vector<const char *> args(blocks.begin(), blocks.end());

    // Both are large; the heap keeps them off the fuzzer's stack.
    auto line = std::make_unique<CommandLine>();
    auto result = std::make_unique<ParseResult>();
    const ParseStatus status =
        parse_command_line(std::span(args.data(), args.size()), *line, *result);

    require(status == ParseStatus::ok || status == ParseStatus::help ||
                status == ParseStatus::usage_error,
            "a status that the parser does not have");
    require(terminated(result->message, sizeof result->message) &&
                terminated(result->hint, sizeof result->hint),
            "an unterminated message or hint");
    if (status == ParseStatus::usage_error) {
        require(result->message[0] != '\0', "a usage error that says nothing");
    }
    if (status == ParseStatus::ok && line->has_command) {
        const ParsedCommand &request = line->request;
        require(request.handler != nullptr, "a parsed command without a handler");
        require(request.data_len <= kMaxDataBytes, "more data than the request holds");
        require(request.dev_count <= DRAV_HA_IF_SLOTS, "more interfaces than an entry holds");
        require(in_arguments(request.bridge, args) && in_arguments(request.couple_name_1, args) &&
                    in_arguments(request.couple_name_2, args) &&
                    in_arguments(request.link_dev, args) && in_arguments(request.fdb_name, args) &&
                    in_arguments(request.file, args),
                "a name that does not point into the arguments");
        for (const char *dev : request.devs) {
            require(in_arguments(dev, args), "an interface that does not point into the arguments");
        }
    }
    require(in_arguments(line->options.batch, args), "a batch file outside the arguments");

    for (char *arg : blocks) {
        free(arg);
    }
    return 0;
}
