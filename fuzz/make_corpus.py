#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/.

    python3 fuzz/make_corpus.py BUILD/wireshark/wire_description.json

Each seed is one script in the input format that the target's source
describes; the fuzzer grows the corpus from these in a build directory of its
own, so the repository keeps only this handful. Multi-byte fields of the
script are little-endian; the reply's own words are in the host's order
(the fuzz build runs on the little-endian workstation).

The seeds' message types, kinds, record sizes and header layout come from the
wire description, as a build writes it (wireshark/wire_description.json, by
describe_wire).
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL, OTHER_PORT, OTHER_FAMILY, ADDRESS_LEN, RECV_ERROR, POLL_ERROR = 0, 2, 3, 4, 5, 6
EINTR = 0x80

if len(sys.argv) != 2:
    sys.exit("usage: make_corpus.py WIRE_DESCRIPTION_JSON")
with open(sys.argv[1], encoding="utf-8") as description:
    WIRE = json.load(description)

CONTROL = WIRE["protocols"]["control"]
SNOOPING = WIRE["protocols"]["snooping"]
RECORDS = WIRE["records"]
HEADER = RECORDS["header"]["size"]
FIELDS = RECORDS["header"]["fields"]
STATUS = {row["id"]: row["code"] for row in WIRE["statuses"]}
KIND = {row["id"]: row["kind"] for row in WIRE["table_kinds"]}
ENTRY = {row["kind"]: row["entry_size"] for row in WIRE["table_kinds"]}
NO_KIND = len(WIRE["table_kinds"])
# The first type of each name on its protocol.
TYPE = {}
for row in WIRE["messages"]:
    TYPE.setdefault((row["protocol"], row["name"]), row["type"])


def control(name):
    return TYPE[(CONTROL, name)]


def snooping(name):
    return TYPE[(SNOOPING, name)]


def size(record):
    return RECORDS[record]["size"]


def at(record, field):
    return RECORDS[record]["fields"][field]["offset"]


def kind(name):
    """The table kind DRAV_TABLE_<name>."""
    return KIND["DRAV_TABLE_" + name]


def entries(name, count):
    """Bytes of `count` entries of the table kind DRAV_TABLE_<name>."""
    return count * ENTRY[kind(name)]


WORD = next(shape["size"] for shape in WIRE["shapes"] if shape["name"] == "word")


def reply(length, status=0, returned=0, required=0, capacity=0):
    """A reply datagram of `length` bytes: header with status and counts."""
    frame = bytearray(max(length, HEADER))
    struct.pack_into("<I", frame, FIELDS["payload_capacity"]["offset"], capacity)
    struct.pack_into("<I", frame, FIELDS["status"]["offset"], status)
    struct.pack_into("<I", frame, FIELDS["bytes_returned"]["offset"], returned)
    struct.pack_into("<I", frame, FIELDS["bytes_required"]["offset"], required)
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


GET, SET = 0, 1  # DRAV_TABLE_GET, DRAV_TABLE_SET

SEEDS = {
    "netlink_msg_reply": {
        "success": netlink_msg(WORD, CONTROL, control("SET_BRIDGE_MODE"), event(reply(HEADER + WORD))),
        "status": netlink_msg(size("if_settings"), CONTROL, control("SET_IF_GROUP"),
                              event(reply(HEADER + size("if_settings"),
                                          status=STATUS["DRAV_STATUS_INVALID_PARAMETER"]))),
        # Type 9 on protocol 27 is the caller's own.
        "stranger_first": netlink_msg(0, SNOOPING, 9,
                                      event(reply(HEADER, STATUS["DRAV_STATUS_FAILURE"]), OTHER_PORT,
                                            struct.pack("<I", 4242)),
                                      event(reply(HEADER))),
        "interrupted_short": netlink_msg(size("ha_entry"), CONTROL, control("HA_ADD"),
                                         event(reply(20), eintr=True)),
        "other_family": netlink_msg(8, CONTROL, control("SET_FLOOD_LIMIT"),
                                    event(reply(HEADER + 8), OTHER_FAMILY, struct.pack("<H", 1)),
                                    event(reply(HEADER + 8, STATUS["DRAV_STATUS_NOT_FOUND"]))),
        "short_address": netlink_msg(8, CONTROL, control("SET_FLOOD_LIMIT"),
                                     event(reply(HEADER + 8), ADDRESS_LEN, b"\x08")),
        "too_long": netlink_msg(WORD, CONTROL, control("SET_TCPSP"),
                                event(reply(400, STATUS["DRAV_STATUS_BUFFER_OVERFLOW"]))),
        "receive_fails": netlink_msg(WORD, CONTROL, control("SET_TCPSP"), event(b"", RECV_ERROR)),
        "poll_fails": netlink_msg(WORD, CONTROL, control("SET_TCPSP"),
                                  event(b"", POLL_ERROR, eintr=True)),
        "no_reply": netlink_msg(WORD, CONTROL, control("SET_TCPSP")),
        "negative": netlink_msg(-1, CONTROL, control("SET_TCPSP"), event(reply(HEADER + WORD))),
        "no_socket": netlink_msg(WORD, 0x80 | CONTROL, control("SET_TCPSP"),
                                 event(reply(HEADER + WORD))),
    },
    "table_action_reply": {
        "ha_get": table(entries("HA", 3),
                        transfer(kind("HA"), GET, 3,
                                 event(reply(HEADER + entries("HA", 3),
                                             returned=entries("HA", 2))))),
        "hd_set_then_get": table(entries("HD", 2),
                                 transfer(kind("HD"), SET, 2,
                                          event(reply(HEADER + entries("HD", 2)))),
                                 transfer(kind("HD"), GET, 2,
                                          event(reply(HEADER, STATUS["DRAV_STATUS_BUFFER_OVERFLOW"],
                                                      required=entries("HD", 4))))),
        "fdb_no_set": table(entries("FDB", 4),
                            transfer(kind("FDB"), SET, 4,
                                     event(reply(HEADER + entries("FDB", 4),
                                                 STATUS["DRAV_STATUS_NOT_SUPPORTED"])))),
        "snooping_kind": table(entries("KIND_5", 1),
                               transfer(kind("KIND_5"), SET, 1,
                                        event(reply(HEADER + 8), OTHER_PORT, b"\x01\0\0\0"),
                                        event(reply(HEADER + entries("KIND_5", 1))))),
        # Room for all but the last word of one entry.
        "too_small": table(entries("KIND_3", 1) - WORD, transfer(kind("KIND_3"), GET, 1)),
        "count_wraps": table(100, transfer(kind("KIND_4"), GET, 0x80000000)),
        "invalid": table(16, transfer(NO_KIND, GET, 1), transfer(kind("HA"), GET, 0, nulls=1)),
        "capacity_overwritten": table(entries("KIND_7", 1),
                                      transfer(kind("KIND_7"), GET, 1,
                                               event(reply(HEADER + entries("KIND_7", 1),
                                                           returned=entries("KIND_7", 1),
                                                           capacity=0xFFFF))),
                                      transfer(kind("KIND_7"), GET, 2)),
        "timeout": table(24, transfer(kind("HA_SECONDARY"), GET, 0)),
    },
}


