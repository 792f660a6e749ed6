// The requests of a capture, each with the reply recorded for it.
//
// A reply carries the header of its request back (the module echoes it):
// it belongs to the waiting request of its protocol, port id (nlmsg_pid) and
// sequence number (nlmsg_seq), so that the late reply of a request that
// timed out finds that request and not its retry. From a module that
// echoes the port id but not the sequence number, a reply belongs to the
// port's latest request: the library binds its sockets to the process id
// and makes one exchange at a time, and a request that is followed by
// another from the same port before any reply came was not answered (the
// program timed out). Several processes in one file (forked children append
// to it) thus keep their exchanges apart however their packets interleave.
// A reply whose port id no request waits under (a module that does not echo
// the header) goes to the earliest of the ports' latest requests of its
// protocol, type and bridge; a reply that nothing waits for is counted and
// left out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "replay/capture_reader.hpp"

namespace standin::replay {

// A frame's byte order, told as the model tells it: the order in which
// nlmsg_len is the frame's length.
enum class FrameOrder : uint8_t { little, big };

struct Exchange {
    const Packet *request;
    const Packet *reply;  // null: no reply was recorded
    FrameOrder order;     // the request's
    uint32_t port_id;     // nlmsg_pid, in the request's order
    int64_t response_ns() const {
        return reply != nullptr ? reply->time_ns - request->time_ns : 0;
    }
};

struct Exchanges {
    std::vector<Exchange> exchanges;  // in the order of the requests
    unsigned long orphan_replies = 0;
    // Requests shorter than the header: no module answers them.
    unsigned long short_requests = 0;
};

// Pairs the requests of `capture` with their replies. The capture must
// outlive the result.
Exchanges pair_exchanges(const Capture &capture);

// A 32-bit or 16-bit word of a frame in the given order; the frame must hold it.
uint32_t frame_u32(const uint8_t *bytes, FrameOrder order);
uint16_t frame_u16(const uint8_t *bytes, FrameOrder order);

// The order of a frame of `length` bytes whose first captured bytes are
// `bytes`: the one in which nlmsg_len is `length`, little-endian first;
// none when neither fits or the header was not captured.
std::optional<FrameOrder> order_of_frame(const std::vector<uint8_t> &bytes, size_t length);

// The same, or the host's order for a frame whose nlmsg_len fits neither,
// as the model reads such a frame.
FrameOrder order_or_host(const std::vector<uint8_t> &bytes, size_t length);

}  // namespace standin::replay
