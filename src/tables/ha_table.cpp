// Single-entry requests on the HA table, its aging and its flush.
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/interface_index.hpp"
#include "../transport/request.hpp"

namespace {

using dravctl::interface_index;
using dravctl::Request;

// The delete names its interface by this fixed name. Its index goes out
// whatever it is, 0 included when no interface has the name.
constexpr const char kDeleteIfName[] = "0000";

void copy_addr(uint8_t (&field)[DRAV_HA_ADDR_SIZE], const uint8_t *addr) {
    memcpy(field, addr, DRAV_HA_ADDR_SIZE);
}

// The fields that every entry request fills from its arguments.
void fill_common(ha_entry &entry, int value_a, const uint8_t *addr_2, int32_t value_d,
                 int32_t value_e) {
    entry.value_a = static_cast<int16_t>(value_a);
    copy_addr(entry.addr_2, addr_2);
    entry.value_d = static_cast<int16_t>(value_d);
    entry.value_e = value_e;
}

// The add and the set: one entry on one interface, refused when the
// interface does not exist. The add carries addr_3, the set leaves the field
// zero (a null addr_3). The parameters are the add's, in its order, so that
// the add passes them on with a jump rather than copying them.
int send_one_interface_entry(const char *bridge_name, int value_a, const uint8_t *addr_1,
                             const uint8_t *addr_2, const uint8_t *addr_3, uint16_t value_b,
                             uint16_t value_c, const char *if_name, int32_t value_d,
                             int32_t value_e) {
    const uint32_t if_index = interface_index(if_name);
    if (if_index == 0) {
        return dravctl::refuse(DRAV_CAUSE_NO_INTERFACE);
    }
    Request<ha_entry> request(bridge_name);
    ha_entry &entry = request.payload();
    fill_common(entry, value_a, addr_2, value_d, value_e);
    copy_addr(entry.addr_1, addr_1);
    if (addr_3 != nullptr) {
        copy_addr(entry.addr_3, addr_3);
    }
    entry.value_b = value_b;
    entry.value_c = value_c;
    entry.if_slots[0].if_index = if_index;
    return request.send(addr_3 != nullptr ? DRAV_MSG_HA_ADD : DRAV_MSG_HA_SET);
}

}  // namespace

extern "C" DRAVCTL_API int bridgeAddHATableEntries(const char *bridge_name, int value_a,
                                                   const uint8_t *addr_1, const uint8_t *addr_2,
                                                   const uint8_t *addr_3, uint16_t value_b,
                                                   uint16_t value_c, const char *if_name,
                                                   int32_t value_d, int32_t value_e) {
    if (addr_1 == nullptr || addr_2 == nullptr || addr_3 == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    return send_one_interface_entry(bridge_name, value_a, addr_1, addr_2, addr_3, value_b, value_c,
                                    if_name, value_d, value_e);
}

extern "C" DRAVCTL_API int bridgeSetHATableEntries(const char *bridge_name, int value_a,
                                                   const uint8_t *addr_1, const uint8_t *addr_2,
                                                   uint16_t value_b, uint16_t value_c,
                                                   const char *if_name, int32_t value_d,
                                                   int32_t value_e) {
    if (addr_1 == nullptr || addr_2 == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    return send_one_interface_entry(bridge_name, value_a, addr_1, addr_2, nullptr, value_b, value_c,
                                    if_name, value_d, value_e);
}

extern "C" DRAVCTL_API int bridgeSetHATableAggrEntry(const char *bridge_name, int value_a,
                                                     const uint8_t *addr_2,
                                                     const ha_aggr_ifs *aggr_ifs, int32_t value_d,
                                                     int32_t value_e) {
    if (addr_2 == nullptr || aggr_ifs == nullptr || aggr_ifs->if_names[0] == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    Request<ha_entry> request(bridge_name);
    ha_entry &entry = request.payload();
    fill_common(entry, value_a, addr_2, value_d, value_e);
    // Slot i stays with name i: a name without an interface leaves a zero
    // slot in its place rather than letting the later names move up.
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS && aggr_ifs->if_names[i] != nullptr; ++i) {
        const uint32_t if_index = dravctl::interface_index(aggr_ifs->if_names[i]);
        if (if_index != 0) {
            entry.if_slots[i].if_index = if_index;
            entry.if_slots[i].if_value = aggr_ifs->if_values[i];
        }
    }
    if (entry.if_slots[0].if_index != 0) {
        entry.entry_flags = DRAV_HA_AGGR_BIT;
    }
    return request.send(DRAV_MSG_HA_SET);
}

extern "C" DRAVCTL_API int bridgeDelHATableEntries(const char *bridge_name, int value_a,
                                                   const uint8_t *addr_2, int32_t value_d,
                                                   int32_t value_e) {
    if (addr_2 == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    const uint32_t if_index = dravctl::interface_index(kDeleteIfName);
    Request<ha_entry> request(bridge_name);
    ha_entry &entry = request.payload();
    fill_common(entry, value_a, addr_2, value_d, value_e);
    entry.if_slots[0].if_index = if_index;
    return request.send(DRAV_MSG_HA_SET);
}

extern "C" DRAVCTL_API int bridgeToggleLocalBit(const char *bridge_name, const ha_entry *entry) {
    if (entry == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    // The reply lands in the frame's copy, never in the caller's entry.
    Request<ha_entry> request(bridge_name);
    request.payload() = *entry;
    request.payload().entry_flags ^= DRAV_HA_LOCAL_BIT;
    return request.send(DRAV_MSG_HA_TOGGLE_LOCAL);
}

extern "C" DRAVCTL_API int bridgeSetHATableAgingParams(const char *bridge_name,
                                                       int32_t aging_value) {
    return dravctl::send_word(bridge_name, DRAV_MSG_HA_SET_AGING,
                              static_cast<uint32_t>(aging_value));
}

extern "C" DRAVCTL_API int bridgeFlushHATable(const char *bridge_name) {
    return dravctl::send_header_only(bridge_name, DRAV_MSG_HA_FLUSH);
}
