/*
 * dravctl.h - control channel of the DRAV kernel bridging module.
 *
 * Conventions
 *
 *  Return values  Every request function returns 0 when the module answered
 *                 DRAV_STATUS_SUCCESS and -1 otherwise: a refused argument
 *                 (nothing is sent), an interface name that names no
 *                 interface (nothing is sent), a local failure of the
 *                 exchange, or any non-zero status from the module.
 *                 netlink_msg() returns the status code itself. errno is
 *                 whatever the library's last system call left.
 *
 *  Causes         dravctl_last_cause() says why the process's last request
 *                 failed: a refused argument or an interface name that names
 *                 no interface (nothing was sent), a socket that could not be
 *                 opened or made non-blocking, a forcing buffer option that
 *                 was refused, a failed send or receive (each with its
 *                 errno), no reply within 2000 ms, or the module's status.
 *                 Every request function and netlink_msg() set it; a request
 *                 that succeeds clears it (DRAV_CAUSE_NONE). bridgeInitBuf(),
 *                 bridgeAllocTableBuf() and bridgeFreeTableBuf() leave it
 *                 alone. There is one record per process, not per thread:
 *                 requests are serialised by their callers anyway (see
 *                 Threads), so the caller that made the last request reads
 *                 its cause before the next one begins.
 *
 *  Late replies   Until a request of the process has timed out, requests go
 *                 out with nlmsg_seq as bridgeInitBuf() left it (0). After a
 *                 timeout every request carries a sequence number of its
 *                 own. A module that echoes the header shows a late reply
 *                 for what it is: a reply that carries the number of any
 *                 request sent since the module's last answer was taken
 *                 (that one's included, however many timed out since), or
 *                 0 once the module has echoed a number, is dropped while
 *                 the wait goes on, so such a reply is never taken for a
 *                 later request's; only the late reply of the first request
 *                 that timed out can reach the next request before the
 *                 module has echoed one.
 *                 A module that does not echo (it answers with 0, a
 *                 constant, a counter of its own or random numbers) has
 *                 every answer taken, after any number of timeouts, each
 *                 wait bounded by 2000 ms; its late replies cannot be told
 *                 from answers, so one may be taken for the next request's.
 *                 Each number is the one before plus 0x9E3779B9, so a
 *                 number of the module's own meets one of those in play
 *                 only by a chance of their count in 2^32.
 *
 *  Byte order     Every multi-byte field of a frame is in the host's byte
 *                 order: the module runs on the same processor.
 *
 *  Buffers        Fixed-size requests build their frame in their own
 *                 storage. Table buffers are heap blocks that the caller owns
 *                 from bridgeAllocTableBuf() to bridgeFreeTableBuf(); the
 *                 library keeps no pointer to them. Pointer arguments are
 *                 only read, for the duration of the call.
 *
 *  Threads        The library takes no lock. Every exchange of a process
 *                 binds its socket to the same netlink port id (the process
 *                 id), so a process makes one exchange at a time: callers
 *                 that use the library from several threads serialise their
 *                 requests. A child made by fork() uses its own process id.
 *
 *  Privilege      Every exchange forces its socket's buffer sizes, which
 *                 Linux grants only to a process with CAP_NET_ADMIN; without
 *                 it every request fails.
 *
 *  Diagnostics    When the kernel refuses a buffer size, the exchange prints
 *                 "Setsockopt SO_SNDBUF: " or "Setsockopt SO_RCVBUF: "
 *                 followed by the system's error text as one line on
 *                 standard error, for example "Setsockopt SO_SNDBUF:
 *                 Operation not permitted"; the table transfer and the two
 *                 forwarding-database deletes print one line each on
 *                 standard output. Nothing else prints.
 *
 *  Other headers  This header cannot be included together with
 *                 <linux/if.h> (nor with <linux/if_arp.h> or another header
 *                 that includes it): both declare struct if_settings, and
 *                 callers' code names this header's record by that name.
 *                 Take interface names and indexes from <net/if.h>
 *                 (if_nametoindex(), IF_NAMESIZE), which does not declare
 *                 it; code that needs <linux/if.h> itself lives in a source
 *                 file of its own that does not include this header. The
 *                 numbers that such code may share with the library (the
 *                 netlink protocols, the reply wait, the table limit, the
 *                 largest frame) are in <dravctl_numbers.h>, which this
 *                 header includes and which includes nothing.
 */
#ifndef DRAVCTL_H
#define DRAVCTL_H

#include <stddef.h>
#include <stdint.h>

#include "dravctl_numbers.h"

#if defined(__GNUC__)
#define DRAVCTL_API __attribute__((visibility("default")))
#else
#define DRAVCTL_API
#endif

