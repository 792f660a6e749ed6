/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * What the relay module and its daemon exchange on /dev/dravctl-relay: one
 * record per read() or write(), this header in host byte order and then
 * `length` bytes of the frame (read) or of its answer (write). Shared by the
 * module and by the daemon, which includes it from C++.
 *
 * Besides frames, a read may give a notice (flags RELAY_RECORD_GONE, no
 * bytes): the socket of that protocol and port id that sent frames has
 * closed. It comes after that socket's last frame and before the first of
 * any later socket with the same port id, so that the daemon can tell the
 * two requesters apart. A written answer has flags 0.
 */
#ifndef DRAVCTL_RELAY_RECORD_H
#define DRAVCTL_RELAY_RECORD_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
typedef uint32_t __u32;
#endif

#include "dravctl_numbers.h"

#define RELAY_DEVICE_NAME "dravctl-relay"

/* The bridging module's netlink protocols: requests and replies, and the
 * snooping and event-info channel. */
#define RELAY_PROTOCOL_MAIN DRAVCTL_NETLINK_PROTOCOL
#define RELAY_PROTOCOL_SNOOPING DRAVCTL_NETLINK_PROTOCOL_SNOOPING
#define RELAY_PROTOCOLS 2

/* The largest datagram that the model takes whole; a longer frame is
 * dropped by the module, which holds each frame in the kernel's memory
 * until the daemon reads it (the model's largest frame, in a file, is far
 * more). */
#define RELAY_LARGEST_FRAME DRAVCTL_LARGEST_DATAGRAM

/* The requester's socket has closed: whatever waits for it is for nobody. */
#define RELAY_RECORD_GONE 1u

struct relay_record {
	__u32 protocol; /* 25 or 27 */
	__u32 port_id;	/* the requester's netlink port id */
	__u32 length;	/* bytes that follow */
	__u32 flags;	/* 0, or RELAY_RECORD_GONE on a notice */
};

#endif
