// Internal entry points of the request transport. The exported C functions
// are thin wrappers over these, so that the library's own requests never go
// through the dynamic symbol table.
#pragma once

#include <stdint.h>

#include "dravctl.h"

namespace dravctl {

void init_frame(void *frame, uint32_t frame_len, const char *bridge_name);

// Copies `name` into the zeroed `field` up to its terminator or `max`
// characters, whichever comes first, and returns the characters copied. The
// source is never read past `max` bytes, so a caller's unterminated array of
// that width is safe. A loop of its own rather than strnlen and memcpy: the
// device's library would import both for a handful of bytes.
uint32_t copy_name(char *field, const char *name, uint32_t max);

uint32_t exchange(int32_t msg_type, void *frame, int32_t payload_len, int32_t netlink_protocol);

// The return convention of every request function.
inline int request_result(uint32_t status) {
    return status == DRAV_STATUS_SUCCESS ? 0 : -1;
}

// The exchange of a request frame, with the request's result: 0 when the
// module answered DRAV_STATUS_SUCCESS, else -1. One function rather than the
// two lines in every request: the device's library holds one copy of them.
int send_frame(int32_t msg_type, void *frame, int32_t payload_len, int32_t netlink_protocol);

// Bytes that an exchange sends and accepts for a payload: the header plus the
// payload, rounded up to a multiple of 4.
constexpr uint32_t message_length(uint32_t payload_len) {
    return (payload_len + DRAV_HEADER_SIZE + 3u) & ~3u;
}

// The largest payload that an exchange carries: its message length still fits
// the int that the socket-buffer options take.
constexpr int32_t kMaxPayloadLen = INT32_MAX - (DRAV_HEADER_SIZE + 3);

static_assert(message_length(0) == 52);
static_assert(message_length(1) == 56 && message_length(3) == 56);
static_assert(message_length(100) == 152);

}  // namespace dravctl
