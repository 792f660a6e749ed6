/*
 * dravctl_numbers.h - the numbers that the library, its programs, the model
 * of the module and the relay module share.
 *
 * Macros alone, and no header of its own: it can be included where dravctl.h
 * cannot (beside <linux/if.h>, in the kernel), from C, C++ and the kernel's
 * C. dravctl.h includes it and keeps its own names for callers.
 */
#ifndef DRAVCTL_NUMBERS_H
#define DRAVCTL_NUMBERS_H

/* The bridging module's netlink protocols: every request but the ones below,
 * and snooping and table kinds 3 to 6. */
#define DRAVCTL_NETLINK_PROTOCOL 25
#define DRAVCTL_NETLINK_PROTOCOL_SNOOPING 27

/* How long a request waits for the module's reply, in milliseconds. A plain
 * number, so that a message may spell it by the preprocessor's # as well. */
#define DRAVCTL_REPLY_WAIT_MS 2000

/* The entries that one table holds at most. */
#define DRAVCTL_TABLE_MAX_ENTRIES 65536

/* The frame's header (struct bridge_msg_header in dravctl.h, held to this
 * there) and the largest table entry (table kind 5, held to this by the
 * model against the library's table kinds). */
#define DRAVCTL_HEADER_SIZE 52
#define DRAVCTL_LARGEST_ENTRY_SIZE 2296

/* The largest frame: the header and a full table of the largest entries
 * (150 470 708 bytes). The model takes frames of up to this whole. */
#define DRAVCTL_LARGEST_FRAME \
    (DRAVCTL_HEADER_SIZE + DRAVCTL_TABLE_MAX_ENTRIES * DRAVCTL_LARGEST_ENTRY_SIZE)

/* The largest frame that travels as one datagram to the model and through
 * the relay module (8 MiB). A longer one goes to the model in a file beside
 * the datagram; the relay module, which holds each frame in the kernel's
 * memory until its daemon reads it, drops it. */
#define DRAVCTL_LARGEST_DATAGRAM (8u << 20)

#endif
