// The exchange of a prepared request frame, and the requests that carry the
// header alone or one 32-bit number.
#include "request.hpp"

namespace dravctl {

int send_frame(int32_t msg_type, void *frame, int32_t payload_len, int32_t netlink_protocol) {
    return request_result(exchange(msg_type, frame, payload_len, netlink_protocol));
}

int send_header_only(const char *bridge_name, int32_t msg_type, int32_t protocol) {
    bridge_msg_header frame;
    init_frame(&frame, sizeof frame, bridge_name);
    return send_frame(msg_type, &frame, 0, protocol);
}

int send_word(const char *bridge_name, int32_t msg_type, uint32_t value, int32_t protocol) {
    Request<WordPayload> request(bridge_name);
    request.payload().value = value;
    return request.send(msg_type, protocol);
}

}  // namespace dravctl
