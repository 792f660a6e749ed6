// Single-entry requests on the HD table. Whole-table reads and writes of the
// same records are the table transfer's business.
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/interface_index.hpp"
#include "../transport/request.hpp"

namespace {

using SixBytes = uint8_t[DRAV_HD_MAC_ADDR_SIZE];
static_assert(DRAV_HD_ID_SIZE == DRAV_HD_MAC_ADDR_SIZE);

// Add and set: the same entry, the set with entry_value left zero.
int send_entry(const char *bridge_name, int32_t msg_type, const uint8_t *mac_addr,
               const uint8_t *id, const char *if_name_1, const char *if_name_2,
               int32_t entry_value) {
    if (mac_addr == nullptr || id == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    // An add or a set never carries index 0: the request ends before
    // anything is built, and the second name is not looked up after the
    // first has failed.
    const uint32_t index_1 = dravctl::interface_index(if_name_1);
    if (index_1 == 0) {
        return dravctl::refuse(DRAV_CAUSE_NO_INTERFACE);
    }
    const uint32_t index_2 = dravctl::interface_index(if_name_2);
    if (index_2 == 0) {
        return dravctl::refuse(DRAV_CAUSE_NO_INTERFACE);
    }
    dravctl::Request<hd_entry> request(bridge_name);
    hd_entry &entry = request.payload();
    memcpy(entry.mac_addr, mac_addr, sizeof entry.mac_addr);
    memcpy(entry.id, id, sizeof entry.id);
    entry.if_index_1 = index_1;
    entry.if_index_2 = index_2;
    entry.entry_value = entry_value;
    return request.send(msg_type);
}

// The deletes: one 6-byte field filled, everything else zero.
int send_key(const char *bridge_name, int32_t msg_type, SixBytes hd_entry::*field,
             const uint8_t *key) {
    if (key == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    dravctl::Request<hd_entry> request(bridge_name);
    memcpy(request.payload().*field, key, sizeof(SixBytes));
    return request.send(msg_type);
}

}  // namespace

extern "C" DRAVCTL_API int bridgeAddHDTableEntries(const char *bridge_name, const uint8_t *mac_addr,
                                                   const uint8_t *id, const char *if_name_1,
                                                   const char *if_name_2, int32_t entry_value) {
    return send_entry(bridge_name, DRAV_MSG_HD_ADD, mac_addr, id, if_name_1, if_name_2,
                      entry_value);
}

extern "C" DRAVCTL_API int bridgeSetHDTableEntries(const char *bridge_name, const uint8_t *mac_addr,
                                                   const uint8_t *id, const char *if_name_1,
                                                   const char *if_name_2) {
    return send_entry(bridge_name, DRAV_MSG_HD_SET, mac_addr, id, if_name_1, if_name_2, 0);
}

extern "C" DRAVCTL_API int bridgeDelHDTableEntriesByMAC(const char *bridge_name,
                                                        const uint8_t *mac_addr) {
    return send_key(bridge_name, DRAV_MSG_HD_DEL_BY_MAC, &hd_entry::mac_addr, mac_addr);
}

extern "C" DRAVCTL_API int bridgeDelHDTableEntriesByID(const char *bridge_name, const uint8_t *id) {
    return send_key(bridge_name, DRAV_MSG_HD_DEL_BY_ID, &hd_entry::id, id);
}

extern "C" DRAVCTL_API int bridgeFlushHDTable(const char *bridge_name) {
    return dravctl::send_header_only(bridge_name, DRAV_MSG_HD_FLUSH);
}
