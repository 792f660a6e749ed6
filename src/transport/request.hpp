// The shared worker of the fixed-size requests: a frame in the calling
// function's own storage, prepared, filled by the caller and exchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dravctl.h"
#include "frame.hpp"

namespace dravctl {

// A request frame whose payload is one record. Payload records are made of
// 32-bit-aligned words, so the payload follows the 52-byte header with no gap.
template <typename Payload>
struct RequestFrame {
    bridge_msg_header header;
    Payload payload;
};

template <typename Payload>
class Request {
    static_assert(offsetof(RequestFrame<Payload>, payload) == DRAV_HEADER_SIZE);
    static_assert(sizeof(RequestFrame<Payload>) == DRAV_HEADER_SIZE + sizeof(Payload));

public:
    // Every byte starts zero, so whatever the caller does not fill goes out
    // as zero.
    explicit Request(const char *bridge_name) {
        init_frame(&frame_, sizeof frame_, bridge_name);
    }

    Payload &payload() {
        return frame_.payload;
    }

    // Returns 0 when the module answered DRAV_STATUS_SUCCESS, else -1.
    int send(int32_t msg_type, int32_t protocol = DRAV_NETLINK_PROTOCOL) {
        return send_frame(msg_type, &frame_, sizeof(Payload), protocol);
    }

private:
    RequestFrame<Payload> frame_;
};

// The two smallest requests are defined once (request.cpp) rather than inline:
// a copy in every caller would cost the device's library more than the call.

// A request that is the header alone.
int send_header_only(const char *bridge_name, int32_t msg_type,
                     int32_t protocol = DRAV_NETLINK_PROTOCOL);

// The payload of every request that carries one 32-bit number.
struct WordPayload {
    uint32_t value;
};
static_assert(sizeof(WordPayload) == 4);

int send_word(const char *bridge_name, int32_t msg_type, uint32_t value,
              int32_t protocol = DRAV_NETLINK_PROTOCOL);

}  // namespace dravctl
