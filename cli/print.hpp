// Records printed once for text and JSON, in the manner of iproute2's
// print_* over PRINT_ANY: each call prints one field, as text through its
// format or as a JSON member under its key, by the mode of the output and
// the field's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "output.hpp"

namespace dravctl::cli {

// Where a field appears: in the text, in the JSON, or in both.
enum PrintMode : uint8_t { kText = 1, kJson = 2, kAny = kText | kJson };

class Print {
public:
    Print(Output &out, bool json, bool pretty)
        : out_(out), json_(out, pretty), mode_(json ? kJson : kText) {}
    // A JSON document ends with a newline.
    ~Print() {
        if (mode_ == kJson) {
            out_.put('\n');
        }
    }
    Print(const Print &) = delete;
    Print &operator=(const Print &) = delete;

    // One field: `key` names it in JSON (null: an element of the open
    // array), `format` prints it as text, with the value as a long long or
    // a string.
    void number(uint8_t mode, const char *key, const char *format, int64_t value);
    void string(uint8_t mode, const char *key, const char *format, const char *value);
    // Bytes as one string of hex digits.
    void hex(uint8_t mode, const char *key, const uint8_t *bytes, size_t size);

    // The JSON's structure, which the text does without; `key` as above.
    void open_object(const char *key = nullptr);
    void close_object();
    void open_array(const char *key = nullptr);
    void close_array();
    // The end of a record's line of text.
    void end_line();

private:
    bool in(uint8_t mode) const {
        return (mode & mode_) != 0;
    }
    bool json_key(uint8_t mode, const char *key);

    Output &out_;
    Json json_;
    uint8_t mode_;
};

}  // namespace dravctl::cli
