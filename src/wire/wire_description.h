/*
 * wire_description.h - the module's control channel as data: every message,
 * table kind, per-interface setting, status name and private payload record,
 * written once.
 *
 * The library, the model, its trace, the tool, the fuzz corpus generator
 * and the capture scenario read these tables; the dissector's tables are
 * generated from them at build time. The public header keeps the records
 * that callers see (the frame header, struct if_settings, struct ha_entry,
 * struct hd_entry) and the numbers (message types, kinds, status codes);
 * this file says how they fit together on the wire. It is C and C++ alike
 * and is installed nowhere.
 *
 * Every table is also an X-macro, DRAV_WIRE_<TABLE>(X), so that a reader
 * that needs one column (the library, whose size counts on the device)
 * builds its own compact table from the same rows at compile time.
 */
#ifndef DRAVCTL_WIRE_DESCRIPTION_H
#define DRAVCTL_WIRE_DESCRIPTION_H

#include <stddef.h>
#include <stdint.h>

#include "dravctl.h"

/* A table's storage: one definition in C++, one static copy per C file that
 * uses it. Each table says `const` itself, once: C refuses a second one
 * (a table of const pointers such as the status names would have two). */
#if defined(__cplusplus)
#define DRAV_WIRE_TABLE inline constexpr
#define DRAV_WIRE_FN constexpr inline
#else
#define DRAV_WIRE_TABLE static __attribute__((unused))
#define DRAV_WIRE_FN static inline
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Private payload records: layouts that travel on the wire but that no     */
/* caller of the library builds itself.                                     */

/* SET_COUPLE: two names as wide as bridge_name, which may be filled to the
 * last byte (no terminator), and a value. */
struct drav_wire_couple {
    char name_1[DRAV_BRIDGE_NAME_SIZE];
    char name_2[DRAV_BRIDGE_NAME_SIZE];
    int32_t value;
};

/* FDB_DELETE by name. The module tells the two deletes apart by the payload
 * length alone: DRAV_WIRE_FDB_PORT_SIZE by port, this record by name. */
#define DRAV_WIRE_FDB_NAME_SIZE 16
struct drav_wire_fdb_name {
    uint32_t name_len; /* characters in `name`, the terminator not counted */
    char name[DRAV_WIRE_FDB_NAME_SIZE];
};
#define DRAV_WIRE_FDB_PORT_SIZE 4

/* PATH_SWITCH: the caller's 4-byte record, byte for byte. */
#define DRAV_WIRE_PATH_SWITCH_SIZE 4

/* FDB_DELETE by port: one word. */
struct drav_wire_fdb_port {
    int32_t port;
};

DRAVCTL_LAYOUT(wire_couple_size, sizeof(struct drav_wire_couple) == 36);
DRAVCTL_LAYOUT(wire_couple_name_1, offsetof(struct drav_wire_couple, name_1) == 0);
DRAVCTL_LAYOUT(wire_couple_name_2, offsetof(struct drav_wire_couple, name_2) == 16);
DRAVCTL_LAYOUT(wire_couple_value, offsetof(struct drav_wire_couple, value) == 32);
DRAVCTL_LAYOUT(wire_fdb_name_size, sizeof(struct drav_wire_fdb_name) == 20);
DRAVCTL_LAYOUT(wire_fdb_name_len, offsetof(struct drav_wire_fdb_name, name_len) == 0);
DRAVCTL_LAYOUT(wire_fdb_name_name, offsetof(struct drav_wire_fdb_name, name) == 4);
DRAVCTL_LAYOUT(wire_fdb_port_size, sizeof(struct drav_wire_fdb_port) == DRAV_WIRE_FDB_PORT_SIZE);

/* ------------------------------------------------------------------------ */
/* Records' fields, as rows.                                                */

/* How a field reads and is shown: the same for the trace, the dissector,
 * the state file and the replay's comparisons. */
enum drav_wire_show {
    DRAV_WIRE_SHOW_SIGNED = 0,   /* a number of 1, 2 or 4 bytes, two's complement */
    DRAV_WIRE_SHOW_UNSIGNED = 1, /* a number of 1, 2 or 4 bytes */
    DRAV_WIRE_SHOW_HEX = 2,      /* an unsigned number that reads best in hexadecimal */
    DRAV_WIRE_SHOW_MAC = 3,      /* six bytes, as aa:bb:cc:dd:ee:ff */
    DRAV_WIRE_SHOW_TEXT = 4,     /* characters up to the first NUL, or all of them */
    DRAV_WIRE_SHOW_RESERVED = 5, /* bytes without a meaning, as they lie, in hex */
    DRAV_WIRE_SHOW_SLOTS = 6     /* records of the row's `slot` record, back to back */
};

/*
 * X(R, word, offset, size, SHOW, slot, "label", "description"), one row per
 * field in the order in which they lie (R is the caller's own, passed to
 * each X as it is): the one word for the field (the member's name in the
 * record's struct, and the name that the trace, the dissector, the state
 * file and the replay give it), its place and how it is shown. `slot` is
 * the record of a SLOTS row's elements, NONE on every other row. The label
 * and the description are what Wireshark shows of the field dravctl.WORD;
 * a word in two rows has one field, so its rows carry the same two texts.
 * Only the workstation's readers expand these two columns: the library
 * never does, and its size does not change with them.
 *
 * A field added to a record is a row here and a member of its struct; the
 * checks below hold the two together and refuse a row without a label.
 */
#define DRAV_WIRE_HEADER_ROWS(X, R)                                                             \
    X(R, nlmsg_len, 0, 4, UNSIGNED, NONE, "Length",                                             \
      "nlmsg_len: the frame's length in bytes, header included")                                \
    X(R, nlmsg_type, 4, 2, UNSIGNED, NONE, "Type",                                              \
      "nlmsg_type: the low 16 bits of the message type")                                        \
    X(R, nlmsg_flags, 6, 2, HEX, NONE, "Flags",                                                 \
      "nlmsg_flags: netlink flags (the library sends 0)")                                       \
    X(R, nlmsg_seq, 8, 4, UNSIGNED, NONE, "Sequence number",                                    \
      "nlmsg_seq: sequence number (the library sends 0)")                                       \
    X(R, nlmsg_pid, 12, 4, UNSIGNED, NONE, "Port ID",                                           \
      "nlmsg_pid: netlink port id of the requesting socket (the process id)")                   \
    X(R, bridge_name, 16, DRAV_BRIDGE_NAME_SIZE, TEXT, NONE, "Bridge",                          \
      "bridge_name: the bridge that the request is about")                                      \
    X(R, payload_capacity, 32, 4, UNSIGNED, NONE, "Payload capacity",                           \
      "payload_capacity: payload bytes that the frame holds")                                   \
    X(R, reserved, 36, 4, HEX, NONE, "Reserved", "reserved: unused header word")                \
    X(R, status, 40, 4, UNSIGNED, NONE, "Status", "status: the module's answer (replies only)") \
    X(R, bytes_returned, 44, 4, UNSIGNED, NONE, "Bytes returned",                               \
      "bytes_returned: payload bytes that the module filled in")                                \
    X(R, bytes_required, 48, 4, UNSIGNED, NONE, "Bytes required",                               \
      "bytes_required: payload bytes that the module needs")

