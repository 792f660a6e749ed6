// Attaching and detaching a bridge, and its mode.
#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/request.hpp"

namespace {

// The highest mode that is sent on: 0 and 1 pass, 2 is refused.
constexpr uint32_t kModeMax = 1;

}  // namespace

extern "C" DRAVCTL_API int bridgeAttach(const char *bridge_name) {
    return dravctl::send_header_only(bridge_name, DRAV_MSG_ATTACH);
}

extern "C" DRAVCTL_API int bridgeDetach(const char *bridge_name) {
    return dravctl::send_header_only(bridge_name, DRAV_MSG_DETACH);
}

extern "C" DRAVCTL_API int bridgeSetBridgeMode(const char *bridge_name, uint32_t mode) {
    // The type is unsigned, so one comparison covers both ends: a caller's -1 arrives as
    // 4294967295 and is refused before send_word is called.
    if (mode > kModeMax) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    return dravctl::send_word(bridge_name, DRAV_MSG_SET_BRIDGE_MODE, mode);
}
