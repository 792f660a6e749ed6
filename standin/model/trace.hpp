// One readable line per request and per reply, for the stand-in's --trace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace standin {

// "-> 25 HA_ADD br0 value_a=1 addr_2=02:a1:b2:c3:d4:e5 ... if_index=1(lo)"
// A datagram shorter than the header gives "-> 25 dropped: N bytes, ...".
std::string describe_request(int protocol, const uint8_t *frame, size_t length);

// "<- 25 HA_ADD br0 DRAV_STATUS_SUCCESS" with the byte counts of a read.
std::string describe_reply(int protocol, const uint8_t *frame, size_t length);

}  // namespace standin