#define DRAV_WIRE_HA_ENTRY_ROWS(X, R)                                                          \
    X(R, value_a, 0, 2, SIGNED, NONE, "value_a", "value_a: first half of the entry's key")     \
    X(R, addr_1, 2, 6, MAC, NONE, "addr_1", "addr_1: a 6-byte value")                          \
    X(R, addr_2, 8, 6, MAC, NONE, "addr_2", "addr_2: second half of the entry's key")          \
    X(R, addr_3, 14, 6, MAC, NONE, "addr_3", "addr_3: a 6-byte value")                         \
    X(R, value_b, 20, 2, UNSIGNED, NONE, "value_b", "value_b of the entry")                    \
    X(R, value_c, 22, 2, UNSIGNED, NONE, "value_c", "value_c of the entry")                    \
    X(R, value_d, 24, 2, SIGNED, NONE, "value_d", "value_d of the entry")                      \
    X(R, reserved_26, 26, 2, RESERVED, NONE, "Reserved", "Reserved bytes at entry offset 26")  \
    X(R, if_slots, 28, 24, SLOTS, HA_IF_SLOT, "Interface slot",                                \
      "One of the entry's three interface slots")                                              \
    X(R, reserved_52, 52, 32, RESERVED, NONE, "Reserved", "Reserved bytes at entry offset 52") \
    X(R, value_e, 84, 4, SIGNED, NONE, "value_e", "value_e of the entry")                      \
    X(R, entry_flags, 88, 1, HEX, NONE, "Entry flags", "entry_flags: the local and aggr bits") \
    X(R, reserved_89, 89, 11, RESERVED, NONE, "Reserved", "Reserved bytes at entry offset 89")

#define DRAV_WIRE_HA_IF_SLOT_ROWS(X, R)                        \
    X(R, if_index, 0, 4, UNSIGNED, NONE, "Interface index",    \
      "Index of an interface; in an HA slot, 0: no interface") \
    X(R, if_value, 4, 4, UNSIGNED, NONE, "Interface value",    \
      "Value that belongs to the slot's interface")

#define DRAV_WIRE_HD_ENTRY_ROWS(X, R)                                                             \
    X(R, mac_addr, 0, 6, MAC, NONE, "MAC address", "mac_addr: the entry's key")                   \
    X(R, id, 6, 6, MAC, NONE, "ID", "id: 6-byte id of the entry")                                 \
    X(R, if_index_1, 12, 4, UNSIGNED, NONE, "Interface index 1", "First interface of the entry")  \
    X(R, if_index_2, 16, 4, UNSIGNED, NONE, "Interface index 2", "Second interface of the entry") \
    X(R, entry_value, 20, 4, SIGNED, NONE, "Entry value", "entry_value of the entry")

/* The words behind if_index are those of DRAV_WIRE_IF_FIELDS, with their
 * signedness (checked below). */
#define DRAV_WIRE_IF_SETTINGS_ROWS(X, R)                                                           \
    X(R, if_index, 0, 4, UNSIGNED, NONE, "Interface index",                                        \
      "Index of an interface; in an HA slot, 0: no interface")                                     \
    X(R, group_1, 4, 4, SIGNED, NONE, "Group 1", "First group of the interface (SET_IF_GROUP)")    \
    X(R, group_2, 8, 4, SIGNED, NONE, "Group 2", "Second group of the interface (SET_IF_GROUP)")   \
    X(R, broadcast, 12, 4, UNSIGNED, NONE, "Broadcast",                                            \
      "Broadcast flag of the interface, 0 or 1 (SET_IF_BROADCAST)")                                \
    X(R, if_type, 16, 4, SIGNED, NONE, "Interface type", "Type of the interface (SET_IF_TYPE)")    \
    X(R, compat, 20, 4, SIGNED, NONE, "Compat", "Compat setting of the interface (SET_IF_COMPAT)") \
    X(R, if_class, 24, 4, SIGNED, NONE, "Class", "Class of the interface (SET_IF_CLASS)")          \
    X(R, path, 28, 4, SIGNED, NONE, "Path", "Path of the interface (SET_IF_PATH)")                 \
    X(R, needha, 32, 4, UNSIGNED, NONE, "NeedHA",                                                  \
      "NeedHA flag of the interface, 0 or 1 (SET_IF_NEEDHA)")

#define DRAV_WIRE_COUPLE_ROWS(X, R)                                                               \
    X(R, name_1, 0, DRAV_BRIDGE_NAME_SIZE, TEXT, NONE, "Couple name 1", "First name of a couple") \
    X(R, name_2, 16, DRAV_BRIDGE_NAME_SIZE, TEXT, NONE, "Couple name 2",                          \
      "Second name of a couple")                                                                  \
    X(R, value, 32, 4, SIGNED, NONE, "Couple value", "Value of a couple")

#define DRAV_WIRE_FDB_NAME_ROWS(X, R)                                     \
    X(R, name_len, 0, 4, UNSIGNED, NONE, "Name length",                   \
      "Length of the name whose forwarding-database entries are deleted") \
    X(R, name, 4, DRAV_WIRE_FDB_NAME_SIZE, TEXT, NONE, "Name",            \
      "Name whose forwarding-database entries are deleted")

#define DRAV_WIRE_FDB_PORT_ROWS(X, R) \
    X(R, port, 0, 4, SIGNED, NONE, "Port", "Port whose forwarding-database entries are deleted")

/*
 * X(RECORD, "name", struct, ROWS): every record and its rows, by the
 * record's id (DRAV_WIRE_RECORD_<RECORD>).
 */
#define DRAV_WIRE_RECORDS(X)                                               \
    X(HEADER, "header", bridge_msg_header, DRAV_WIRE_HEADER_ROWS)          \
    X(HA_ENTRY, "ha_entry", ha_entry, DRAV_WIRE_HA_ENTRY_ROWS)             \
    X(HA_IF_SLOT, "ha_if_slot", ha_if_slot, DRAV_WIRE_HA_IF_SLOT_ROWS)     \
    X(HD_ENTRY, "hd_entry", hd_entry, DRAV_WIRE_HD_ENTRY_ROWS)             \
    X(IF_SETTINGS, "if_settings", if_settings, DRAV_WIRE_IF_SETTINGS_ROWS) \
    X(COUPLE, "couple", drav_wire_couple, DRAV_WIRE_COUPLE_ROWS)           \
    X(FDB_NAME, "fdb_name", drav_wire_fdb_name, DRAV_WIRE_FDB_NAME_ROWS)   \
    X(FDB_PORT, "fdb_port", drav_wire_fdb_port, DRAV_WIRE_FDB_PORT_ROWS)

