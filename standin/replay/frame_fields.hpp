// A frame as named fields, in the names of the stand-in's trace and of the
// dissector: the header's (length, type, flags, seq, pid, bridge,
// payload_capacity, reserved, status, bytes_returned, bytes_required) and
// the payload's by its message (value, if_index and the settings, name_1,
// the HA and HD entry fields, port, ...). Entries of a table are
// entry[i].FIELD; an opaque entry is entry[i], in hex. Fields that the
// capture cut off are left out. Numbers are read in the frame's own order,
// so frames of either order compare alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "replay/exchanges.hpp"

namespace standin::replay {

struct Field {
    std::string name;
    std::string value;
};

// The fields of a request frame on `protocol`.
std::vector<Field> request_fields(int protocol, const std::vector<uint8_t> &bytes,
                                  FrameOrder order);

// The fields of a reply on `protocol`: the header (the status by its name),
// and a table read's entries (those that bytes_returned counts) or another
// reply's payload.
std::vector<Field> reply_fields(int protocol, const std::vector<uint8_t> &bytes, size_t length,
                                FrameOrder order);

// A copy of a frame (captured `bytes` of a frame of `length`; a request, or
// with `reply` a reply) whose numbers, read in the order `from`, are in the
// order `to`: every field that request_fields() or reply_fields() reads as a
// number, so that the copy decodes to the same fields in its new order.
std::vector<uint8_t> in_order(int protocol, const std::vector<uint8_t> &bytes, size_t length,
                              bool reply, FrameOrder from, FrameOrder to);

// A field that differs between two lists of fields: its value in each
// ("" where one list lacks it).
struct FieldDifference {
    std::string name;
    std::string first;
    std::string second;
};

// The fields of `first` and `second` that differ, in the order of `first`
// and then of the names that only `second` has.
std::vector<FieldDifference> differences(const std::vector<Field> &first,
                                         const std::vector<Field> &second);

// The message's name on its protocol, as the trace gives it
// (UNKNOWN_TYPE_N for a type that the module lacks).
std::string message_name(int protocol, uint16_t type);

}  // namespace standin::replay