/* Compile-time layout checks that work from C99 on and in C++. */
#if defined(__cplusplus)
#define DRAVCTL_LAYOUT(name, cond) static_assert(cond, #name)
#else
#define DRAVCTL_LAYOUT(name, cond) typedef char dravctl_layout_##name[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Netlink protocols of the module.                                          */

enum {
    /* every request but the ones below */
    DRAV_NETLINK_PROTOCOL = DRAVCTL_NETLINK_PROTOCOL,
    /* snooping, table kinds 3 to 6 */
    DRAV_NETLINK_PROTOCOL_SNOOPING = DRAVCTL_NETLINK_PROTOCOL_SNOOPING
};

/* ------------------------------------------------------------------------ */
/* Request frame.                                                            */

/*
 * Every request and every reply is one frame: this header, then the
 * request's payload. The reply arrives in the same bytes.
 *
 *   0               4       6       8               12              16
 *   +---------------+-------+-------+---------------+---------------+
 *   | nlmsg_len     | type  | flags | nlmsg_seq     | nlmsg_pid     |
 *   +---------------+-------+-------+---------------+---------------+
 *   16                                                              32
 *   | bridge_name: at most 15 characters, zero-filled               |
 *   +---------------+---------------+---------------+---------------+
 *   32              36              40              44              48
 *   | payload_cap.  | reserved      | status        | bytes_returned|
 *   +---------------+---------------+---------------+---------------+
 *   48              52
 *   | bytes_required| payload ...
 *   +---------------+
 */
#define DRAV_BRIDGE_NAME_SIZE 16

struct bridge_msg_header {
    uint32_t nlmsg_len;   /* bytes sent, written by the exchange */
    uint16_t nlmsg_type;  /* low 16 bits of the message type */
    uint16_t nlmsg_flags; /* always 0 */
    uint32_t nlmsg_seq;   /* 0; numbered after a timeout (see Late replies) */
    uint32_t nlmsg_pid;   /* the caller's process id */
    char bridge_name[DRAV_BRIDGE_NAME_SIZE];
    uint32_t payload_capacity; /* payload bytes that the frame holds */
    uint32_t reserved;
    uint32_t status;         /* reply: one of DRAV_STATUS_* */
    uint32_t bytes_returned; /* reply: payload bytes filled in */
    uint32_t bytes_required; /* reply: payload bytes the module needs */
};

#define DRAV_HEADER_SIZE DRAVCTL_HEADER_SIZE

DRAVCTL_LAYOUT(header_size, sizeof(struct bridge_msg_header) == DRAV_HEADER_SIZE);
DRAVCTL_LAYOUT(header_len, offsetof(struct bridge_msg_header, nlmsg_len) == 0);
DRAVCTL_LAYOUT(header_type, offsetof(struct bridge_msg_header, nlmsg_type) == 4);
DRAVCTL_LAYOUT(header_flags, offsetof(struct bridge_msg_header, nlmsg_flags) == 6);
DRAVCTL_LAYOUT(header_seq, offsetof(struct bridge_msg_header, nlmsg_seq) == 8);
DRAVCTL_LAYOUT(header_pid, offsetof(struct bridge_msg_header, nlmsg_pid) == 12);
DRAVCTL_LAYOUT(header_name, offsetof(struct bridge_msg_header, bridge_name) == 16);
DRAVCTL_LAYOUT(header_capacity, offsetof(struct bridge_msg_header, payload_capacity) == 32);
DRAVCTL_LAYOUT(header_reserved, offsetof(struct bridge_msg_header, reserved) == 36);
DRAVCTL_LAYOUT(header_status, offsetof(struct bridge_msg_header, status) == 40);
DRAVCTL_LAYOUT(header_returned, offsetof(struct bridge_msg_header, bytes_returned) == 44);
DRAVCTL_LAYOUT(header_required, offsetof(struct bridge_msg_header, bytes_required) == 48);

/* ------------------------------------------------------------------------ */
/* Status codes, as the module writes them into `status`.                    */

enum dravctl_status {
    DRAV_STATUS_SUCCESS = 0,
    DRAV_STATUS_NOT_SUPPORTED = 1,
    DRAV_STATUS_RESOURCES = 2,
    DRAV_STATUS_INVALID_PARAMETER = 3,
    DRAV_STATUS_BUFFER_OVERFLOW = 4,
    DRAV_STATUS_FAILURE = 5, /* also every local failure of the exchange */
    DRAV_STATUS_NOT_FOUND = 6
};

#define DRAV_STATUS_COUNT 7

/* Names of the status codes: element i is "DRAV_STATUS_..." for code i.
 * Index it only with a code from 0 to DRAV_STATUS_COUNT - 1. */
DRAVCTL_API extern const char *const dravctl_status_debug[DRAV_STATUS_COUNT];

/* ------------------------------------------------------------------------ */
/* Why the last request failed.                                              */