enum drav_wire_record_id {
#define DRAV_WIRE_RECORD_ENUM(record, name, type, rows) DRAV_WIRE_RECORD_##record,
    DRAV_WIRE_RECORDS(DRAV_WIRE_RECORD_ENUM)
#undef DRAV_WIRE_RECORD_ENUM
        DRAV_WIRE_RECORD_COUNT
};

/* The slot column of a row that holds no records. */
#define DRAV_WIRE_RECORD_NONE 0xFFu

/* Each row against its struct's member: the same place and the same size,
 * or no build. */
/* A label and a description: string literals (the "" refuses anything
 * else), neither of them empty. */
#define DRAV_WIRE_LABELLED(label, description) (sizeof("" label) > 1 && sizeof("" description) > 1)
#define DRAV_WIRE_ROW_CHECK(type, word, offset, size, show, slot, label, description)            \
    DRAVCTL_LAYOUT(wire_row_##type##_##word##_offset, offsetof(struct type, word) == (offset));  \
    DRAVCTL_LAYOUT(wire_row_##type##_##word##_size, sizeof(((struct type *)0)->word) == (size)); \
    DRAVCTL_LAYOUT(wire_row_##type##_##word##_label, DRAV_WIRE_LABELLED(label, description));
#define DRAV_WIRE_RECORD_CHECK(record, name, type, rows) rows(DRAV_WIRE_ROW_CHECK, type)
DRAV_WIRE_RECORDS(DRAV_WIRE_RECORD_CHECK)
#undef DRAV_WIRE_RECORD_CHECK
#undef DRAV_WIRE_ROW_CHECK

struct drav_wire_row {
    const char *word;
    uint32_t offset;
    uint32_t size;
    enum drav_wire_show show;
    uint32_t slot; /* the record of a SLOTS row's elements, or DRAV_WIRE_RECORD_NONE */
    const char *label;
    const char *description;
};

struct drav_wire_record {
    const char *name;
    uint32_t size;
    const struct drav_wire_row *rows;
    uint32_t row_count;
};

#define DRAV_WIRE_ROW(record, word, offset, size, show, slot, label, description) \
    {#word, offset, size, DRAV_WIRE_SHOW_##show, DRAV_WIRE_RECORD_##slot, label, description},
#define DRAV_WIRE_RECORD_ROWS(record, name, type, rows)                      \
    DRAV_WIRE_TABLE const struct drav_wire_row drav_wire_rows_##record[] = { \
        rows(DRAV_WIRE_ROW, record)};
DRAV_WIRE_RECORDS(DRAV_WIRE_RECORD_ROWS)
#undef DRAV_WIRE_RECORD_ROWS
#undef DRAV_WIRE_ROW

DRAV_WIRE_TABLE const struct drav_wire_record drav_wire_records[DRAV_WIRE_RECORD_COUNT] = {
#define DRAV_WIRE_RECORD_ROW(record, name, type, rows)   \
    {name, sizeof(struct type), drav_wire_rows_##record, \
     sizeof drav_wire_rows_##record / sizeof drav_wire_rows_##record[0]},
    DRAV_WIRE_RECORDS(DRAV_WIRE_RECORD_ROW)
#undef DRAV_WIRE_RECORD_ROW
};

/* ------------------------------------------------------------------------ */
/* Payload shapes: what a message's payload is made of.                     */

/* A unit of DRAV_WIRE_UNIT_OF_KIND: whole entries of the message's kind. */
#define DRAV_WIRE_UNIT_OF_KIND 0xFFFFFFFFu

/*
 * X(SHAPE, "name", size, unit): the payload is `size` bytes when unit is 0,
 * otherwise any whole number of `unit`-byte entries (size is then 0).
 * FDB_DELETE is the one shape with two sizes: DRAV_WIRE_FDB_PORT_SIZE or
 * sizeof(struct drav_wire_fdb_name).
 */
#define DRAV_WIRE_SHAPES(X)                                      \
    X(HEADER_ONLY, "header_only", 0, 0)                          \
    X(WORD, "word", 4, 0)                                        \
    X(PATH_SWITCH, "path_switch", DRAV_WIRE_PATH_SWITCH_SIZE, 0) \
    X(COUPLE, "couple", sizeof(struct drav_wire_couple), 0)      \
    X(IF_SETTING, "if_setting", sizeof(struct if_settings), 0)   \
    X(HA_ENTRY, "ha_entry", sizeof(struct ha_entry), 0)          \
    X(HA_ENTRIES, "ha_entries", 0, sizeof(struct ha_entry))      \
    X(HD_ENTRY, "hd_entry", sizeof(struct hd_entry), 0)          \
    X(HD_ENTRIES, "hd_entries", 0, sizeof(struct hd_entry))      \
    X(TABLE_READ, "table_read", 0, DRAV_WIRE_UNIT_OF_KIND)       \
    X(TABLE_WRITE, "table_write", 0, DRAV_WIRE_UNIT_OF_KIND)     \
    X(FDB_DELETE, "fdb_delete", DRAV_WIRE_FDB_PORT_SIZE, 0)      \
    X(SNOOPING, "snooping", 0, 1)

enum drav_wire_shape {
#define DRAV_WIRE_SHAPE_ENUM(shape, name, size, unit) DRAV_WIRE_SHAPE_##shape,
    DRAV_WIRE_SHAPES(DRAV_WIRE_SHAPE_ENUM)
#undef DRAV_WIRE_SHAPE_ENUM
        DRAV_WIRE_SHAPE_COUNT
};

struct drav_wire_shape_info {
    const char *name;
    uint32_t size;
    uint32_t unit;
};

DRAV_WIRE_TABLE const struct drav_wire_shape_info drav_wire_shapes[DRAV_WIRE_SHAPE_COUNT] = {
#define DRAV_WIRE_SHAPE_ROW(shape, name, size, unit) {name, size, unit},
    DRAV_WIRE_SHAPES(DRAV_WIRE_SHAPE_ROW)
#undef DRAV_WIRE_SHAPE_ROW
};

/* ------------------------------------------------------------------------ */
/* Table kinds.                                                             */

/* The type that a direction a kind lacks goes out with; never a request. */
#define DRAV_WIRE_NO_TYPE 0xFFFF

/*
 * X(kind, "name", "state key", entry_size, protocol, get_type, set_type),
 * indexed by kind: the name that people read, the key of the model's saved
 * state, the size of one entry, the protocol of both directions and the
 * message type of each (DRAV_WIRE_NO_TYPE where the kind lacks it).
 * The HA and HD kinds hold the public records; the others' entries are
 * opaque blocks whose layout belongs to the module.
 */
#define DRAV_WIRE_TABLE_KINDS(X)                                                                   \
    X(DRAV_TABLE_HA, "HA", "ha", sizeof(struct ha_entry), DRAV_NETLINK_PROTOCOL,                   \
      DRAV_MSG_HA_GET_TABLE, DRAV_MSG_HA_ADD)                                                      \
    X(DRAV_TABLE_HD, "HD", "hd", sizeof(struct hd_entry), DRAV_NETLINK_PROTOCOL,                   \
      DRAV_MSG_HD_GET_TABLE, DRAV_MSG_HD_ADD)                                                      \
    X(DRAV_TABLE_FDB, "FDB", "fdb", 16, DRAV_NETLINK_PROTOCOL, DRAV_MSG_FDB_GET_TABLE,             \
      DRAV_WIRE_NO_TYPE)                                                                           \
    X(DRAV_TABLE_KIND_3, "kind 3", "kind_3", 104, DRAV_NETLINK_PROTOCOL_SNOOPING,                  \
      DRAV_MSG_GET_TABLE_KIND_3, DRAV_WIRE_NO_TYPE)                                                \
    X(DRAV_TABLE_KIND_4, "kind 4", "kind_4", 52, DRAV_NETLINK_PROTOCOL_SNOOPING,                   \
      DRAV_MSG_GET_TABLE_KIND_4, DRAV_WIRE_NO_TYPE)                                                \
    X(DRAV_TABLE_KIND_5, "kind 5", "kind_5", 2296, DRAV_NETLINK_PROTOCOL_SNOOPING,                 \
      DRAV_WIRE_NO_TYPE, DRAV_MSG_SET_TABLE_KIND_5)                                                \
    X(DRAV_TABLE_KIND_6, "kind 6", "kind_6", 88, DRAV_NETLINK_PROTOCOL_SNOOPING,                   \
      DRAV_WIRE_NO_TYPE, DRAV_MSG_SET_TABLE_KIND_6)                                                \
    X(DRAV_TABLE_KIND_7, "kind 7", "kind_7", 36, DRAV_NETLINK_PROTOCOL, DRAV_MSG_GET_TABLE_KIND_7, \
      DRAV_WIRE_NO_TYPE)                                                                           \
    X(DRAV_TABLE_HA_SECONDARY, "HA secondary", "ha_secondary", sizeof(struct ha_entry),            \
      DRAV_NETLINK_PROTOCOL, DRAV_MSG_HA_GET_TABLE_SECONDARY, DRAV_WIRE_NO_TYPE)

struct drav_wire_table_kind {
    uint32_t kind;
    const char *name;
    const char *key;
    uint32_t entry_size;
    int32_t protocol;
    uint16_t get_type;
    uint16_t set_type;
};

DRAV_WIRE_TABLE const struct drav_wire_table_kind drav_wire_table_kinds[DRAV_TABLE_KIND_COUNT] = {
#define DRAV_WIRE_KIND_ROW(kind, name, key, size, protocol, get, set) \
    {kind, name, key, size, protocol, get, set},
    DRAV_WIRE_TABLE_KINDS(DRAV_WIRE_KIND_ROW)
#undef DRAV_WIRE_KIND_ROW
};

/* X(kind, RECORD), indexed by kind: the record that one entry of the kind
 * is, or NONE for an entry whose layout is the module's (shown as bytes). */
#define DRAV_WIRE_KIND_RECORDS(X) \
    X(DRAV_TABLE_HA, HA_ENTRY)    \
    X(DRAV_TABLE_HD, HD_ENTRY)    \
    X(DRAV_TABLE_FDB, NONE)       \
    X(DRAV_TABLE_KIND_3, NONE)    \
    X(DRAV_TABLE_KIND_4, NONE)    \
    X(DRAV_TABLE_KIND_5, NONE)    \
    X(DRAV_TABLE_KIND_6, NONE)    \
    X(DRAV_TABLE_KIND_7, NONE)    \
    X(DRAV_TABLE_HA_SECONDARY, HA_ENTRY)

DRAV_WIRE_TABLE const uint8_t drav_wire_kind_records[DRAV_TABLE_KIND_COUNT] = {
#define DRAV_WIRE_KIND_RECORD_ROW(kind, record) DRAV_WIRE_RECORD_##record,
    DRAV_WIRE_KIND_RECORDS(DRAV_WIRE_KIND_RECORD_ROW)
#undef DRAV_WIRE_KIND_RECORD_ROW
};

/* ------------------------------------------------------------------------ */
/* Messages.                                                                */

/* Which way a message's payload carries data: to the module, or from it
 * (the request only makes room that the reply fills). */
enum drav_wire_direction { DRAV_WIRE_TO_MODULE = 0, DRAV_WIRE_FROM_MODULE = 1 };

/* The kind column of a message that moves no table. */
#define DRAV_WIRE_NO_KIND 0xFFu

/*
 * X(protocol, type, "NAME", SHAPE, kind, direction, "state key", "call"),
 * one row per request type. On protocol 27 every type that is not in this
 * table (and is not DRAV_WIRE_NO_TYPE) is the caller's own:
 * drav_wire_snooping.
 *
 * A plain word, a WORD row whose value the module keeps as it is, has the
 * last two columns: the key under which the model's saved state holds the
 * value, and the library's function that sends it, which takes the bridge
 * name and the value as an int32_t (the capture scenario calls each one by
 * this name). With them the model keeps the value and the scenario sends it
 * with no code of their own. Every other row has 0 in both; the model has a
 * rule of its own for each WORD row among them (the mode, the advanced
 * path-switch words), and refuses to build while a WORD row has neither.
 */
#define DRAV_WIRE_MESSAGES(X)                                                                      \
    X(25, DRAV_MSG_SET_BRIDGE_MODE, "SET_BRIDGE_MODE", WORD, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)   \
    X(25, DRAV_MSG_SET_TCPSP, "SET_TCPSP", WORD, DRAV_WIRE_NO_KIND, TO_MODULE, "tcp_sp",           \
      "bridgeSetTcpSP")                                                                            \
    X(25, DRAV_MSG_ATTACH, "ATTACH", HEADER_ONLY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)              \
    X(25, DRAV_MSG_DETACH, "DETACH", HEADER_ONLY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)              \
    X(25, DRAV_MSG_SET_FOLLOWRE, "SET_FOLLOWRE", WORD, DRAV_WIRE_NO_KIND, TO_MODULE, "follow_re",  \
      "bridgeSetFollowRE")                                                                         \
    X(25, DRAV_MSG_SET_FLOOD_LIMIT, "SET_FLOOD_LIMIT", WORD, DRAV_WIRE_NO_KIND, TO_MODULE,         \
      "flood_limit", "bridgeSetFloodLimit")                                                        \
    X(25, DRAV_MSG_SET_COUPLE, "SET_COUPLE", COUPLE, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)           \
    X(25, DRAV_MSG_GET_TABLE_KIND_7, "GET_TABLE_KIND_7", TABLE_READ, DRAV_TABLE_KIND_7,            \
      FROM_MODULE, 0, 0)                                                                           \
    X(25, DRAV_MSG_SET_IF_GROUP, "SET_IF_GROUP", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)   \
    X(25, DRAV_MSG_SET_IF_BROADCAST, "SET_IF_BROADCAST", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, \
      0, 0)                                                                                        \
    X(25, DRAV_MSG_SET_IF_TYPE, "SET_IF_TYPE", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)     \
    X(25, DRAV_MSG_SET_IF_COMPAT, "SET_IF_COMPAT", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0) \
    X(25, DRAV_MSG_SET_IF_CLASS, "SET_IF_CLASS", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)   \
    X(25, DRAV_MSG_SET_IF_PATH, "SET_IF_PATH", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)     \
    X(25, DRAV_MSG_SET_IF_NEEDHA, "SET_IF_NEEDHA", IF_SETTING, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0) \
    X(25, DRAV_MSG_HA_GET_TABLE, "HA_GET_TABLE", TABLE_READ, DRAV_TABLE_HA, FROM_MODULE, 0, 0)     \
    X(25, DRAV_MSG_HA_ADD, "HA_ADD", HA_ENTRIES, DRAV_TABLE_HA, TO_MODULE, 0, 0)                   \
    X(25, DRAV_MSG_HA_SET, "HA_SET", HA_ENTRY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)                 \
    X(25, DRAV_MSG_HA_TOGGLE_LOCAL, "HA_TOGGLE_LOCAL", HA_ENTRY, DRAV_WIRE_NO_KIND, TO_MODULE, 0,  \
      0)                                                                                           \
    X(25, DRAV_MSG_HA_SET_AGING, "HA_SET_AGING", WORD, DRAV_WIRE_NO_KIND, TO_MODULE, "ha_aging",   \
      "bridgeSetHATableAgingParams")                                                               \
    X(25, DRAV_MSG_HA_FLUSH, "HA_FLUSH", HEADER_ONLY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)          \
    X(25, DRAV_MSG_HA_GET_TABLE_SECONDARY, "HA_GET_TABLE_SECONDARY", TABLE_READ,                   \
      DRAV_TABLE_HA_SECONDARY, FROM_MODULE, 0, 0)                                                  \
    X(25, DRAV_MSG_HD_GET_TABLE, "HD_GET_TABLE", TABLE_READ, DRAV_TABLE_HD, FROM_MODULE, 0, 0)     \
    X(25, DRAV_MSG_HD_ADD, "HD_ADD", HD_ENTRIES, DRAV_TABLE_HD, TO_MODULE, 0, 0)                   \
    X(25, DRAV_MSG_HD_SET, "HD_SET", HD_ENTRY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)                 \
    X(25, DRAV_MSG_HD_DEL_BY_MAC, "HD_DEL_BY_MAC", HD_ENTRY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)   \
    X(25, DRAV_MSG_HD_DEL_BY_ID, "HD_DEL_BY_ID", HD_ENTRY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)     \
    X(25, DRAV_MSG_HD_FLUSH, "HD_FLUSH", HEADER_ONLY, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)          \
    X(25, DRAV_MSG_FDB_GET_TABLE, "FDB_GET_TABLE", TABLE_READ, DRAV_TABLE_FDB, FROM_MODULE, 0, 0)  \
    X(25, DRAV_MSG_FDB_SET_HOLD_TIME, "FDB_SET_HOLD_TIME", WORD, DRAV_WIRE_NO_KIND, TO_MODULE,     \
      "fdb_hold_time", "bridgeSetDravFdbHoldTime")                                                 \
    X(25, DRAV_MSG_FDB_DELETE, "FDB_DELETE", FDB_DELETE, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)       \
    X(25, DRAV_MSG_PATH_SWITCH, "PATH_SWITCH", PATH_SWITCH, DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)    \
    X(25, DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT, "PATH_SWITCH_END_MARKER_TIMEOUT", WORD,         \
      DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)                                                          \
    X(25, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 1, "PATH_SWITCH_ADVANCED", WORD,                   \
      DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)                                                          \
    X(25, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 2, "PATH_SWITCH_ADVANCED", WORD,                   \
      DRAV_WIRE_NO_KIND, TO_MODULE, 0, 0)                                                          \
    X(25, DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, "PATH_SWITCH_ADVANCED", WORD, DRAV_WIRE_NO_KIND,     \
      TO_MODULE, 0, 0)                                                                             \
    X(27, DRAV_MSG_GET_TABLE_KIND_3, "GET_TABLE_KIND_3", TABLE_READ, DRAV_TABLE_KIND_3,            \
      FROM_MODULE, 0, 0)                                                                           \
    X(27, DRAV_MSG_GET_TABLE_KIND_4, "GET_TABLE_KIND_4", TABLE_READ, DRAV_TABLE_KIND_4,            \
      FROM_MODULE, 0, 0)                                                                           \
    X(27, DRAV_MSG_SET_TABLE_KIND_5, "SET_TABLE_KIND_5", TABLE_WRITE, DRAV_TABLE_KIND_5,           \
      TO_MODULE, 0, 0)                                                                             \
    X(27, DRAV_MSG_SET_TABLE_KIND_6, "SET_TABLE_KIND_6", TABLE_WRITE, DRAV_TABLE_KIND_6,           \
      TO_MODULE, 0, 0)

struct drav_wire_message {
    int32_t protocol;
    uint16_t type;
    const char *name;
    enum drav_wire_shape shape;
    uint32_t kind; /* DRAV_WIRE_NO_KIND unless the message moves a whole table */
    enum drav_wire_direction direction;
    const char *key;  /* a plain word's key in the model's saved state, or 0 */
    const char *call; /* the library function that sends a plain word, or 0 */
};

DRAV_WIRE_TABLE const struct drav_wire_message drav_wire_messages[] = {
#define DRAV_WIRE_MESSAGE_ROW(protocol, type, name, shape, kind, direction, key, call) \
    {protocol, type, name, DRAV_WIRE_SHAPE_##shape, kind, DRAV_WIRE_##direction, key, call},
    DRAV_WIRE_MESSAGES(DRAV_WIRE_MESSAGE_ROW)
#undef DRAV_WIRE_MESSAGE_ROW
};

#define DRAV_WIRE_MESSAGE_COUNT (sizeof drav_wire_messages / sizeof drav_wire_messages[0])

/* Protocol 27's requests of the caller's own type (snooping data and
 * event-info values): every type but the table types and DRAV_WIRE_NO_TYPE. */
DRAV_WIRE_TABLE const struct drav_wire_message drav_wire_snooping = {DRAV_NETLINK_PROTOCOL_SNOOPING,
                                                                     0,
                                                                     "SNOOPING_OR_EVENT_INFO",
                                                                     DRAV_WIRE_SHAPE_SNOOPING,
                                                                     DRAV_WIRE_NO_KIND,
                                                                     DRAV_WIRE_TO_MODULE,
                                                                     0,
                                                                     0};

/* The message of a protocol and type, or null for a type that the module
 * does not know. */
DRAV_WIRE_FN const struct drav_wire_message *drav_wire_find_message(int32_t protocol,
                                                                    uint32_t type) {
    for (size_t i = 0; i < DRAV_WIRE_MESSAGE_COUNT; ++i) {
        if (drav_wire_messages[i].protocol == protocol && drav_wire_messages[i].type == type) {
            return &drav_wire_messages[i];
        }
    }
    if (protocol == DRAV_NETLINK_PROTOCOL_SNOOPING && type != DRAV_WIRE_NO_TYPE) {
        return &drav_wire_snooping;
    }
    return 0;
}

/* The lowest protocol-25 type that no message has: one that the module
 * answers DRAV_STATUS_NOT_SUPPORTED. What needs such a type takes it from
 * here, so that a new message never lands on it unnoticed. */
DRAV_WIRE_FN uint16_t drav_wire_unknown_type(void) {
    for (uint16_t type = 1; type < DRAV_WIRE_NO_TYPE; ++type) {
        if (drav_wire_find_message(DRAV_NETLINK_PROTOCOL, type) == 0) {
            return type;
        }
    }
    return DRAV_WIRE_NO_TYPE;
}

/*
 * X(type, "word", is_signed, "label", "description"), one row per
 * protocol-25 WORD message: the one word for its value (a plain word's is
 * its state key as well), whether the module takes the value as signed, and
 * what Wireshark shows of its field dravctl.WORD (as a record row's). Every
 * WORD message has its row.
 */
#define DRAV_WIRE_WORDS(X)                                                                         \
    X(DRAV_MSG_SET_BRIDGE_MODE, "mode", 0, "Bridge mode",                                          \
      "Bridge mode that SET_BRIDGE_MODE sets (0 or 1)")                                            \
    X(DRAV_MSG_SET_TCPSP, "tcp_sp", 1, "TcpSP", "TcpSP value of the bridge")                       \
    X(DRAV_MSG_SET_FOLLOWRE, "follow_re", 1, "FollowRE", "FollowRE value of the bridge")           \
    X(DRAV_MSG_SET_FLOOD_LIMIT, "flood_limit", 1, "Flood limit", "Flood limit of the bridge")      \
    X(DRAV_MSG_HA_SET_AGING, "ha_aging", 1, "HA aging", "Aging parameter of the HA table")         \
    X(DRAV_MSG_FDB_SET_HOLD_TIME, "fdb_hold_time", 1, "FDB hold time",                             \
      "Hold time of the forwarding database")                                                      \
    X(DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT, "path_switch_advanced", 1,                          \
      "Advanced path-switch value",                                                                \
      "Value of an advanced path-switch parameter (types 1536 to 1539)")                           \
    X(DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 1, "path_switch_advanced", 1,                          \
      "Advanced path-switch value",                                                                \
      "Value of an advanced path-switch parameter (types 1536 to 1539)")                           \
    X(DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST + 2, "path_switch_advanced", 1,                          \
      "Advanced path-switch value",                                                                \
      "Value of an advanced path-switch parameter (types 1536 to 1539)")                           \
    X(DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, "path_switch_advanced", 1, "Advanced path-switch value", \
      "Value of an advanced path-switch parameter (types 1536 to 1539)")

/* Every word row has its label (a type such as FIRST + 1 makes no name of
 * its own, so the rows are checked as one). */
#define DRAV_WIRE_WORD_CHECK(type, word, is_signed, label, description) \
    DRAV_WIRE_LABELLED(label, description) &&
DRAVCTL_LAYOUT(wire_words_labelled, DRAV_WIRE_WORDS(DRAV_WIRE_WORD_CHECK) 1);
#undef DRAV_WIRE_WORD_CHECK

struct drav_wire_word {
    uint16_t type;
    const char *word;
    uint8_t is_signed;
    const char *label;
    const char *description;
};

DRAV_WIRE_TABLE const struct drav_wire_word drav_wire_words[] = {
#define DRAV_WIRE_WORD_ROW(type, word, is_signed, label, description) \
    {type, word, is_signed, label, description},
    DRAV_WIRE_WORDS(DRAV_WIRE_WORD_ROW)
#undef DRAV_WIRE_WORD_ROW
};

#define DRAV_WIRE_WORD_COUNT (sizeof drav_wire_words / sizeof drav_wire_words[0])

/* The word of a protocol-25 WORD message's type, or null. */
DRAV_WIRE_FN const struct drav_wire_word *drav_wire_find_word(uint32_t type) {
    for (size_t i = 0; i < DRAV_WIRE_WORD_COUNT; ++i) {
        if (drav_wire_words[i].type == type) {
            return &drav_wire_words[i];
        }
    }
    return 0;
}

/* X(type, "word"): an entry message that names its entry by one field
 * alone, and that field's word (the rest of the entry goes unread). */
#define DRAV_WIRE_ENTRY_KEYS(X)           \
    X(DRAV_MSG_HD_DEL_BY_MAC, "mac_addr") \
    X(DRAV_MSG_HD_DEL_BY_ID, "id")

/* ------------------------------------------------------------------------ */
/* Per-interface settings.                                                  */

/*
 * X(index, "name", is_signed): the words of struct if_settings behind
 * if_index, in the order in which they lie (index 0 is the word at offset
 * 4) and of their message types.
 */
#define DRAV_WIRE_IF_FIELDS(X) \
    X(0, "group_1", 1)         \
    X(1, "group_2", 1)         \
    X(2, "broadcast", 0)       \
    X(3, "if_type", 1)         \
    X(4, "compat", 1)          \
    X(5, "if_class", 1)        \
    X(6, "path", 1)            \
    X(7, "needha", 0)

/*
 * X(type, first_field, fields, flag): the fields that each per-interface
 * request carries (every other word is zero) and whether its values go out
 * as 0 or 1 (any non-zero value as 1).
 */
#define DRAV_WIRE_IF_SETTINGS(X)          \
    X(DRAV_MSG_SET_IF_GROUP, 0, 2, 0)     \
    X(DRAV_MSG_SET_IF_BROADCAST, 2, 1, 1) \
    X(DRAV_MSG_SET_IF_TYPE, 3, 1, 0)      \
    X(DRAV_MSG_SET_IF_COMPAT, 4, 1, 0)    \
    X(DRAV_MSG_SET_IF_CLASS, 5, 1, 0)     \
    X(DRAV_MSG_SET_IF_PATH, 6, 1, 0)      \
    X(DRAV_MSG_SET_IF_NEEDHA, 7, 1, 1)

struct drav_wire_if_field {
    const char *name;
    uint8_t is_signed;
};

struct drav_wire_if_setting {
    uint16_t type;
    uint8_t first_field;
    uint8_t fields;
    uint8_t flag;
};

#define DRAV_WIRE_IF_FIELD_COUNT 8
#define DRAV_WIRE_IF_SETTING_COUNT 7

DRAV_WIRE_TABLE const struct drav_wire_if_field drav_wire_if_fields[DRAV_WIRE_IF_FIELD_COUNT] = {
#define DRAV_WIRE_IF_FIELD_ROW(index, name, is_signed) {name, is_signed},
    DRAV_WIRE_IF_FIELDS(DRAV_WIRE_IF_FIELD_ROW)
#undef DRAV_WIRE_IF_FIELD_ROW
};

DRAV_WIRE_TABLE const struct drav_wire_if_setting
    drav_wire_if_settings[DRAV_WIRE_IF_SETTING_COUNT] = {
#define DRAV_WIRE_IF_SETTING_ROW(type, first, fields, flag) {type, first, fields, flag},
        DRAV_WIRE_IF_SETTINGS(DRAV_WIRE_IF_SETTING_ROW)
#undef DRAV_WIRE_IF_SETTING_ROW
};

DRAVCTL_LAYOUT(wire_if_fields, sizeof(struct if_settings) == 4 * (1 + DRAV_WIRE_IF_FIELD_COUNT));
DRAVCTL_LAYOUT(wire_if_settings,
               DRAV_MSG_SET_IF_NEEDHA - DRAV_MSG_SET_IF_GROUP + 1 == DRAV_WIRE_IF_SETTING_COUNT);

/* Byte offset in struct if_settings of field `index`. */
#define DRAV_WIRE_IF_FIELD_OFFSET(index) (4u + 4u * (index))

/* The setting of a per-interface message type, or null. */
DRAV_WIRE_FN const struct drav_wire_if_setting *drav_wire_find_if_setting(uint32_t type) {
    return type >= DRAV_MSG_SET_IF_GROUP && type <= DRAV_MSG_SET_IF_NEEDHA
               ? &drav_wire_if_settings[type - DRAV_MSG_SET_IF_GROUP]
               : 0;
}

/* ------------------------------------------------------------------------ */
/* Status names.                                                            */

/* X(code, "name"), indexed by code. A code without a name reads as
 * DRAV_WIRE_STATUS_UNKNOWN. */
#define DRAV_WIRE_STATUSES(X)                                         \
    X(DRAV_STATUS_SUCCESS, "DRAV_STATUS_SUCCESS")                     \
    X(DRAV_STATUS_NOT_SUPPORTED, "DRAV_STATUS_NOT_SUPPORTED")         \
    X(DRAV_STATUS_RESOURCES, "DRAV_STATUS_RESOURCES")                 \
    X(DRAV_STATUS_INVALID_PARAMETER, "DRAV_STATUS_INVALID_PARAMETER") \
    X(DRAV_STATUS_BUFFER_OVERFLOW, "DRAV_STATUS_BUFFER_OVERFLOW")     \
    X(DRAV_STATUS_FAILURE, "DRAV_STATUS_FAILURE")                     \
    X(DRAV_STATUS_NOT_FOUND, "DRAV_STATUS_NOT_FOUND")

#define DRAV_WIRE_STATUS_UNKNOWN "DRAV_STATUS_UNKNOWN"

DRAV_WIRE_TABLE const char *const drav_wire_status_names[DRAV_STATUS_COUNT] = {
#define DRAV_WIRE_STATUS_ROW(code, name) name,
    DRAV_WIRE_STATUSES(DRAV_WIRE_STATUS_ROW)
#undef DRAV_WIRE_STATUS_ROW
};

DRAV_WIRE_FN const char *drav_wire_status_name(uint32_t code) {
    return code < DRAV_STATUS_COUNT ? drav_wire_status_names[code] : DRAV_WIRE_STATUS_UNKNOWN;
}

/* ------------------------------------------------------------------------ */
/* HA set: one message type for three requests.                             */

/*
 * HA_SET (514) carries a set, an aggr or a delete, and only the entry tells
 * which: an aggr carries DRAV_HA_AGGR_BIT; a delete carries nothing but the
 * key (value_a, addr_2), value_d, value_e and the first slot's interface,
 * so every range below is zero; any other entry is a set.
 */
struct drav_wire_range {
    uint32_t offset;
    uint32_t size;
};

#define DRAV_WIRE_HA_DELETE_ZERO_COUNT 5

DRAV_WIRE_TABLE const struct drav_wire_range
    drav_wire_ha_delete_zero[DRAV_WIRE_HA_DELETE_ZERO_COUNT] = {
        {offsetof(struct ha_entry, addr_1), DRAV_HA_ADDR_SIZE},
        /* addr_3, value_b and value_c */
        {offsetof(struct ha_entry, addr_3),
         offsetof(struct ha_entry, value_d) - offsetof(struct ha_entry, addr_3)},
        /* the first slot's value */
        {offsetof(struct ha_entry, if_slots) + offsetof(struct ha_if_slot, if_value), 4},
        /* the second and third slots */
        {offsetof(struct ha_entry, if_slots) + sizeof(struct ha_if_slot),
         (DRAV_HA_IF_SLOTS - 1) * sizeof(struct ha_if_slot)},
        {offsetof(struct ha_entry, entry_flags), 1},
};

enum drav_wire_ha_set_kind { DRAV_WIRE_HA_SET = 0, DRAV_WIRE_HA_AGGR = 1, DRAV_WIRE_HA_DELETE = 2 };

/* What an HA set's entry (sizeof(struct ha_entry) bytes) asks for. */
DRAV_WIRE_FN enum drav_wire_ha_set_kind drav_wire_ha_set_kind_of(const uint8_t *entry) {
    if ((entry[offsetof(struct ha_entry, entry_flags)] & DRAV_HA_AGGR_BIT) != 0) {
        return DRAV_WIRE_HA_AGGR;
    }
    for (size_t r = 0; r < DRAV_WIRE_HA_DELETE_ZERO_COUNT; ++r) {
        for (uint32_t i = 0; i < drav_wire_ha_delete_zero[r].size; ++i) {
            if (entry[drav_wire_ha_delete_zero[r].offset + i] != 0) {
                return DRAV_WIRE_HA_SET;
            }
        }
    }
    return DRAV_WIRE_HA_DELETE;
}

#ifdef __cplusplus
}

// The rows that readers find by index, checked once here for every one of
// them: table kinds by kind, status names by code, per-interface settings by
// message type from DRAV_MSG_SET_IF_GROUP on. A row missing, added or out of
// place fails every build that includes this file.
constexpr bool drav_wire_rows_are_indexed() {
    for (uint32_t i = 0; i < DRAV_TABLE_KIND_COUNT; ++i) {
        if (drav_wire_table_kinds[i].kind != i) {
            return false;
        }
    }
    uint32_t code = 0;
#define DRAV_WIRE_STATUS_CHECK(status, name) \
    if ((status) != code++) {                \
        return false;                        \
    }
    DRAV_WIRE_STATUSES(DRAV_WIRE_STATUS_CHECK)
#undef DRAV_WIRE_STATUS_CHECK
    if (code != DRAV_STATUS_COUNT) {
        return false;
    }
    for (uint32_t i = 0; i < DRAV_WIRE_IF_SETTING_COUNT; ++i) {
        if (drav_wire_if_settings[i].type != DRAV_MSG_SET_IF_GROUP + i) {
            return false;
        }
    }
    return true;
}
static_assert(drav_wire_rows_are_indexed());

constexpr bool drav_wire_same_text(const char *a, const char *b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Every record's rows lie back to back from offset 0 to its end, so that a
// row dropped or moved fails the build; a SLOTS row holds whole records.
constexpr bool drav_wire_rows_cover_their_records() {
    for (const drav_wire_record &record : drav_wire_records) {
        uint32_t next = 0;
        for (uint32_t i = 0; i < record.row_count; ++i) {
            const drav_wire_row &row = record.rows[i];
            if (row.offset != next || row.size == 0) {
                return false;
            }
            const bool slots = row.show == DRAV_WIRE_SHOW_SLOTS;
            if (slots != (row.slot != DRAV_WIRE_RECORD_NONE) ||
                (slots && row.size % drav_wire_records[row.slot].size != 0) ||
                ((row.show == DRAV_WIRE_SHOW_SIGNED || row.show == DRAV_WIRE_SHOW_UNSIGNED ||
                  row.show == DRAV_WIRE_SHOW_HEX) &&
                 row.size != 1 && row.size != 2 && row.size != 4) ||
                (row.show == DRAV_WIRE_SHOW_MAC && row.size != 6)) {
                return false;
            }
            next += row.size;
        }
        if (next != record.size) {
            return false;
        }
    }
    return true;
}
static_assert(drav_wire_rows_cover_their_records());

// The other tables that name the same fields say what the rows say: the
// per-interface words and their signedness, a kind's entry size, a WORD
// message's word (a plain word's state key is its word).
constexpr bool drav_wire_rows_agree() {
    const drav_wire_record &settings = drav_wire_records[DRAV_WIRE_RECORD_IF_SETTINGS];
    if (settings.row_count != 1 + DRAV_WIRE_IF_FIELD_COUNT) {
        return false;
    }
    for (uint32_t i = 0; i < DRAV_WIRE_IF_FIELD_COUNT; ++i) {
        const drav_wire_row &row = settings.rows[1 + i];
        if (!drav_wire_same_text(row.word, drav_wire_if_fields[i].name) ||
            row.offset != DRAV_WIRE_IF_FIELD_OFFSET(i) ||
            (row.show == DRAV_WIRE_SHOW_SIGNED) != (drav_wire_if_fields[i].is_signed != 0)) {
            return false;
        }
    }
    for (uint32_t kind = 0; kind < DRAV_TABLE_KIND_COUNT; ++kind) {
        const uint32_t record = drav_wire_kind_records[kind];
        if (record != DRAV_WIRE_RECORD_NONE &&
            drav_wire_records[record].size != drav_wire_table_kinds[kind].entry_size) {
            return false;
        }
    }
    uint32_t words = 0;
    for (const drav_wire_message &m : drav_wire_messages) {
        uint32_t found = 0;
        for (const drav_wire_word &word : drav_wire_words) {
            if (m.protocol != DRAV_NETLINK_PROTOCOL || word.type != m.type) {
                continue;
            }
            if (m.key != nullptr && !drav_wire_same_text(m.key, word.word)) {
                return false;
            }
            ++found;
        }
        if (found != (m.shape == DRAV_WIRE_SHAPE_WORD ? 1u : 0u)) {
            return false;
        }
        words += found;
    }
    return words == DRAV_WIRE_WORD_COUNT;
}
static_assert(drav_wire_rows_agree());

// A word is one field in Wireshark wherever it lies: every row of the same
// word, in any record or among the WORD rows, carries the same label and
// description.
constexpr bool drav_wire_same_texts(const char *word, const char *label, const char *description) {
    for (const drav_wire_record &record : drav_wire_records) {
        for (uint32_t i = 0; i < record.row_count; ++i) {
            const drav_wire_row &row = record.rows[i];
            if (drav_wire_same_text(row.word, word) &&
                (!drav_wire_same_text(row.label, label) ||
                 !drav_wire_same_text(row.description, description))) {
                return false;
            }
        }
    }
    for (const drav_wire_word &row : drav_wire_words) {
        if (drav_wire_same_text(row.word, word) &&
            (!drav_wire_same_text(row.label, label) ||
             !drav_wire_same_text(row.description, description))) {
            return false;
        }
    }
    return true;
}
constexpr bool drav_wire_words_read_alike() {
    for (const drav_wire_record &record : drav_wire_records) {
        for (uint32_t i = 0; i < record.row_count; ++i) {
            const drav_wire_row &row = record.rows[i];
            if (!drav_wire_same_texts(row.word, row.label, row.description)) {
                return false;
            }
        }
    }
    for (const drav_wire_word &row : drav_wire_words) {
        if (!drav_wire_same_texts(row.word, row.label, row.description)) {
            return false;
        }
    }
    return true;
}
static_assert(drav_wire_words_read_alike());
#endif

#endif
