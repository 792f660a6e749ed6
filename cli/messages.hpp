// The tool's messages on standard error: one line each, with every byte
// that is not printable escaped, so that a name or a batch line cannot put
// terminal controls on the user's screen.
#pragma once

namespace dravctl::cli {

// Where messages go: the tool's own copy of standard error (see main.cpp).
void set_message_fd(int fd);

// Formats one line, escapes it and writes it with a newline.
[[gnu::format(printf, 1, 2)]] void message(const char *format, ...);

}  // namespace dravctl::cli