enum dravctl_cause {
    DRAV_CAUSE_NONE = 0,         /* the last request succeeded, or none was made */
    DRAV_CAUSE_ARGUMENT = 1,     /* an argument was refused; nothing was sent */
    DRAV_CAUSE_NO_INTERFACE = 2, /* an interface name names no interface; nothing was sent */
    DRAV_CAUSE_NO_MEMORY = 3,    /* no storage for the frame; nothing was sent */
    DRAV_CAUSE_TIMEOUT = 4,      /* no reply within 2000 ms; the module may still act on it */
    /* With errno as the detail: */
    DRAV_CAUSE_SOCKET = 5,  /* socket() failed (EPROTONOSUPPORT: no module), or
                               making the socket non-blocking did */
    DRAV_CAUSE_SNDBUF = 6,  /* SO_SNDBUFFORCE refused (EPERM: no CAP_NET_ADMIN) */
    DRAV_CAUSE_RCVBUF = 7,  /* SO_RCVBUFFORCE refused */
    DRAV_CAUSE_SEND = 8,    /* the send failed */
    DRAV_CAUSE_RECEIVE = 9, /* poll or the receive failed; 0: a reply shorter than
                               the header */
    /* With the module's status as the detail: */
    DRAV_CAUSE_STATUS = 10 /* the module answered a status other than 0 */
};

/*
 * Returns the DRAV_CAUSE_* of the process's last request and stores its
 * detail in *detail unless `detail` is null: the errno of the call that
 * failed, the module's status for DRAV_CAUSE_STATUS, 0 otherwise. Makes no
 * system call and cannot fail.
 */
DRAVCTL_API uint32_t dravctl_last_cause(uint32_t *detail);

/* ------------------------------------------------------------------------ */
/* Message types. The low 16 bits travel in nlmsg_type.                      */

enum dravctl_msg_type {
    /* bridge as a whole */
    DRAV_MSG_SET_BRIDGE_MODE = 1,
    DRAV_MSG_SET_TCPSP = 2,
    DRAV_MSG_ATTACH = 4,
    DRAV_MSG_DETACH = 5,
    DRAV_MSG_SET_FOLLOWRE = 6,
    DRAV_MSG_SET_FLOOD_LIMIT = 7,
    DRAV_MSG_SET_COUPLE = 8,
    DRAV_MSG_GET_TABLE_KIND_7 = 9,
    DRAV_MSG_SET_TABLE_KIND_5 = 13,
    DRAV_MSG_SET_TABLE_KIND_6 = 14,
    DRAV_MSG_GET_TABLE_KIND_4 = 16,
    DRAV_MSG_GET_TABLE_KIND_3 = 17,

    /* per-interface settings */
    DRAV_MSG_SET_IF_GROUP = 257,
    DRAV_MSG_SET_IF_BROADCAST = 258,
    DRAV_MSG_SET_IF_TYPE = 259,
    DRAV_MSG_SET_IF_COMPAT = 260,
    DRAV_MSG_SET_IF_CLASS = 261,
    DRAV_MSG_SET_IF_PATH = 262,
    DRAV_MSG_SET_IF_NEEDHA = 263,

    /* HA table */
    DRAV_MSG_HA_GET_TABLE = 512,
    DRAV_MSG_HA_ADD = 513, /* also the whole-table write */
    DRAV_MSG_HA_SET = 514, /* set, aggr and delete */
    DRAV_MSG_HA_TOGGLE_LOCAL = 515,
    DRAV_MSG_HA_SET_AGING = 516,
    DRAV_MSG_HA_FLUSH = 517,
    DRAV_MSG_HA_GET_TABLE_SECONDARY = 518,

    /* HD table */
    DRAV_MSG_HD_GET_TABLE = 768,
    DRAV_MSG_HD_ADD = 769, /* also the whole-table write */
    DRAV_MSG_HD_SET = 770,
    DRAV_MSG_HD_DEL_BY_MAC = 771,
    DRAV_MSG_HD_DEL_BY_ID = 772,
    DRAV_MSG_HD_FLUSH = 773,

    /* bridge forwarding database */
    DRAV_MSG_FDB_GET_TABLE = 1024,
    DRAV_MSG_FDB_SET_HOLD_TIME = 1025,
    DRAV_MSG_FDB_DELETE = 1026, /* by port and by name */

    /* path switching */
    DRAV_MSG_PATH_SWITCH = 1280,
    DRAV_MSG_PATH_SWITCH_END_MARKER_TIMEOUT = 1536,
    DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST = 1536,
    DRAV_MSG_PATH_SWITCH_ADVANCED_LAST = 1539
};

/* ------------------------------------------------------------------------ */
/* Frame preparation and the exchange.                                       */

