// Requests on the bridge's forwarding database.
#include <stdio.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/bound_now.hpp"
#include "../transport/frame.hpp"
#include "../transport/request.hpp"
#include "wire_description.h"

// Both deletes travel as DRAV_MSG_FDB_DELETE, and the module tells them
// apart by the payload length alone: neither payload may change its size.
static_assert(sizeof(dravctl::WordPayload) == DRAV_WIRE_FDB_PORT_SIZE);
static_assert(sizeof(drav_wire_fdb_name) != DRAV_WIRE_FDB_PORT_SIZE);

// Both trace lines are flushed before the exchange, so that they stand in
// order with the caller's own output even when stdout is a pipe or a file
// and the exchange then waits for its reply.

extern "C" DRAVCTL_API int bridgeDelFdbByPort(const char *bridge_name, int32_t port) {
    printf("BRIDGE_del_fdb_by_port: %d\n", static_cast<int>(port));
    dravctl::bound_now(fflush)(stdout);
    return dravctl::send_word(bridge_name, DRAV_MSG_FDB_DELETE, static_cast<uint32_t>(port));
}

extern "C" DRAVCTL_API int bridgeDelFdbByName(const char *bridge_name, const char *name) {
    if (name == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    dravctl::Request<drav_wire_fdb_name> request(bridge_name);
    drav_wire_fdb_name &payload = request.payload();
    // The last byte of the field is never written, so the copy stays
    // terminated and a longer name is cut to its first 15 characters.
    payload.name_len = dravctl::copy_name(payload.name, name, sizeof payload.name - 1);
    // The line shows the name as the module gets it, cut where it was cut.
    printf("BRIDGE_del_fdb_by_port: %s\n", payload.name);
    dravctl::bound_now(fflush)(stdout);
    return request.send(DRAV_MSG_FDB_DELETE);
}

extern "C" DRAVCTL_API int bridgeSetDravFdbHoldTime(const char *bridge_name, int32_t hold_time) {
    return dravctl::send_word(bridge_name, DRAV_MSG_FDB_SET_HOLD_TIME,
                              static_cast<uint32_t>(hold_time));
}
