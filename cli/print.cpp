/*
 * Sends a field down one of two paths, to json_ or as text to out_. The value methods try json_key
 * first; since it writes the key, exactly one value must follow when it returns true. The
 * structure calls act in JSON alone and end_line in text alone, so callers make both and pair each
 * open with its close.
 */
#include "print.hpp"

namespace dravctl::cli {

// Whether the field goes to the JSON, its key written if it has one.
bool Print::json_key(uint8_t mode, const char *key) {
    if (mode_ != kJson || !in(mode)) {
        return false;
    }
    if (key != nullptr) {
        json_.key(key);
    }
    return true;
}

// A kText field prints nothing in JSON output: 1 & 2 is 0, so json_key refuses it and the text
// branch does too.
void Print::number(uint8_t mode, const char *key, const char *format, int64_t value) {
    if (json_key(mode, key)) {
        json_.number(value);
    } else if (mode_ == kText && in(mode)) {
        out_.printf(format, static_cast<long long>(value));
    }
}

void Print::string(uint8_t mode, const char *key, const char *format, const char *value) {
    if (json_key(mode, key)) {
        json_.string(value);
    } else if (mode_ == kText && in(mode)) {
        out_.printf(format, value);
    }
}

void Print::hex(uint8_t mode, const char *key, const uint8_t *bytes, size_t size) {
    if (json_key(mode, key)) {
        json_.hex(bytes, size);
    } else if (mode_ == kText && in(mode)) {
        hex_digits(out_, bytes, size);
    }
}

void Print::open_object(const char *key) {
    if (json_key(kJson, key)) {
        json_.begin_object();
    }
}

void Print::close_object() {
    if (mode_ == kJson) {
        json_.end_object();
    }
}

void Print::open_array(const char *key) {
    if (json_key(kJson, key)) {
        json_.begin_array();
    }
}

void Print::close_array() {
    if (mode_ == kJson) {
        json_.end_array();
    }
}

void Print::end_line() {
    if (mode_ == kText) {
        out_.put('\n');
    }
}

}  // namespace dravctl::cli
