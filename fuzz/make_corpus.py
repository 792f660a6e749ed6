#!/usr/bin/env python3
"""Writes the seed corpus of the reply targets into fuzz/corpus/.

Each seed is one script in the input format that the target's source
describes; the fuzzer grows the corpus from these in a build directory of its
own, so the repository keeps only this handful. Multi-byte fields of the
script are little-endian; the reply's own words are in the host's order
(the fuzz build runs on the little-endian workstation).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL, OTHER_PORT, OTHER_FAMILY, ADDRESS_LEN, RECV_ERROR, POLL_ERROR = 0, 2, 3, 4, 5, 6
EINTR = 0x80


def reply(length, status=0, returned=0, required=0, capacity=0):
    """A reply datagram of `length` bytes: header with status and counts."""
    frame = bytearray(max(length, 52))
    struct.pack_into("<I", frame, 32, capacity)
    struct.pack_into("<III", frame, 40, status, returned, required)
    return bytes(frame[:length])


def event(data, sender=KERNEL, extra=b"", eintr=False):
    flags = (sender << 4) | (EINTR if eintr else 0)
    return struct.pack("<BH", flags, len(data)) + data + extra


def script(*events):
    return struct.pack("<B", len(events)) + b"".join(events)


def netlink_msg(payload_len, protocol, msg_type, *events):
    return struct.pack("<hBIB", payload_len, protocol, msg_type & 0xFFFFFFFF, 0x5A) + script(*events)


def transfer(kind, direction, count, *events, nulls=0):
    return struct.pack("<BbIB", kind, direction, count, nulls) + script(*events)


def table(payload_size, *transfers):
    return struct.pack("<HB", payload_size, len(transfers) - 1) + b"".join(transfers)


SEEDS = {
    "netlink_msg_reply": {
        "success": netlink_msg(4, 25, 1, event(reply(56))),
        "status": netlink_msg(36, 25, 257, event(reply(88, status=3))),
        "stranger_first": netlink_msg(0, 27, 9, event(reply(52, 5), OTHER_PORT, struct.pack("<I", 4242)),
                                      event(reply(52))),
        "interrupted_short": netlink_msg(100, 25, 513, event(reply(20), eintr=True)),
        "other_family": netlink_msg(8, 25, 7, event(reply(60), OTHER_FAMILY, struct.pack("<H", 1)),
                                    event(reply(60, 6))),
        "short_address": netlink_msg(8, 25, 7, event(reply(60), ADDRESS_LEN, b"\x08")),
        "too_long": netlink_msg(4, 25, 2, event(reply(400, 4))),
        "receive_fails": netlink_msg(4, 25, 2, event(b"", RECV_ERROR)),
        "poll_fails": netlink_msg(4, 25, 2, event(b"", POLL_ERROR, eintr=True)),
        "no_reply": netlink_msg(4, 25, 2),
        "negative": netlink_msg(-1, 25, 2, event(reply(56))),
        "no_socket": netlink_msg(4, 0x80 | 25, 2, event(reply(56))),
    },
    "table_action_reply": {
        "ha_get": table(300, transfer(0, 0, 3, event(reply(352, returned=200)))),
        "hd_set_then_get": table(48, transfer(1, 1, 2, event(reply(100))),
                                 transfer(1, 0, 2, event(reply(52, 4, required=96)))),
        "fdb_no_set": table(64, transfer(2, 1, 4, event(reply(116, 1)))),
        "snooping_kind": table(2296, transfer(5, 1, 1, event(reply(60), OTHER_PORT, b"\x01\0\0\0"),
                                               event(reply(2348)))),
        "too_small": table(100, transfer(3, 0, 1)),
        "count_wraps": table(100, transfer(4, 0, 0x80000000)),
        "invalid": table(16, transfer(9, 0, 1), transfer(0, 0, 0, nulls=1)),
        "capacity_overwritten": table(36, transfer(7, 0, 1, event(reply(88, returned=36, capacity=0xFFFF))),
                                      transfer(7, 0, 2)),
        "timeout": table(24, transfer(8, 0, 0)),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
