#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/.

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

def frame(msg_type, payload=b"", bridge=b"br0", length=None):
    """A request frame as the library sends it: header, then the payload."""
    body = struct.pack("<IHHII16sIIIII", 0, msg_type, 0, 0, 1234, bridge, len(payload),
                       0, 0, 0, 0) + payload
    body += b"\0" * (-len(body) % 4)
    return body if length is None else body[:length]


def model(*frames):
    """Frames for the model: each as (protocol 27?, bytes)."""
    return b"".join(struct.pack("<BH", 1 if snooping else 0, len(data)) + data
                    for snooping, data in frames)


def ha_entry(value_a=1, addr_2=b"\x02\0\0\0\0\x01", if_index=1):
    entry = bytearray(100)
    struct.pack_into("<h", entry, 0, value_a)
    entry[8:14] = addr_2
    struct.pack_into("<I", entry, 28, if_index)
    return bytes(entry)


ATTACH = (False, frame(4))
SEEDS["model_frames"] = {
    "attach_detach": model(ATTACH, (False, frame(5))),
    "ha_add_read": model(ATTACH, (False, frame(513, ha_entry())),
                         (False, frame(512, bytes(300)))),
    "ha_read_too_small": model(ATTACH, (False, frame(513, ha_entry())), (False, frame(512, bytes(50)))),
    "hd_add_flush": model(ATTACH, (False, frame(769, bytes(24))), (False, frame(773))),
    "settings": model(ATTACH, (False, frame(2, b"\x07\0\0\0")), (False, frame(257, bytes(36))),
                      (False, frame(8, b"a" * 16 + b"b" * 16 + b"\x05\0\0\0"))),
    "snooping": model(ATTACH, (True, frame(30, b"\x01\x02\x03\x04\x05")), (True, frame(17, bytes(208)))),
    "table_write": model(ATTACH, (True, frame(13, bytes(2296))), (False, frame(1026, b"\x03\0\0\0"))),
    "unknown_bridge": model((False, frame(7, b"\x01\0\0\0", bridge=b"nobr"))),
    "short": model((False, frame(4, length=40))),
    "unknown_type": model(ATTACH, (False, frame(999))),
}

SEEDS["cli_argv"] = {name: b"\0".join(words) for name, words in {
    "attach": [b"bridge", b"attach", b"br0"],
    "mode": [b"bridge", b"mode", b"br0", b"1"],
    "couple": [b"bridge", b"set", b"br0", b"couple", b"a", b"b", b"7"],
    "snooping": [b"bridge", b"set", b"br0", b"snooping", b"30", b"0102030405"],
    "event_info": [b"-j", b"bridge", b"set", b"br0", b"event-info", b"25", b"9", b"-1"],
    "link": [b"link", b"set", b"dev", b"lo", b"bridge", b"br0", b"group", b"1", b"0x2"],
    "ha_add": [b"ha", b"add", b"br0", b"dev", b"lo", b"value-a", b"-5", b"addr-2",
               b"02:00:00:00:00:01", b"value-e", b"9"],
    "ha_aggr": [b"ha", b"aggr", b"br0", b"addr-2", b"02:00:00:00:00:01", b"dev", b"lo", b"3"],
    "ha_show": [b"-j", b"-p", b"ha", b"show", b"br0", b"secondary"],
    "hd_add": [b"hd", b"add", b"br0", b"mac", b"02:00:00:00:00:02", b"id", b"01:02:03:04:05:06",
               b"dev", b"lo", b"dev", b"lo", b"value", b"4"],
    "fdb": [b"fdb", b"del", b"br0", b"name", b"eth0"],
    "table": [b"table", b"set", b"br0", b"5", b"entries.bin"],
    "abbreviated": [b"b", b"at", b"br0"],
    "help": [b"help", b"ha", b"add"],
    "batch": [b"-force", b"-batch", b"commands.txt"],
    "version": [b"-V"],
    "bad": [b"ha", b"add", b"br0", b"dev"],
}.items()}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