/*
 * Prepares a request frame: sets all `frame_len` bytes to zero, copies at
 * most 15 characters of `bridge_name` (null leaves the field zero) and
 * stores frame_len - 52 in payload_capacity. `frame` must be 4-byte aligned
 * and hold `frame_len` bytes; a `frame_len` below 52 only zeroes the bytes.
 * Returns nothing.
 */
DRAVCTL_API void bridgeInitBuf(void *frame, uint32_t frame_len, const char *bridge_name);

/*
 * Sends one prepared frame to the module and receives the reply into it.
 * The frame must hold L = 52 + payload_len rounded up to 4 bytes; the
 * exchange writes nlmsg_len (L), nlmsg_type (low 16 bits of msg_type),
 * nlmsg_flags (0), nlmsg_pid and, once a request of the process has timed
 * out, nlmsg_seq (see Late replies), waits at most 2000 ms for the module's
 * reply and lets it overwrite up to L bytes of the frame.
 * Returns the reply's status, or DRAV_STATUS_FAILURE for a local failure,
 * a reply shorter than the header, no reply in time, a null frame or a
 * negative payload_len (then nothing is sent).
 */
DRAVCTL_API uint32_t netlink_msg(int32_t msg_type, void *frame, int32_t payload_len,
                                 int32_t netlink_protocol);

/* ------------------------------------------------------------------------ */
/* Bridge attach, detach and mode.                                           */

/* Attaches the bridge to the module. Returns 0 or -1. */
DRAVCTL_API int bridgeAttach(const char *bridge_name);

/* Detaches the bridge from the module. Returns 0 or -1. */
DRAVCTL_API int bridgeDetach(const char *bridge_name);

/* Sets the bridge's mode, 0 or 1. Returns 0, or -1 (any other mode is
 * refused and nothing is sent). */
DRAVCTL_API int bridgeSetBridgeMode(const char *bridge_name, uint32_t mode);

/* ------------------------------------------------------------------------ */
/* Bridge-wide parameters.                                                   */

/* Sends the bridge's TcpSP value (message type 2). Returns 0 or -1. */
DRAVCTL_API int bridgeSetTcpSP(const char *bridge_name, int32_t tcp_sp);

/* Sends the bridge's FollowRE value (message type 6). Returns 0 or -1. */
DRAVCTL_API int bridgeSetFollowRE(const char *bridge_name, int32_t follow_re);

/* Sends the bridge's flood limit (message type 7). Returns 0 or -1. */
DRAVCTL_API int bridgeSetFloodLimit(const char *bridge_name, int32_t flood_limit);

/*
 * Couples two names with a value (message type 8). Each name goes into a
 * 16-byte field: its characters up to its terminating zero byte, never more
 * than 16, so a 16-byte array without a terminator serves as well and a
 * longer name is cut to its first 16 characters.
 * Returns 0, or -1 (a null name is refused and nothing is sent).
 */
DRAVCTL_API int bridgeSetCouple(const char *bridge_name, const char *couple_name_1,
                                const char *couple_name_2, int32_t couple_value);

/*
 * Sends the caller's 4-byte path-switch record byte for byte, in the order
 * in which its bytes lie in memory (message type 1280).
 * Returns 0, or -1 (a null record is refused and nothing is sent).
 */
DRAVCTL_API int bridgeSetPathSwitchParam(const char *bridge_name, const void *path_switch_param);

/*
 * Sends an advanced path-switch value under `msg_type`, which must lie from
 * DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST to DRAV_MSG_PATH_SWITCH_ADVANCED_LAST
 * (1536 to 1539) as a whole 32-bit value.
 * Returns 0, or -1 (any other type is refused and nothing is sent).
 */
DRAVCTL_API int bridgeSetPathSwitchAdvancedParam(const char *bridge_name, int32_t msg_type,
                                                 int32_t param_value);

/* Sends the path-switch end-marker timeout: the advanced path-switch request
 * of type 1536. Returns 0 or -1. */
DRAVCTL_API int bridgeSetPathSwitchSwitchEndMarkerTimeout(const char *bridge_name,
                                                          int32_t end_marker_timeout);

/* Sends an event-info value under the caller's message type on the caller's
 * netlink protocol. Returns 0 or -1 (also when no socket can be opened on
 * that protocol). */
DRAVCTL_API int bridgeSetEventInfo(const char *bridge_name, int32_t event_info, int32_t msg_type,
                                   int32_t netlink_protocol);

/*
 * Sends `snooping_len` bytes of the caller's snooping data as they are,
 * under the caller's message type on DRAV_NETLINK_PROTOCOL_SNOOPING. With a
 * length of 0 `snooping_data` is not read and may be null.
 * Returns 0, or -1 (nothing is sent when `snooping_data` is null with a
 * non-zero length, when the length is above INT32_MAX - 55, which
 * netlink_msg() cannot carry, or when no storage for the frame can be had).
 */
