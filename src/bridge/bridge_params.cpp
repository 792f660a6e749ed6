// Parameters of the bridge as a whole that travel as one 32-bit word.
#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/request.hpp"
#include "wire_description.h"

namespace {

// The check is on the whole 32-bit type: the exchange keeps only its low 16
// bits, which would let 67072 pass as 1536.
int send_path_switch_advanced(const char *bridge_name, int32_t msg_type, int32_t value) {
    if (msg_type < DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST ||
        msg_type > DRAV_MSG_PATH_SWITCH_ADVANCED_LAST) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    return dravctl::send_word(bridge_name, msg_type, static_cast<uint32_t>(value));
}

// The caller's record as one word that lies in memory as the record does,
// read from any alignment. A copy of 4 bytes would be a call of memcpy on
// the device; the packed record is read in place.
uint32_t load_record(const void *record) {
    static_assert(DRAV_WIRE_PATH_SWITCH_SIZE == sizeof(uint32_t));
    struct [[gnu::packed, gnu::may_alias]] Unaligned {
        uint32_t word;
    };
    return static_cast<const Unaligned *>(record)->word;
}

}  // namespace

extern "C" DRAVCTL_API int bridgeSetTcpSP(const char *bridge_name, int32_t tcp_sp) {
    return dravctl::send_word(bridge_name, DRAV_MSG_SET_TCPSP, static_cast<uint32_t>(tcp_sp));
}

extern "C" DRAVCTL_API int bridgeSetFollowRE(const char *bridge_name, int32_t follow_re) {
    return dravctl::send_word(bridge_name, DRAV_MSG_SET_FOLLOWRE, static_cast<uint32_t>(follow_re));
}

extern "C" DRAVCTL_API int bridgeSetFloodLimit(const char *bridge_name, int32_t flood_limit) {
    return dravctl::send_word(bridge_name, DRAV_MSG_SET_FLOOD_LIMIT,
                              static_cast<uint32_t>(flood_limit));
}

// The record is the module's; its bytes go out in the order in which they lie
// in the caller's memory, whatever the host's byte order.
extern "C" DRAVCTL_API int bridgeSetPathSwitchParam(const char *bridge_name,
                                                    const void *path_switch_param) {
    if (path_switch_param == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    return dravctl::send_word(bridge_name, DRAV_MSG_PATH_SWITCH, load_record(path_switch_param));
}

extern "C" DRAVCTL_API int bridgeSetPathSwitchAdvancedParam(const char *bridge_name,
                                                            int32_t msg_type, int32_t param_value) {
    return send_path_switch_advanced(bridge_name, msg_type, param_value);
}

extern "C" DRAVCTL_API int bridgeSetPathSwitchSwitchEndMarkerTimeout(const char *bridge_name,
                                                                     int32_t end_marker_timeout) {
    return send_path_switch_advanced(bridge_name, DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT,
                                     end_marker_timeout);
}

extern "C" DRAVCTL_API int bridgeSetEventInfo(const char *bridge_name, int32_t event_info,
                                              int32_t msg_type, int32_t netlink_protocol) {
    return dravctl::send_word(bridge_name, msg_type, static_cast<uint32_t>(event_info),
                              netlink_protocol);
}
