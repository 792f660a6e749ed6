#include "messages.hpp"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "output.hpp"

namespace dravctl::cli {
namespace {

int message_fd = STDERR_FILENO;

}  // namespace

void set_message_fd(int fd) {
    message_fd = fd;
}

void message(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    if (length >= sizeof text) {
        length = sizeof text - 1;
    }
    // Four bytes at most for each byte and the newline fit the writer's
    // buffer, so the line goes out in one write, when `line` ends.
    static_assert(sizeof text * 4 + 1 <= Output::kCapacity);
    Output line(message_fd);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            line.put(static_cast<char>(c));
        } else {
            line.put("\\x");
            hex_digits(line, &c, 1);
        }
    }
    line.put('\n');
}

}  // namespace dravctl::cli