DRAVCTL_API int bridgeSetSnoopingParam(const char *bridge_name, int32_t msg_type,
                                       const void *snooping_data, uint32_t snooping_len);

/* ------------------------------------------------------------------------ */
/* Per-interface settings.                                                   */

/*
 * The payload of every per-interface request (message types 257 to 263):
 * the interface's index and the one setting that the request carries; every
 * other word is zero. The settings stand in the order of their message
 * types.
 *
 *   0          4          8          12         16         20
 *   +----------+----------+----------+----------+----------+
 *   | if_index | group_1  | group_2  | broadcast| if_type  |
 *   +----------+----------+----------+----------+----------+
 *   20         24         28         32         36
 *   | compat   | if_class | path     | needha   |
 *   +----------+----------+----------+----------+
 */
struct if_settings {
    uint32_t if_index;  /* from if_nametoindex(), never 0 */
    int32_t group_1;    /* 257 */
    int32_t group_2;    /* 257 */
    uint32_t broadcast; /* 258: 0 or 1 */
    int32_t if_type;    /* 259 */
    int32_t compat;     /* 260 */
    int32_t if_class;   /* 261 */
    int32_t path;       /* 262 */
    uint32_t needha;    /* 263: 0 or 1 */
};

DRAVCTL_LAYOUT(if_settings_size, sizeof(struct if_settings) == 36);
DRAVCTL_LAYOUT(if_settings_index, offsetof(struct if_settings, if_index) == 0);
DRAVCTL_LAYOUT(if_settings_group_1, offsetof(struct if_settings, group_1) == 4);
DRAVCTL_LAYOUT(if_settings_group_2, offsetof(struct if_settings, group_2) == 8);
DRAVCTL_LAYOUT(if_settings_broadcast, offsetof(struct if_settings, broadcast) == 12);
DRAVCTL_LAYOUT(if_settings_type, offsetof(struct if_settings, if_type) == 16);
DRAVCTL_LAYOUT(if_settings_compat, offsetof(struct if_settings, compat) == 20);
DRAVCTL_LAYOUT(if_settings_class, offsetof(struct if_settings, if_class) == 24);
DRAVCTL_LAYOUT(if_settings_path, offsetof(struct if_settings, path) == 28);
DRAVCTL_LAYOUT(if_settings_needha, offsetof(struct if_settings, needha) == 32);

/*
 * Each of these sets one setting of the interface named `if_name` (message
 * types 257 to 263) and returns -1 without sending anything when `if_name`
 * is null or names no interface.
 */

/* Sets the interface's two group values. Returns 0 or -1. */
DRAVCTL_API int bridgeSetIFGroup(const char *bridge_name, const char *if_name, int32_t group_1,
                                 int32_t group_2);

/* Sets the interface's broadcast flag; any non-zero value is sent as 1.
 * Returns 0 or -1. */
DRAVCTL_API int bridgeSetIFBroadcast(const char *bridge_name, const char *if_name,
                                     int32_t broadcast);

/* Sets the interface's type. Returns 0 or -1. */
DRAVCTL_API int bridgeSetIFType(const char *bridge_name, const char *if_name, int32_t if_type);

/* Sets the interface's compat value. Returns 0 or -1. */
DRAVCTL_API int bridgeSetIFCompat(const char *bridge_name, const char *if_name, int32_t compat);

/* Sets the interface's class. Returns 0 or -1. */
DRAVCTL_API int bridgeSetIFClass(const char *bridge_name, const char *if_name, int32_t if_class);

/* Sets the interface's path. Returns 0 or -1. */
DRAVCTL_API int bridgeSetIFPath(const char *bridge_name, const char *if_name, int32_t path);

/* Sets the interface's needha flag; any non-zero value is sent as 1.
 * Returns 0 or -1. */
DRAVCTL_API int bridgeSetNeedha(const char *bridge_name, const char *if_name, int32_t needha);

/* ------------------------------------------------------------------------ */
/* Table buffers and whole-table transfer.                                   */

/* The tables that bridgeTableAction() moves whole, with the size of one
 * entry and the directions that each offers. Entries lie back to back in
 * the buffer's payload; the library looks into none of them. */
enum dravctl_table_kind {
    DRAV_TABLE_HA = 0,           /* struct ha_entry, 100 bytes; get and set */
    DRAV_TABLE_HD = 1,           /* HD table entries, 24 bytes; get and set */
    DRAV_TABLE_FDB = 2,          /* 16 bytes; get */
    DRAV_TABLE_KIND_3 = 3,       /* 104 bytes; get */
    DRAV_TABLE_KIND_4 = 4,       /* 52 bytes; get */
    DRAV_TABLE_KIND_5 = 5,       /* 2296 bytes; set */
    DRAV_TABLE_KIND_6 = 6,       /* 88 bytes; set */
    DRAV_TABLE_KIND_7 = 7,       /* 36 bytes; get */
    DRAV_TABLE_HA_SECONDARY = 8, /* struct ha_entry, 100 bytes; get */
    DRAV_TABLE_KIND_COUNT = 9
};

