#include "messages.hpp"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace dravctl::cli {
namespace {

int message_fd = STDERR_FILENO;

constexpr char kDigits[] = "0123456789abcdef";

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
    // Four bytes for each escaped byte, and the newline.
    char line[sizeof text * 4 + 1];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            line[used++] = static_cast<char>(c);
        } else {
            line[used++] = '\\';
            line[used++] = 'x';
            line[used++] = kDigits[c >> 4];
            line[used++] = kDigits[c & 0xf];
        }
    }
    line[used++] = '\n';
    size_t done = 0;
    while (done < used) {
        const ssize_t written = write(message_fd, line + done, used - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

}  // namespace dravctl::cli