def frame(msg_type, payload=b"", bridge=b"br0", length=None):
    """A request frame as the library sends it: header, then the payload."""
    header = bytearray(HEADER)
    struct.pack_into("<H", header, FIELDS["nlmsg_type"]["offset"], msg_type)
    struct.pack_into("<I", header, FIELDS["nlmsg_pid"]["offset"], 1234)
    name = FIELDS["bridge_name"]
    header[name["offset"]:name["offset"] + name["size"]] = bridge.ljust(name["size"], b"\0")
    struct.pack_into("<I", header, FIELDS["payload_capacity"]["offset"], len(payload))
    body = bytes(header) + payload
    body += b"\0" * (-len(body) % 4)
    return body if length is None else body[:length]


def model(*frames):
    """Frames for the model: each as (protocol 27?, bytes)."""
    return b"".join(struct.pack("<BH", 1 if snooping else 0, len(data)) + data
                    for snooping, data in frames)


def ha_entry(value_a=1, addr_2=b"\x02\0\0\0\0\x01", if_index=1):
    entry = bytearray(size("ha_entry"))
    struct.pack_into("<h", entry, at("ha_entry", "value_a"), value_a)
    entry[at("ha_entry", "addr_2"):at("ha_entry", "addr_2") + len(addr_2)] = addr_2
    struct.pack_into("<I", entry, at("ha_entry", "if_slots") + at("ha_if_slot", "if_index"), if_index)
    return bytes(entry)


def couple(name_1, name_2, value):
    record = bytearray(size("couple"))
    record[at("couple", "name_1"):at("couple", "name_1") + len(name_1)] = name_1
    record[at("couple", "name_2"):at("couple", "name_2") + len(name_2)] = name_2
    struct.pack_into("<i", record, at("couple", "value"), value)
    return bytes(record)


ATTACH = (False, frame(control("ATTACH")))
NAME = WIRE["bridge_name_size"]
SEEDS["model_frames"] = {
    "attach_detach": model(ATTACH, (False, frame(control("DETACH")))),
    "ha_add_read": model(ATTACH, (False, frame(control("HA_ADD"), ha_entry())),
                         (False, frame(control("HA_GET_TABLE"), bytes(entries("HA", 3))))),
    "ha_read_too_small": model(ATTACH, (False, frame(control("HA_ADD"), ha_entry())),
                               (False, frame(control("HA_GET_TABLE"), bytes(size("ha_entry") // 2)))),
    "hd_add_flush": model(ATTACH, (False, frame(control("HD_ADD"), bytes(size("hd_entry")))),
                          (False, frame(control("HD_FLUSH")))),
    "settings": model(ATTACH, (False, frame(control("SET_TCPSP"), struct.pack("<i", 7))),
                      (False, frame(control("SET_IF_GROUP"), bytes(size("if_settings")))),
                      (False, frame(control("SET_COUPLE"), couple(b"a" * NAME, b"b" * NAME, 5)))),
    # Type 30 on protocol 27 is the caller's own.
    "snooping": model(ATTACH, (True, frame(30, b"\x01\x02\x03\x04\x05")),
                      (True, frame(snooping("GET_TABLE_KIND_3"), bytes(entries("KIND_3", 2))))),
    "table_write": model(ATTACH,
                         (True, frame(snooping("SET_TABLE_KIND_5"), bytes(entries("KIND_5", 1)))),
                         (False, frame(control("FDB_DELETE"), struct.pack("<i", 3)))),
    "unknown_bridge": model((False, frame(control("SET_FLOOD_LIMIT"), struct.pack("<i", 1),
                                          bridge=b"nobr"))),
    "short": model((False, frame(control("ATTACH"), length=40))),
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
