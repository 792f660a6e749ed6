// A frame as named fields, each under its word and shown as the rows of the
// wire description say: the header's rows and the payload's record by its
// message (a word message's value under the message's word). A record's
// slots are WORD[i].FIELD, entries of a table entry[i].FIELD, an opaque
// entry entry[i], in hex. Fields that the capture cut off are left out.
// Numbers are read in the frame's own order, so frames of either order
// compare alike.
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

// Whether the field `name` is one that each run numbers for itself (the
// port id, the sequence number): never matched against a recording.
bool is_the_runs_own(const std::string &name);

// The message's name on its protocol, as the trace gives it
// (UNKNOWN_TYPE_N for a type that the module lacks).
std::string message_name(int protocol, uint16_t type);

}  // namespace standin::replay
