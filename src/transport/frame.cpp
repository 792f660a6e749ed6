// Frame preparation and the names of the status codes.
#include "frame.hpp"

#include <string.h>

namespace {

constexpr uint32_t kBridgeNameMax = DRAV_BRIDGE_NAME_SIZE - 1;

}  // namespace

extern "C" DRAVCTL_API const char *const dravctl_status_debug[DRAV_STATUS_COUNT] = {
    "DRAV_STATUS_SUCCESS",           "DRAV_STATUS_NOT_SUPPORTED",   "DRAV_STATUS_RESOURCES",
    "DRAV_STATUS_INVALID_PARAMETER", "DRAV_STATUS_BUFFER_OVERFLOW", "DRAV_STATUS_FAILURE",
    "DRAV_STATUS_NOT_FOUND",
};

namespace dravctl {

void init_frame(void *frame, uint32_t frame_len, const char *bridge_name) {
    if (frame == nullptr) {
        return;
    }
    memset(frame, 0, frame_len);
    if (frame_len < DRAV_HEADER_SIZE) {
        // Too short to hold a header: touching the fields would write past
        // the caller's storage.
        return;
    }
    auto *header = static_cast<bridge_msg_header *>(frame);
    if (bridge_name != nullptr) {
        // The field stays zero-terminated: byte 15 is never written.
        memcpy(header->bridge_name, bridge_name, strnlen(bridge_name, kBridgeNameMax));
    }
    header->payload_capacity = frame_len - DRAV_HEADER_SIZE;
}

}  // namespace dravctl

extern "C" DRAVCTL_API void bridgeInitBuf(void *frame, uint32_t frame_len,
                                          const char *bridge_name) {
    dravctl::init_frame(frame, frame_len, bridge_name);
}
