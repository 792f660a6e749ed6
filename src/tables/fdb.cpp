// Requests on the bridge's forwarding database.
#include <stdio.h>
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/request.hpp"

namespace {

constexpr size_t kFdbNameSize = 16;
constexpr size_t kFdbNameMax = kFdbNameSize - 1;

// Both deletes travel as DRAV_MSG_FDB_DELETE, and the module tells them
// apart by the payload length alone (4 by port, 20 by name): neither payload
// may change its size.
struct FdbNamePayload {
    uint32_t name_len;  // characters in `name`, the terminator not counted
    char name[kFdbNameSize];
};
static_assert(sizeof(FdbNamePayload) == 20);
static_assert(offsetof(FdbNamePayload, name_len) == 0);
static_assert(offsetof(FdbNamePayload, name) == 4);

}  // namespace

// Both trace lines are flushed before the exchange, so that they stand in
// order with the caller's own output even when stdout is a pipe or a file
// and the exchange then waits for its reply.

extern "C" DRAVCTL_API int bridgeDelFdbByPort(const char *bridge_name, int32_t port) {
    printf("BRIDGE_del_fdb_by_port: %d\n", static_cast<int>(port));
    fflush(stdout);
    return dravctl::send_word(bridge_name, DRAV_MSG_FDB_DELETE, static_cast<uint32_t>(port));
}

extern "C" DRAVCTL_API int bridgeDelFdbByName(const char *bridge_name, const char *name) {
    if (name == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    dravctl::Request<FdbNamePayload> request(bridge_name);
    FdbNamePayload &payload = request.payload();
    // The last byte of the field is never written, so the copy stays
    // terminated and a longer name is cut to its first 15 characters.
    const size_t copied = strnlen(name, kFdbNameMax);
    memcpy(payload.name, name, copied);
    payload.name_len = static_cast<uint32_t>(copied);
    // The line shows the name as the module gets it, cut where it was cut.
    printf("BRIDGE_del_fdb_by_port: %s\n", payload.name);
    fflush(stdout);
    return request.send(DRAV_MSG_FDB_DELETE);
}

extern "C" DRAVCTL_API int bridgeSetDravFdbHoldTime(const char *bridge_name, int32_t hold_time) {
    return dravctl::send_word(bridge_name, DRAV_MSG_FDB_SET_HOLD_TIME,
                              static_cast<uint32_t>(hold_time));
}
