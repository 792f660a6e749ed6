// dravctl: one command line per request of libdravctl, in the manner of ip.
//
// Standard output carries the tool's output alone, and standard error one
// line per failure. The library prints lines of its own (a refused buffer
// size on standard error, table-transfer failures and the forwarding-database
// trace on standard output); the tool says the same in its own line, from
// the cause that the library keeps, so it keeps copies of both streams for
// itself and points descriptors 1 and 2 at /dev/null for the library.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "execute.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "parse.hpp"

namespace {

using namespace dravctl::cli;

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxWords = 64;

void usage_error(const ParseResult &result) {
    message("%s", result.message);
    message("%s", result.hint);
}

enum Split : int { too_many_words = -1, unterminated_quote = -2 };

// Splits a batch line into words in place: blanks separate words, double
// quotes group them, and a word that begins with '#' starts a comment.
// Within quotes, \" stands for a quote and \\ for a backslash, as in the
// shell, so that any interface name that `ha show` prints reads back.
// Returns the number of words, or a Split error.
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
            return too_many_words;
        }
        if (*p == '"') {
            char *out = ++p;
            words[count++] = out;
            for (; *p != '\0' && *p != '"'; ++p) {
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
                    ++p;
                }
                *out++ = *p;
            }
            if (*p != '"') {
                return unterminated_quote;
            }
            *out = '\0';
            ++p;
            continue;
        }
        words[count++] = p;
        // Every byte that ends a word is at most ' ': the others are passed
        // with one comparison each.
        while (static_cast<unsigned char>(*p) > ' ' ||
               (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')) {
            ++p;
        }
        if (*p == '\0') {
            return count;
        }
        *p++ = '\0';
    }
}

// One line of the batch, at most kMaxLine - 1 bytes and without its newline,
// NUL bytes and all. The line is read into a buffer of that size and the
// rest of a longer one is passed over unkept, so a batch costs the same
// memory whatever its lines' lengths: no allocation can fail part way and
// end the batch early. A read that fails ends it (ferror says so).
enum class Line { ok, too_long, end };

class LineReader {
public:
    explicit LineReader(FILE *file) : file_(file) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    Line next(char *&line, size_t &length) {
        size_t kept = 0;
        bool longer = false;
        int c = getc_unlocked(file_);
        if (c == EOF) {
            return Line::end;
        }
        for (; c != EOF && c != '\n'; c = getc_unlocked(file_)) {
            if (kept < kMaxLine - 1) {
                buffer_[kept++] = static_cast<char>(c);
            } else {
                longer = true;
            }
        }
        // A line cut by a failed read is not run.
        if (c == EOF && ferror(file_)) {
            return Line::end;
        }
        buffer_[kept] = '\0';
        line = buffer_;
        length = kept;
        return longer ? Line::too_long : Line::ok;
    }

private:
    FILE *file_;
    char buffer_[kMaxLine];
};

// Runs one line; returns its exit code.
int run_line(char *line, size_t length, Line read, ParsedCommand &request, ParseResult &result,
             Context &context) {
    if (read == Line::too_long) {
        message("dravctl: line longer than %zu characters", kMaxLine - 1);
        return exit_usage;
    }
    // A NUL byte would hide the rest of the line from everything below.
    if (strlen(line) != length) {
        message("dravctl: a NUL byte in the line");
        return exit_usage;
    }
    const char *words[kMaxWords];
    const int count = split(line, words);
    if (count == too_many_words) {
        message("dravctl: more than %zu words on a line", kMaxWords);
        return exit_usage;
    }
    if (count == unterminated_quote) {
        message("dravctl: Unterminated quoted string");
        return exit_usage;
    }
    if (count == 0) {
        return exit_ok;
    }
    switch (parse_command(std::span<const char *const>(words, static_cast<size_t>(count)), request,
                          result)) {
    case ParseStatus::help:
        context.out.put(result.help);
        return exit_ok;
    case ParseStatus::usage_error:
        usage_error(result);
        return exit_usage;
    case ParseStatus::ok:
        break;
    }
    return execute(request, context);
}

// Says that writing standard output failed, once however many writes fail
// after it; the exit code of the command whose output it was.
int output_failed(const Output &out) {
    static bool said = false;
    if (!said) {
        said = true;
        message("dravctl: writing standard output failed: %s", strerror(out.error()));
    }
    return exit_failed;
}

// Runs one command a line. Without -force the first failure ends the batch
// with its exit code; with -force every line runs and the exit code is the
// worst one seen. A file that cannot be opened or read is a usage error.
int run_batch(const Options &options, Context &context) {
    const bool from_stdin = strcmp(options.batch, "-") == 0;
    FILE *file = from_stdin ? stdin : fopen(options.batch, "r");
    if (file == nullptr) {
        message("dravctl: cannot open batch file \"%s\": %s", options.batch, strerror(errno));
        return exit_usage;
    }
    int worst = exit_ok;
    unsigned number = 0;
    char *line = nullptr;
    size_t length = 0;
    LineReader reader(file);
    // One request and one result for all lines: each parse starts them afresh.
    ParsedCommand request;
    ParseResult result;
    for (Line read; (read = reader.next(line, length)) != Line::end;) {
        ++number;
        int code = run_line(line, length, read, request, result, context);
        context.out.flush();
        if (!context.out.ok()) {
            code = output_failed(context.out);
            // The next line's output is tried afresh: it fails on its own.
            context.out.clear_error();
        }
        if (code != exit_ok) {
            message("Command failed %s:%u", options.batch, number);
            worst = code > worst ? code : worst;
            if (!options.force) {
                break;
            }
        }
    }
    // A directory opens, and then cannot be read (EISDIR).
    if (ferror(file)) {
        message("dravctl: cannot read batch file \"%s\": %s", options.batch, strerror(errno));
        worst = worst > exit_usage ? worst : exit_usage;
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
    const int err_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    set_message_fd(err_fd);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    Output out(out_fd);
    int code = run(argc, argv, out);
    out.flush();
    if (!out.ok()) {
        code = output_failed(out);
    }
    return code;
}