/* Directions of bridgeTableAction(): 0 reads, any other value writes. */
enum { DRAV_TABLE_GET = 0, DRAV_TABLE_SET = 1 };

/*
 * Allocates a table buffer: a prepared frame for `bridge_name` (null leaves
 * the name zero) with room for `payload_size` bytes of entries, all zero.
 * Returns the address of the payload, or null when the heap cannot supply
 * it or payload_size + 52 does not fit in 32 bits. Nothing is printed.
 */
DRAVCTL_API void *bridgeAllocTableBuf(uint32_t payload_size, const char *bridge_name);

/* Releases a buffer that bridgeAllocTableBuf() returned; null does nothing.
 * Returns nothing. */
DRAVCTL_API void bridgeFreeTableBuf(void *table_buf);

/*
 * Reads table `kind` into `table_buf` (direction DRAV_TABLE_GET) or writes
 * the buffer's entries to it (any other direction) in one exchange, on the
 * kind's protocol. `*entry_count` says how many entries to send or to make
 * room for; a get with a count of 0 sends no entries and asks how many there
 * are. A direction that the kind lacks goes out with message type 65535 and
 * gets whatever the module answers. `spare_arg` is not read.
 *
 * Returns 0 when the module answered DRAV_STATUS_SUCCESS; *entry_count is
 * then the module's bytes_returned divided by the entry size. Returns -1
 * otherwise, with one line on standard output:
 *   - "bridgeTableAction: Invalid request": `kind` is not a table kind, or
 *     `table_buf` or `entry_count` is null; nothing is sent;
 *   - "bridgeTableAction: Buffer too small (requested R, allocated C)": the
 *     count's entries do not fit the capacity the buffer was allocated
 *     with (C); R, their bytes, prints as -1 where it exceeds 32 bits;
 *     nothing is sent and *entry_count is left alone;
 *   - "bridgeTableAction: netlink failed, error: <status name> ": the
 *     exchange failed (a code without a name prints as
 *     DRAV_STATUS_UNKNOWN); *entry_count is then bytes_required divided by
 *     the entry size, the number of entries the module would need.
 *
 * Either count is the module's word: callers bound their reads of the
 * payload by their own buffer's size, not by the count alone. The reply
 * overwrites the header, so from its second transfer on a buffer sends the
 * bridge name and payload_capacity that the previous reply left there.
 */
DRAVCTL_API int bridgeTableAction(const void *spare_arg, uint32_t kind, uint32_t *entry_count,
                                  void *table_buf, int32_t direction);

/* ------------------------------------------------------------------------ */
/* HA table.                                                                 */

/*
 * One HA table entry, 100 bytes: the payload of the single-entry requests
 * and the element of table kinds DRAV_TABLE_HA and DRAV_TABLE_HA_SECONDARY.
 * Numbers are in the host's byte order; the library gives none of them a
 * meaning of its own.
 *
 *   0       2                       8                       14
 *   +-------+-----------------------+-----------------------+---------
 *   |value_a| addr_1                | addr_2                | addr_3 ..
 *   +-------+-------+-------+-------+-------+---------------+---------
 *   20      22      24      26      28                              52
 *   |value_b|value_c|value_d| rsvd  | if_slots[3]: if_index, if_value |
 *   +-------+-------+-------+-------+---------------------------------+
 *   52                              84              88  89            100
 *   | reserved                      | value_e       |flg| reserved     |
 *   +-------------------------------+---------------+---+--------------+
 *
 * entry_flags is one byte on every processor; on the big-endian device it
 * is the top byte of the word at offset 88, so DRAV_HA_LOCAL_BIT is bit 28
 * and DRAV_HA_AGGR_BIT bit 26 of that word.
 */
#define DRAV_HA_ADDR_SIZE 6
#define DRAV_HA_IF_SLOTS 3
#define DRAV_HA_LOCAL_BIT 0x10u
#define DRAV_HA_AGGR_BIT 0x04u

struct ha_if_slot {
    uint32_t if_index; /* interface index; 0: no interface */
    uint32_t if_value; /* 0 to 255, belongs to the slot's interface */
};

struct ha_entry {
    int16_t value_a;
    uint8_t addr_1[DRAV_HA_ADDR_SIZE];
    uint8_t addr_2[DRAV_HA_ADDR_SIZE];
    uint8_t addr_3[DRAV_HA_ADDR_SIZE];
    uint16_t value_b;
    uint16_t value_c;
    int16_t value_d;
    uint8_t reserved_26[2];
    struct ha_if_slot if_slots[DRAV_HA_IF_SLOTS];
    uint8_t reserved_52[32];
    int32_t value_e;
    uint8_t entry_flags; /* DRAV_HA_LOCAL_BIT, DRAV_HA_AGGR_BIT; other bits reserved */
    uint8_t reserved_89[11];
};

