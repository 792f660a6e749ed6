#include "output.hpp"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "utf8_sequence.hpp"

namespace dravctl::cli {

void Output::put(std::string_view text) {
    while (!text.empty()) {
        if (len_ == sizeof buf_) {
            flush();
        }
        size_t n = sizeof buf_ - len_;
        if (n > text.size()) {
            n = text.size();
        }
        for (size_t i = 0; i < n; ++i) {
            buf_[len_ + i] = text[i];
        }
        len_ += n;
        text.remove_prefix(n);
    }
}

void Output::printf(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf reports the full length even when it cuts the text: for a result of 600, the
        // 511 bytes that fit are put.
        put(std::string_view(
            text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1));
    }
}

void Output::flush() {
    size_t done = 0;
    while (error_ == 0 && done < len_) {
        const ssize_t n = write(fd_, buf_ + done, len_ - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    len_ = 0;
}

void Json::newline() {
    if (pretty_) {
        out_.put('\n');
        for (int i = 0; i < depth_; ++i) {
            out_.put("    ");
        }
    }
}

void Json::before_value() {
    // A value after its key shares the key's place, so it gets no comma or line break.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0) {
        if (!first_[depth_]) {
            out_.put(',');
        }
        first_[depth_] = false;
        newline();
    }
}

void Json::open(char c) {
    before_value();
    out_.put(c);
    if (depth_ < kMaxDepth) {
        ++depth_;
        first_[depth_] = true;
    }
}

void Json::close(char c) {
    // Read before the depth drops, since the flag belongs to the level being closed; it keeps []
    // and {} on one line.
    const bool empty = first_[depth_];
    if (depth_ > 0) {
        --depth_;
    }
    if (!empty) {
        newline();
    }
    out_.put(c);
}

void Json::key(std::string_view name) {
    before_value();
    quoted(name);
    out_.put(pretty_ ? ": " : ":");
    after_key_ = true;
}

void Json::string(std::string_view text) {
    before_value();
    quoted(text);
}

// JSON text is UTF-8. A byte that is not part of a well-formed sequence (an
// interface name may hold any byte) is written as the code point of the same
// number, \u0080 to \u00ff, as Latin-1 reads it: the string stays valid and
// each such byte stays one character.
void Json::quoted(std::string_view text) {
    out_.put('"');
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned c = bytes[i];
        const size_t n = drav_wire::utf8_sequence(bytes + i, text.size() - i);
        if (c == '"' || c == '\\') {
            out_.put('\\');
            out_.put(static_cast<char>(c));
        } else if (c < 0x20 || n == 0) {
            out_.printf("\\u%04x", c);
        } else {
            out_.put(std::string_view(text.data() + i, n));  // not substr: no throwing path
            i += n;
            continue;
        }
        ++i;
    }
    out_.put('"');
}

void Json::number(int64_t value) {
    before_value();
    out_.printf("%lld", static_cast<long long>(value));
}

void Json::boolean(bool value) {
    before_value();
    out_.put(value ? "true" : "false");
}

}  // namespace dravctl::cli

namespace dravctl::cli {

void hex_digits(Output &out, const uint8_t *bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        out.put(kDigits[bytes[i] >> 4]);
        out.put(kDigits[bytes[i] & 0xf]);
    }
}

void Json::hex(const uint8_t *bytes, size_t size) {
    before_value();
    out_.put('"');
    hex_digits(out_, bytes, size);
    out_.put('"');
}

}  // namespace dravctl::cli
