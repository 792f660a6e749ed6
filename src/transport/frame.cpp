// Frame preparation and the names of the status codes.
#include "frame.hpp"

#include <string.h>

#include "bound_now.hpp"

#include "wire_description.h"

namespace {

constexpr uint32_t kBridgeNameMax = DRAV_BRIDGE_NAME_SIZE - 1;

}  // namespace

extern "C" DRAVCTL_API const char *const dravctl_status_debug[DRAV_STATUS_COUNT] = {
#define DRAV_STATUS_DEBUG_ROW(code, name) name,
    DRAV_WIRE_STATUSES(DRAV_STATUS_DEBUG_ROW)
#undef DRAV_STATUS_DEBUG_ROW
};

namespace dravctl {

uint32_t copy_name(char *field, const char *name, uint32_t max) {
    uint32_t copied = 0;
    while (copied < max && name[copied] != '\0') {
        field[copied] = name[copied];
        ++copied;
    }
    return copied;
}

void init_frame(void *frame, uint32_t frame_len, const char *bridge_name) {
    if (frame == nullptr) {
        return;
    }
    bound_now(memset)(frame, 0, frame_len);
    if (frame_len < DRAV_HEADER_SIZE) {
        // Too short to hold a header: touching the fields would write past
        // the caller's storage.
        return;
    }
    auto *header = static_cast<bridge_msg_header *>(frame);
    if (bridge_name != nullptr) {
        // The field stays zero-terminated: byte 15 is never written.
        copy_name(header->bridge_name, bridge_name, kBridgeNameMax);
    }
    header->payload_capacity = frame_len - DRAV_HEADER_SIZE;
}

}  // namespace dravctl

extern "C" DRAVCTL_API void bridgeInitBuf(void *frame, uint32_t frame_len,
                                          const char *bridge_name) {
    dravctl::init_frame(frame, frame_len, bridge_name);
}
