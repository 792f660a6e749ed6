// Single-entry requests on the HD table. Whole-table reads and writes of the
// same records are the table transfer's business.
#include <net/if.h>
#include <string.h>

#include "dravctl.h"
#include "../transport/request.hpp"

namespace {

using SixBytes = uint8_t[DRAV_HD_MAC_ADDR_SIZE];
static_assert(DRAV_HD_ID_SIZE == DRAV_HD_MAC_ADDR_SIZE);

// if_nametoindex() answers 0 for a name that no interface has; an add or a
// set never carries such an index, it is refused before anything is built.
bool interface_index(const char *if_name, uint32_t &index) {
    if (if_name == nullptr) {
        return false;
    }
    index = if_nametoindex(if_name);
    return index != 0;
}

// Add and set: the same entry, the set with entry_value left zero.
int send_entry(const char *bridge_name, int32_t msg_type, const uint8_t *mac_addr,
               const uint8_t *id, const char *if_name_1, const char *if_name_2,
               int32_t entry_value) {
    uint32_t index_1 = 0;
    uint32_t index_2 = 0;
    if (mac_addr == nullptr || id == nullptr || !interface_index(if_name_1, index_1) ||
        !interface_index(if_name_2, index_2)) {
        return -1;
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
        return -1;
    }
    dravctl::Request<hd_entry> request(bridge_name);
    memcpy(request.payload().*field, key, sizeof(SixBytes));
    return request.send(msg_type);
}

}  // namespace

extern "C" DRAVCTL_API int bridgeAddHDTableEntries(const char *bridge_name,
                                                   const uint8_t *mac_addr, const uint8_t *id,
                                                   const char *if_name_1,
                                                   const char *if_name_2,
                                                   int32_t entry_value) {
    return send_entry(bridge_name, DRAV_MSG_HD_ADD, mac_addr, id, if_name_1, if_name_2,
                      entry_value);
}

extern "C" DRAVCTL_API int bridgeSetHDTableEntries(const char *bridge_name,
                                                   const uint8_t *mac_addr, const uint8_t *id,
                                                   const char *if_name_1,
                                                   const char *if_name_2) {
    return send_entry(bridge_name, DRAV_MSG_HD_SET, mac_addr, id, if_name_1, if_name_2, 0);
}

extern "C" DRAVCTL_API int bridgeDelHDTableEntriesByMAC(const char *bridge_name,
                                                        const uint8_t *mac_addr) {
    return send_key(bridge_name, DRAV_MSG_HD_DEL_BY_MAC, &hd_entry::mac_addr, mac_addr);
}

extern "C" DRAVCTL_API int bridgeDelHDTableEntriesByID(const char *bridge_name,
                                                       const uint8_t *id) {
    return send_key(bridge_name, DRAV_MSG_HD_DEL_BY_ID, &hd_entry::id, id);
}

extern "C" DRAVCTL_API int bridgeFlushHDTable(const char *bridge_name) {
    return dravctl::send_header_only(bridge_name, DRAV_MSG_HD_FLUSH);
}
