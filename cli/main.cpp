// dravctl: one command line per request of libdravctl, in the manner of ip.
//
// Standard output carries the tool's output alone. The library prints a few
// lines of its own on standard output (table transfer failures, the
// forwarding-database trace), so the tool keeps a copy of the real standard
// output for itself and points descriptor 1 at standard error.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "execute.hpp"
#include "output.hpp"
#include "parse.hpp"

namespace {

using namespace dravctl::cli;

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxWords = 64;

void usage_error(const ParseResult &result) {
    fprintf(stderr, "%s\n%s\n", result.message, result.hint);
}

// Splits a batch line into words in place: blanks separate words, double
// quotes group them, and a word that begins with '#' starts a comment.
// Returns the number of words, or -1 when there are too many.
int split(char *line, const char *(&words)[kMaxWords]) {
    int count = 0;
    char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            ++p;
        }
        if (*p == '\0' || *p == '#') {
            return count;
        }
        if (count == static_cast<int>(kMaxWords)) {
            return -1;
        }
        if (*p == '"') {
            words[count++] = ++p;
            while (*p != '\0' && *p != '"') {
                ++p;
            }
        } else {
            words[count++] = p;
            while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
                ++p;
            }
        }
        if (*p == '\0') {
            return count;
        }
        *p++ = '\0';
    }
}

// Runs one command a line. Without -force the first failure ends the batch
// with its exit code; with -force every line runs and the exit code is the
// worst one seen.
int run_batch(const Options &options, Context &context) {
    const bool from_stdin = strcmp(options.batch, "-") == 0;
    FILE *file = from_stdin ? stdin : fopen(options.batch, "r");
    if (file == nullptr) {
        fprintf(stderr, "dravctl: cannot open batch file \"%s\": %s\n", options.batch,
                strerror(errno));
        return exit_usage;
    }
    int worst = exit_ok;
    char line[kMaxLine];
    unsigned number = 0;
    Request request;
    ParseResult result;
    while (fgets(line, sizeof line, file) != nullptr) {
        ++number;
        int code = exit_ok;
        const size_t length = strlen(line);
        if (length == sizeof line - 1 && line[length - 1] != '\n' && !feof(file)) {
            fprintf(stderr, "dravctl: line longer than %zu characters\n", kMaxLine - 2);
            // Skip the rest of the line.
            int ch;
            while ((ch = getc(file)) != EOF && ch != '\n') {
            }
            code = exit_usage;
        } else {
            const char *words[kMaxWords];
            const int count = split(line, words);
            if (count == 0) {
                continue;
            }
            if (count < 0) {
                fprintf(stderr, "dravctl: more than %zu words on a line\n", kMaxWords);
                code = exit_usage;
            } else {
                switch (parse_command(std::span<const char *const>(words, static_cast<size_t>(count)),
                                      request, result)) {
                case ParseStatus::help:
                    context.out.put(result.help);
                    break;
                case ParseStatus::usage_error:
                    usage_error(result);
                    code = exit_usage;
                    break;
                case ParseStatus::ok:
                    code = execute(request, context);
                    break;
                }
            }
        }
        context.out.flush();
        if (code != exit_ok) {
            fprintf(stderr, "Command failed %s:%u\n", options.batch, number);
            if (code > worst) {
                worst = code;
            }
            if (!options.force) {
                break;
            }
        }
    }
    if (!from_stdin) {
        fclose(file);
    }
    return worst;
}

int run(int argc, char **argv, Output &out) {
    CommandLine line;
    ParseResult result;
    const auto args =
        std::span<const char *const>(argv + 1, argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    switch (parse_command_line(args, line, result)) {
    case ParseStatus::help:
        out.put(result.help);
        return exit_ok;
    case ParseStatus::usage_error:
        usage_error(result);
        return exit_usage;
    case ParseStatus::ok:
        break;
    }
    if (line.options.version) {
        out.put("dravctl " DRAVCTL_VERSION "\n");
        return exit_ok;
    }
    Context context{out, line.options.json, line.options.pretty};
    if (line.options.batch != nullptr) {
        return run_batch(line.options, context);
    }
    return execute(line.request, context);
}

}  // namespace

int main(int argc, char **argv) {
    const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // Unbuffered, so that the library's lines and the tool's own messages on
    // standard error keep their order.
    setvbuf(stdout, nullptr, _IONBF, 0);
    Output out(out_fd);
    int code = run(argc, argv, out);
    out.flush();
    if (!out.ok()) {
        fprintf(stderr, "dravctl: writing standard output failed\n");
        code = exit_failed;
    }
    return code;
}