#define DRAV_HA_ENTRY_SIZE 100

DRAVCTL_LAYOUT(ha_slot_size, sizeof(struct ha_if_slot) == 8);
DRAVCTL_LAYOUT(ha_slot_index, offsetof(struct ha_if_slot, if_index) == 0);
DRAVCTL_LAYOUT(ha_slot_value, offsetof(struct ha_if_slot, if_value) == 4);
DRAVCTL_LAYOUT(ha_entry_size, sizeof(struct ha_entry) == DRAV_HA_ENTRY_SIZE);
DRAVCTL_LAYOUT(ha_value_a, offsetof(struct ha_entry, value_a) == 0);
DRAVCTL_LAYOUT(ha_addr_1, offsetof(struct ha_entry, addr_1) == 2);
DRAVCTL_LAYOUT(ha_addr_2, offsetof(struct ha_entry, addr_2) == 8);
DRAVCTL_LAYOUT(ha_addr_3, offsetof(struct ha_entry, addr_3) == 14);
DRAVCTL_LAYOUT(ha_value_b, offsetof(struct ha_entry, value_b) == 20);
DRAVCTL_LAYOUT(ha_value_c, offsetof(struct ha_entry, value_c) == 22);
DRAVCTL_LAYOUT(ha_value_d, offsetof(struct ha_entry, value_d) == 24);
DRAVCTL_LAYOUT(ha_reserved_26, offsetof(struct ha_entry, reserved_26) == 26);
DRAVCTL_LAYOUT(ha_if_slots, offsetof(struct ha_entry, if_slots) == 28);
DRAVCTL_LAYOUT(ha_reserved_52, offsetof(struct ha_entry, reserved_52) == 52);
DRAVCTL_LAYOUT(ha_value_e, offsetof(struct ha_entry, value_e) == 84);
DRAVCTL_LAYOUT(ha_entry_flags, offsetof(struct ha_entry, entry_flags) == 88);
DRAVCTL_LAYOUT(ha_reserved_89, offsetof(struct ha_entry, reserved_89) == 89);

/* The interfaces of an aggr entry. A null name ends the list; if_values[i]
 * belongs to if_names[i]. */
struct ha_aggr_ifs {
    const char *if_names[DRAV_HA_IF_SLOTS];
    uint8_t if_values[DRAV_HA_IF_SLOTS];
};

/*
 * Adds an entry whose one interface is `if_name`. The addresses are 6 bytes
 * each; value_a and value_d send their low 16 bits. Returns 0, or -1 (a
 * null address or an if_name that names no interface is refused and nothing
 * is sent).
 */
DRAVCTL_API int bridgeAddHATableEntries(const char *bridge_name, int value_a, const uint8_t *addr_1,
                                        const uint8_t *addr_2, const uint8_t *addr_3,
                                        uint16_t value_b, uint16_t value_c, const char *if_name,
                                        int32_t value_d, int32_t value_e);

/* Sets an entry; as bridgeAddHATableEntries() without addr_3. Returns 0 or
 * -1 (refusals as for the add). */
DRAVCTL_API int bridgeSetHATableEntries(const char *bridge_name, int value_a, const uint8_t *addr_1,
                                        const uint8_t *addr_2, uint16_t value_b, uint16_t value_c,
                                        const char *if_name, int32_t value_d, int32_t value_e);

/*
 * Sets an aggr entry over up to three interfaces. Slot i belongs to name i;
 * a name that names no interface leaves its slot zero and refuses nothing.
 * The aggr bit is set when the first name names an interface. Returns 0, or
 * -1 (a null aggr_ifs, first name or addr_2 is refused and nothing is
 * sent).
 */
DRAVCTL_API int bridgeSetHATableAggrEntry(const char *bridge_name, int value_a,
                                          const uint8_t *addr_2, const struct ha_aggr_ifs *aggr_ifs,
                                          int32_t value_d, int32_t value_e);

/* Deletes an entry. Its interface is whatever the system calls "0000", or
 * none. Returns 0, or -1 (a null addr_2 is refused and nothing is sent). */
DRAVCTL_API int bridgeDelHATableEntries(const char *bridge_name, int value_a, const uint8_t *addr_2,
                                        int32_t value_d, int32_t value_e);

/* Sends the caller's whole entry with DRAV_HA_LOCAL_BIT inverted; `entry`
 * itself is not changed. Returns 0, or -1 (a null entry is refused and
 * nothing is sent). */
DRAVCTL_API int bridgeToggleLocalBit(const char *bridge_name, const struct ha_entry *entry);

