// The tool's standard output: a buffered writer on a descriptor of its own
// (the library's own lines go to standard error, see main.cpp), and a small
// JSON writer on top of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace dravctl::cli {

class Output {
public:
    // What one write() carries at most: text that fits goes out whole.
    static constexpr size_t kCapacity = 4096;

    explicit Output(int fd) : fd_(fd) {}
    ~Output() {
        flush();
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void put(std::string_view text);
    void put(char c) {
        put(std::string_view(&c, 1));
    }
    [[gnu::format(printf, 2, 3)]] void printf(const char *format, ...);
    void flush();
    // False once a write failed (a closed pipe, a full disk); nothing is
    // written after that.
    bool ok() const {
        return error_ == 0;
    }
    // The errno of the write that failed.
    int error() const {
        return error_;
    }
    void clear_error() {
        error_ = 0;
    }

private:
    int fd_;
    char buf_[kCapacity];
    size_t len_ = 0;
    int error_ = 0;
};

// Bytes as hex digits, two a byte.
void hex_digits(Output &out, const uint8_t *bytes, size_t size);

// Writes one JSON value (Print ends the document): objects and arrays nest
// up to kMaxDepth. Pretty output indents by four spaces, as ip does.
class Json {
public:
    Json(Output &out, bool pretty) : out_(out), pretty_(pretty) {}

    void begin_object() {
        open('{');
    }
    void end_object() {
        close('}');
    }
    void begin_array() {
        open('[');
    }
    void end_array() {
        close(']');
    }
    void key(std::string_view name);
    void string(std::string_view text);
    void number(int64_t value);
    void boolean(bool value);
    // Bytes as one string of hex digits.
    void hex(const uint8_t *bytes, size_t size);

private:
    static constexpr int kMaxDepth = 8;
    void open(char c);
    void close(char c);
    void before_value();
    void newline();
    void quoted(std::string_view text);

    Output &out_;
    bool pretty_;
    int depth_ = 0;
    bool first_[kMaxDepth + 1] = {true};
    bool after_key_ = false;
};

}  // namespace dravctl::cli
