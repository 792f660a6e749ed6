// One readable line per request and per reply, for the stand-in's --trace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace standin {

// "-> 25 HA_ADD "br0" value_a=1 addr_1=... if_slots[0].if_index=1 (lo) ...": each
// field under its word in the wire description's rows, shown as they say.
// A datagram shorter than the header gives "-> 25 dropped: N bytes, ...".
std::string describe_request(int protocol, const uint8_t *frame, size_t length);

// "<- 25 HA_ADD br0 DRAV_STATUS_SUCCESS" with the byte counts of a read.
std::string describe_reply(int protocol, const uint8_t *frame, size_t length);

// A name field of `size` bytes up to its first zero, in double quotes:
// printable characters as they are, any other byte (a quote and a backslash
// too) as \xNN, so that no name can end a line or reach a terminal raw.
std::string quoted_name(const char *field, size_t size);

}  // namespace standin