/* Sets the table's aging parameter. Returns 0 or -1. */
DRAVCTL_API int bridgeSetHATableAgingParams(const char *bridge_name, int32_t aging_value);

/* Removes every entry of the table. Returns 0 or -1. */
DRAVCTL_API int bridgeFlushHATable(const char *bridge_name);

/* ------------------------------------------------------------------------ */
/* HD table.                                                                 */

/*
 * One HD table entry: the whole payload of the single-entry requests below,
 * and one element of a whole-table transfer of table kind 1, where entries
 * lie back to back, one every 24 bytes.
 *
 *   0           6           12              16              20             24
 *   +-----------+-----------+---------------+---------------+---------------+
 *   | mac_addr  | id        | if_index_1    | if_index_2    | entry_value   |
 *   +-----------+-----------+---------------+---------------+---------------+
 *
 * The library gives mac_addr, id and entry_value no meaning: they go out
 * exactly as the caller passed them. The two indexes are if_nametoindex()
 * of the caller's interface names.
 */
#define DRAV_HD_MAC_ADDR_SIZE 6
#define DRAV_HD_ID_SIZE 6

struct hd_entry {
    uint8_t mac_addr[DRAV_HD_MAC_ADDR_SIZE];
    uint8_t id[DRAV_HD_ID_SIZE];
    uint32_t if_index_1;
    uint32_t if_index_2;
    int32_t entry_value;
};

#define DRAV_HD_ENTRY_SIZE 24

DRAVCTL_LAYOUT(hd_entry_size, sizeof(struct hd_entry) == DRAV_HD_ENTRY_SIZE);
DRAVCTL_LAYOUT(hd_entry_mac, offsetof(struct hd_entry, mac_addr) == 0);
DRAVCTL_LAYOUT(hd_entry_id, offsetof(struct hd_entry, id) == 6);
DRAVCTL_LAYOUT(hd_entry_index_1, offsetof(struct hd_entry, if_index_1) == 12);
DRAVCTL_LAYOUT(hd_entry_index_2, offsetof(struct hd_entry, if_index_2) == 16);
DRAVCTL_LAYOUT(hd_entry_value, offsetof(struct hd_entry, entry_value) == 20);

/*
 * Adds one entry: 6 bytes of mac_addr and of id, the indexes of the two
 * interfaces and entry_value. Returns 0, or -1 (a null mac_addr, id or
 * interface name, or a name that names no interface, is refused and nothing
 * is sent; the first name is looked up before the second).
 */
DRAVCTL_API int bridgeAddHDTableEntries(const char *bridge_name, const uint8_t *mac_addr,
                                        const uint8_t *id, const char *if_name_1,
                                        const char *if_name_2, int32_t entry_value);

/* Sets one entry as bridgeAddHDTableEntries() adds it, with entry_value
 * always 0. Returns 0 or -1, refusing what the add refuses. */
DRAVCTL_API int bridgeSetHDTableEntries(const char *bridge_name, const uint8_t *mac_addr,
                                        const uint8_t *id, const char *if_name_1,
                                        const char *if_name_2);

/* Deletes the entries with these 6 bytes of MAC address. Returns 0, or -1
 * (a null mac_addr is refused and nothing is sent). */
DRAVCTL_API int bridgeDelHDTableEntriesByMAC(const char *bridge_name, const uint8_t *mac_addr);

/* Deletes the entries with these 6 bytes of id. Returns 0, or -1 (a null id
 * is refused and nothing is sent). */
DRAVCTL_API int bridgeDelHDTableEntriesByID(const char *bridge_name, const uint8_t *id);

/* Empties the HD table. Returns 0 or -1. */
DRAVCTL_API int bridgeFlushHDTable(const char *bridge_name);

/* ------------------------------------------------------------------------ */
/* Bridge forwarding database.                                               */

/*
 * The two deletes print one trace line on standard output before they send,
 * on every call that is not refused, also when the request then fails.
 */

/* Deletes the entries of a port. Prints "BRIDGE_del_fdb_by_port: <port>".
 * Returns 0 or -1. */
DRAVCTL_API int bridgeDelFdbByPort(const char *bridge_name, int32_t port);

/* Deletes the entries of a name, of which at most 15 characters are sent.
 * Prints "BRIDGE_del_fdb_by_port: <name as sent>". Returns 0, or -1 (a null
 * name is refused: nothing is printed or sent). */
DRAVCTL_API int bridgeDelFdbByName(const char *bridge_name, const char *name);

/* Sets the forwarding database's hold time, passed on unchanged. Returns 0
 * or -1. */
DRAVCTL_API int bridgeSetDravFdbHoldTime(const char *bridge_name, int32_t hold_time);

#ifdef __cplusplus
}
#endif

#endif /* DRAVCTL_H */
