// The requests that the model knows: per protocol and message type, a name
// and the shape of the payload that the type carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dravctl.h"

namespace standin {

enum class Shape : uint8_t {
    header_only,  // no payload
    word,         // one 32-bit number
    couple,       // two 16-byte names and a value
    if_setting,   // struct if_settings
    ha_entry,     // one struct ha_entry
    ha_entries,   // a whole number of struct ha_entry
    hd_entry,     // one struct hd_entry
    hd_entries,   // a whole number of struct hd_entry
    read,         // a table read: room for entries of `kind`
    write_block,  // a whole number of entries of opaque `kind`
    fdb_delete,   // a port (4 bytes) or a name (20 bytes)
    payload,      // protocol 27: any payload, kept by type
};

struct Message {
    int protocol;
    uint16_t type;
    const char *name;
    Shape shape;
    uint32_t kind;  // table kind of a read or a block write
};

inline constexpr uint32_t kEntrySize[DRAV_TABLE_KIND_COUNT] = {
    DRAV_HA_ENTRY_SIZE, DRAV_HD_ENTRY_SIZE, 16, 104, 52, 2296, 88, 36, DRAV_HA_ENTRY_SIZE};

inline constexpr int P25 = DRAV_NETLINK_PROTOCOL;
inline constexpr int P27 = DRAV_NETLINK_PROTOCOL_SNOOPING;

inline constexpr Message kMessages[] = {
    {P25, DRAV_MSG_SET_BRIDGE_MODE, "SET_BRIDGE_MODE", Shape::word, 0},
    {P25, DRAV_MSG_SET_TCPSP, "SET_TCPSP", Shape::word, 0},
    {P25, DRAV_MSG_ATTACH, "ATTACH", Shape::header_only, 0},
    {P25, DRAV_MSG_DETACH, "DETACH", Shape::header_only, 0},
    {P25, DRAV_MSG_SET_FOLLOWRE, "SET_FOLLOWRE", Shape::word, 0},
    {P25, DRAV_MSG_SET_FLOOD_LIMIT, "SET_FLOOD_LIMIT", Shape::word, 0},
    {P25, DRAV_MSG_SET_COUPLE, "SET_COUPLE", Shape::couple, 0},
    {P25, DRAV_MSG_GET_TABLE_KIND_7, "GET_TABLE_KIND_7", Shape::read, DRAV_TABLE_KIND_7},
    {P25, DRAV_MSG_SET_IF_GROUP, "SET_IF_GROUP", Shape::if_setting, 0},
    {P25, DRAV_MSG_SET_IF_BROADCAST, "SET_IF_BROADCAST", Shape::if_setting, 0},
    {P25, DRAV_MSG_SET_IF_TYPE, "SET_IF_TYPE", Shape::if_setting, 0},
    {P25, DRAV_MSG_SET_IF_COMPAT, "SET_IF_COMPAT", Shape::if_setting, 0},
    {P25, DRAV_MSG_SET_IF_CLASS, "SET_IF_CLASS", Shape::if_setting, 0},
    {P25, DRAV_MSG_SET_IF_PATH, "SET_IF_PATH", Shape::if_setting, 0},
    {P25, DRAV_MSG_SET_IF_NEEDHA, "SET_IF_NEEDHA", Shape::if_setting, 0},
    {P25, DRAV_MSG_HA_GET_TABLE, "HA_GET_TABLE", Shape::read, DRAV_TABLE_HA},
    {P25, DRAV_MSG_HA_ADD, "HA_ADD", Shape::ha_entries, 0},
    {P25, DRAV_MSG_HA_SET, "HA_SET", Shape::ha_entry, 0},
    {P25, DRAV_MSG_HA_TOGGLE_LOCAL, "HA_TOGGLE_LOCAL", Shape::ha_entry, 0},
    {P25, DRAV_MSG_HA_SET_AGING, "HA_SET_AGING", Shape::word, 0},
    {P25, DRAV_MSG_HA_FLUSH, "HA_FLUSH", Shape::header_only, 0},
    {P25, DRAV_MSG_HA_GET_TABLE_SECONDARY, "HA_GET_TABLE_SECONDARY", Shape::read,
     DRAV_TABLE_HA_SECONDARY},
    {P25, DRAV_MSG_HD_GET_TABLE, "HD_GET_TABLE", Shape::read, DRAV_TABLE_HD},
    {P25, DRAV_MSG_HD_ADD, "HD_ADD", Shape::hd_entries, 0},
    {P25, DRAV_MSG_HD_SET, "HD_SET", Shape::hd_entry, 0},
    {P25, DRAV_MSG_HD_DEL_BY_MAC, "HD_DEL_BY_MAC", Shape::hd_entry, 0},
    {P25, DRAV_MSG_HD_DEL_BY_ID, "HD_DEL_BY_ID", Shape::hd_entry, 0},
    {P25, DRAV_MSG_HD_FLUSH, "HD_FLUSH", Shape::header_only, 0},
    {P25, DRAV_MSG_FDB_GET_TABLE, "FDB_GET_TABLE", Shape::read, DRAV_TABLE_FDB},
    {P25, DRAV_MSG_FDB_SET_HOLD_TIME, "FDB_SET_HOLD_TIME", Shape::word, 0},
    {P25, DRAV_MSG_FDB_DELETE, "FDB_DELETE", Shape::fdb_delete, 0},
    {P25, DRAV_MSG_PATH_SWITCH, "PATH_SWITCH", Shape::word, 0},
    {P25, DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT, "PATH_SWITCH_END_MARKER_TIMEOUT", Shape::word,
     0},
    {P25, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 1, "PATH_SWITCH_ADVANCED", Shape::word, 0},
    {P25, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 2, "PATH_SWITCH_ADVANCED", Shape::word, 0},
    {P25, DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, "PATH_SWITCH_ADVANCED", Shape::word, 0},
    {P27, DRAV_MSG_GET_TABLE_KIND_3, "GET_TABLE_KIND_3", Shape::read, DRAV_TABLE_KIND_3},
    {P27, DRAV_MSG_GET_TABLE_KIND_4, "GET_TABLE_KIND_4", Shape::read, DRAV_TABLE_KIND_4},
    {P27, DRAV_MSG_SET_TABLE_KIND_5, "SET_TABLE_KIND_5", Shape::write_block, DRAV_TABLE_KIND_5},
    {P27, DRAV_MSG_SET_TABLE_KIND_6, "SET_TABLE_KIND_6", Shape::write_block, DRAV_TABLE_KIND_6},
};

// The type that a direction a kind lacks goes out with; never a request.
inline constexpr uint16_t kNoType = 0xFFFF;

// Protocol 27's requests of the caller's own type (snooping and event
// info): every type but the table types and 65535.
inline constexpr Message kSnoopingMessage = {P27, 0, "SNOOPING_OR_EVENT_INFO", Shape::payload, 0};

inline const Message *find_message(int protocol, uint16_t type) {
    for (const Message &message : kMessages) {
        if (message.protocol == protocol && message.type == type) {
            return &message;
        }
    }
    if (protocol == P27 && type != kNoType) {
        return &kSnoopingMessage;
    }
    return nullptr;
}

}  // namespace standin
