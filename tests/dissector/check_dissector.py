#!/usr/bin/env python3
"""The dissector (--dissector) on small hand-made captures, read by host tshark:

  - rows: every row of the wire description's records, and every word
    request's value, is a field under its word, of the row's type, decoded
    in some frame of the records;
  - records: every integer field of every record the dissector decodes,
    each with a value of its own that tells the byte order, the signedness
    and the neighbouring fields apart, numbers at the extremes of their
    width, every frame once little-endian and once big-endian (the frame
    tells which), with its Info column, its expert infos and the names that
    value strings give;
  - links: a reply names its request and the time since it in one pass and
    in two, by each rule that pairs them, a request names its reply in two,
    from pcap files of either byte order with micro- or nanosecond times and
    from pcapng files (another interface's packets among them), to the
    nanosecond, past frame 65536 too; the bound on waiting requests;
  - a FIFO whose writer has gone: tshark decodes it in one pass and ends;
  - packets shorter than the cooked header: malformed, not a Lua error.

The layouts are this test's own: it checks the wire on purpose.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from capture_files import (COOKED_HEADER, LINKTYPE_ETHERNET, LINKTYPE_NETLINK,  # noqa: E402
                           PACKET_KERNEL as TO_KERNEL, PACKET_USER as TO_USER, Record, cooked,
                           write_pcap, write_pcapng)
from decode_checks import compare, fail, failures  # noqa: E402
from harness import parser  # noqa: E402
from pdml_packet import Packet  # noqa: E402
from tshark_complaints import complaints  # noqa: E402


# ---------------------------------------------------------------------------
# Capture files.

P25, P27 = 25, 27


# ---------------------------------------------------------------------------
# Frames, in the byte order `o` ("<" or ">").

HEADER_SIZE = 52


def header(o, type_, payload, flags=0, seq=0, pid=0, bridge=b"fix0", capacity=None,
           reserved=0, status=0, returned=0, required=0):
    capacity = len(payload) if capacity is None else capacity
    return struct.pack(o + "IHHII16sIIIII", HEADER_SIZE + len(payload), type_, flags, seq, pid,
                       bridge, capacity, reserved, status, returned, required) + payload


def ha_entry(o, value_a, addrs, value_b, value_c, value_d, slots, value_e, flags):
    out = struct.pack(o + "h6s6s6sHHh2x", value_a, *[bytes.fromhex(a) for a in addrs],
                      value_b, value_c, value_d)
    for index, value in slots:
        out += struct.pack(o + "II", index, value)
    return out + struct.pack(o + "32xiB11x", value_e, flags)


def ha_fields(value_a, addrs, value_b, value_c, value_d, slots, value_e, flags):
    """What the dissector shows of an entry that ha_entry() made; `flags` as
    (local, aggr, reserved bits)."""
    out = [("dravctl.value_a", value_a)]
    out += [("dravctl.addr_%d" % (i + 1), "hex:" + a) for i, a in enumerate(addrs)]
    out += [("dravctl.value_b", value_b), ("dravctl.value_c", value_c),
            ("dravctl.value_d", value_d)]
    for index, value in slots:
        out += [("dravctl.if_index", index), ("dravctl.if_value", value)]
    return out + [("dravctl.value_e", value_e), ("dravctl.entry_flags.local", flags[0]),
                  ("dravctl.entry_flags.aggr", flags[1]), ("dravctl.entry_flags.reserved", flags[2])]


HA_SET = (-2, ("0200000000a1", "02a1b2c3d4e5", "0200000000a3"), 0xFEDC, 0x8001, -300,
          [(0x81000001, 0x80000011), (0x02000002, 22), (3, 0x80000033)], -0x10203040, 0x90)
HA_READ = [(-3, ("0200000000b1", "02a1b2c3d4f0", "0200000000b3"), 0x9001, 0x0102, -0x7F00,
            [(0x80000004, 5), (6, 0x80000007), (0x01000008, 9)], 0x7F000001, 0x04),
           (0x7FF0, ("0200000000c1", "02a1b2c3d4f1", "0200000000c3"), 3, 0xFFFF, 2,
            [(0, 0), (0x0A0B0C0D, 0x0E0F1011), (0xFFFFFFFF, 1)], -1, 0x14)]
# The flag bits of each entry's flags byte: local 0x10, aggr 0x04, the rest.
FLAG_BITS = {0x90: (1, 0, 0x80), 0x04: (0, 1, 0), 0x14: (1, 1, 0)}

HD_SET = ("021122334455", "102030405060", 0x81000001, 0x00000102, -0x01020304)
HD_READ = [("02aabbccddee", "0a0b0c0d0e0f", 0x80000005, 6, -7),
           ("02aabbccddef", "1a1b1c1d1e1f", 8, 0x80000009, 0x0A0B0C0D)]


def hd_entry(o, mac, id_, index_1, index_2, value):
    return struct.pack(o + "6s6sIIi", bytes.fromhex(mac), bytes.fromhex(id_), index_1, index_2,
                       value)


def hd_fields(mac, id_, index_1, index_2, value):
    return [("dravctl.mac_addr", "hex:" + mac), ("dravctl.id", "hex:" + id_),
            ("dravctl.if_index_1", index_1), ("dravctl.if_index_2", index_2),
            ("dravctl.entry_value", value)]


def ha_args(entry):
    return entry[:7] + (entry[7],)


def ha_expected(entry):
    return ha_fields(*entry[:7], FLAG_BITS[entry[7]])


# A request header whose every word differs from the others and from its
# byte-swapped self; flags 0x0115: request, ack, dump interrupted and bit 8.
REQUEST_WORDS = dict(flags=0x0115, seq=0x89ABCDEF, pid=0xFEDCBA98, reserved=0x11223344,
                     status=0x0A0B0C0D, returned=0x01020304, required=0x05060708)
REQUEST_FIELDS = [("dravctl.nlmsg_flags", 0x0115), ("dravctl.nlmsg_flags.request", 1),
                  ("dravctl.nlmsg_flags.multi", 0), ("dravctl.nlmsg_flags.ack", 1),
                  ("dravctl.nlmsg_flags.echo", 0), ("dravctl.nlmsg_flags.dump_intr", 1),
                  ("dravctl.nlmsg_flags.dump_filtered", 0), ("dravctl.nlmsg_flags.other", 4),
                  ("dravctl.nlmsg_seq", 0x89ABCDEF), ("dravctl.nlmsg_pid", 0xFEDCBA98),
                  ("dravctl.bridge_name", "fix0"), ("dravctl.reserved", 0x11223344),
                  ("dravctl.status_word", 0x0A0B0C0D), ("dravctl.bytes_returned", 0x01020304),
                  ("dravctl.bytes_required", 0x05060708)]


def request(o, type_, payload, fields, protocol=P25, **words):
    """A request to the module, with REQUEST_WORDS in its header."""
    data = header(o, type_, payload, **dict(REQUEST_WORDS, **words))
    expected = [("dravctl.nlmsg_len", len(data)), ("dravctl.nlmsg_type", type_),
                ("dravctl.payload_capacity", words.get("capacity", len(payload)))]
    return TO_KERNEL, protocol, data, REQUEST_FIELDS + expected + fields


def reply(o, type_, payload, fields, status, returned, required, protocol=P25):
    data = header(o, type_, payload, flags=0x0002, seq=0x01000002, pid=0x80000003,
                  reserved=0x00000104, status=status, returned=returned, required=required)
    return TO_USER, protocol, data, fields + [
        ("dravctl.nlmsg_len", len(data)), ("dravctl.nlmsg_type", type_),
        ("dravctl.nlmsg_flags", 2), ("dravctl.nlmsg_seq", 0x01000002), ("dravctl.nlmsg_pid", 0x80000003),
        ("dravctl.reserved", 0x104), ("dravctl.status", status),
        ("dravctl.bytes_returned", returned), ("dravctl.bytes_required", required)]


def word(o, type_, field, value):
    return request(o, type_, struct.pack(o + ("i" if value < 0 else "I"), value),
                   [(field, value)])


def case(frame, info, experts=()):
    """A frame of record_frames() with the Info column and the expert infos
    that it must show: each a name, or (name, message) where the message
    tells two expert infos of one name apart."""
    return frame + (info, set(experts))


STATUS_NAMES = ["DRAV_STATUS_SUCCESS", "DRAV_STATUS_NOT_SUPPORTED", "DRAV_STATUS_RESOURCES",
                "DRAV_STATUS_INVALID_PARAMETER", "DRAV_STATUS_BUFFER_OVERFLOW",
                "DRAV_STATUS_FAILURE", "DRAV_STATUS_NOT_FOUND"]


def shown(*names):
    """What a frame of case() shows of some fields, each (word, "Label: value"):
    the labels that a person reads in Wireshark, written here on purpose."""
    return ([("dravctl." + word, name) for word, name in names],)


def status_reply(o, code, experts):
    """A reply to SET_TCPSP with status `code`, named or not."""
    name = STATUS_NAMES[code] if code < len(STATUS_NAMES) else "DRAV_STATUS_UNKNOWN (%u)" % code
    shown = "Status: %s (%u)" % (name, code) if code < len(STATUS_NAMES) else "Status: " + name
    return case(reply(o, 2, b"", [], code, 0, 0),
                'Reply SET_TCPSP "fix0" ' + name, experts) + ([("dravctl.status", shown)],)


def record_frames(o):
    """(packet type, protocol, frame, expected fields, Info, expert infos)
    for every record, and of some the shown names of fields."""
    if_values = (0x81020304, -1000, -2000, 0x80000003, -3, -4, -5, -6, 0x80000007)
    if_names = ("if_index", "group_1", "group_2", "broadcast", "if_type", "compat", "if_class",
                "path", "needha")
    error = struct.pack(o + "IHHIIi", 36, 2, 0x0100, 0x01020304, 0xFEDCBA98, -95)
    error += struct.pack(o + "IHHII", 0x81000034, 2, 0x0105, 0x89000001, 0x80000123)
    ha_delete = (-1, ("000000000000", "02a1b2c3d4e5", "000000000000"), 0, 0, 0x7FFF,
                 [(5, 0), (0, 0), (0, 0)], -1, 0x00)
    # A delete's entry but for a value_b of 1: a set.
    ha_almost_delete = (-1, ("000000000000", "02a1b2c3d4e5", "000000000000"), 1, 0, 0x7FFF,
                        [(5, 0), (0, 0), (0, 0)], -1, 0x00)
    ha_aggr = (-32768, ("000000000000", "02a1b2c3d4e6", "000000000000"), 0, 0, 4,
               [(6, 200), (7, 201), (0, 0)], 5, 0x04)
    one_hd = ("02aabbccdd01", "0a0b0c0d0e01", 1, 2, 3)

    def if_frame(type_, values, info):
        return case(request(o, type_, struct.pack(o + "IiiIiiiiI", *values),
                            [("dravctl." + name, value)
                             for name, value in zip(if_names, values)]), info)

    def refusal(code):
        data = struct.pack(o + "IHHIIi", 36, 2, 0, 7, 99, code)
        data += struct.pack(o + "IHHII", 56, 2, 0, 7, 99)
        return (TO_USER, P25, data, [("dravctl.error", code)])

    length_plus_4 = bytearray(header(o, 4, b""))
    struct.pack_into(o + "I", length_plus_4, 0, HEADER_SIZE + 4)
    short_reply = bytearray(header(o, 2, b"", flags=2, status=0))[:40]
    struct.pack_into(o + "I", short_reply, 0, 40)
    return [
        case(word(o, 1, "dravctl.mode", 0x80000001),
             'Request SET_BRIDGE_MODE "fix0" mode=2147483649'),
        case(word(o, 1, "dravctl.mode", 0xFFFFFFFF),
             'Request SET_BRIDGE_MODE "fix0" mode=4294967295'),
        case(word(o, 1, "dravctl.mode", 0), 'Request SET_BRIDGE_MODE "fix0" mode=0') +
        shown(("mode", "Bridge mode: 0")),
        case(word(o, 2, "dravctl.tcp_sp", -0x12345678),
             'Request SET_TCPSP "fix0" tcp_sp=-305419896') + shown(("tcp_sp", "TcpSP: -305419896")),
        case(word(o, 6, "dravctl.follow_re", -2), 'Request SET_FOLLOWRE "fix0" follow_re=-2') +
        shown(("follow_re", "FollowRE: -2")),
        case(word(o, 6, "dravctl.follow_re", -1), 'Request SET_FOLLOWRE "fix0" follow_re=-1'),
        case(word(o, 7, "dravctl.flood_limit", 0x01020304),
             'Request SET_FLOOD_LIMIT "fix0" flood_limit=16909060'),
        case(word(o, 7, "dravctl.flood_limit", 0x7FFFFFFF),
             'Request SET_FLOOD_LIMIT "fix0" flood_limit=2147483647'),
        case(word(o, 7, "dravctl.flood_limit", -0x80000000),
             'Request SET_FLOOD_LIMIT "fix0" flood_limit=-2147483648') +
        shown(("flood_limit", "Flood limit: -2147483648")),
        case(word(o, 516, "dravctl.ha_aging", -0x00FFFFFB),
             'Request HA_SET_AGING "fix0" ha_aging=-16777211') +
        shown(("ha_aging", "HA aging: -16777211")),
        case(word(o, 1025, "dravctl.fdb_hold_time", 0x7F000001),
             'Request FDB_SET_HOLD_TIME "fix0" fdb_hold_time=2130706433') +
        shown(("fdb_hold_time", "FDB hold time: 2130706433")),
        case(word(o, 1536, "dravctl.path_switch_advanced", -8),
             'Request PATH_SWITCH_END_MARKER_TIMEOUT "fix0" path_switch_advanced=-8') +
        shown(("path_switch_advanced", "Advanced path-switch value: -8")),
        case(word(o, 1539, "dravctl.path_switch_advanced", -0x01000007),
             'Request PATH_SWITCH_ADVANCED "fix0" path_switch_advanced=-16777223'),
        case(request(o, 8, struct.pack(o + "16s16si", b"alpha", b"beta", -0x0BADF00D),
                     [("dravctl.name_1", "alpha"), ("dravctl.name_2", "beta"),
                      ("dravctl.value", -0x0BADF00D)]),
             'Request SET_COUPLE "fix0" name_1="alpha" name_2="beta" value=-195948557') +
        shown(("name_1", "Couple name 1: alpha"), ("name_2", "Couple name 2: beta"),
              ("value", "Couple value: -195948557")),
        case(request(o, 257, struct.pack(o + "IiiIiiiiI", *if_values),
                     [("dravctl." + name, value) for name, value in zip(if_names, if_values)]),
             'Request SET_IF_GROUP "fix0" if_index=2164392708 group_1=-1000 group_2=-2000') +
        shown(("if_index", "Interface index: 2164392708"), ("group_1", "Group 1: -1000"),
              ("group_2", "Group 2: -2000"), ("broadcast", "Broadcast: 2147483651"),
              ("if_type", "Interface type: -3"), ("compat", "Compat: -4"), ("if_class", "Class: -5"),
              ("path", "Path: -6"), ("needha", "NeedHA: 2147483655"), ("nlmsg_len", "Length: 88"),
              ("nlmsg_type", "Type: SET_IF_GROUP (257)"), ("nlmsg_flags", "Flags: 0x0115"),
              ("nlmsg_seq", "Sequence number: 2309737967"), ("nlmsg_pid", "Port ID: 4275878552"),
              ("bridge_name", "Bridge: fix0"), ("payload_capacity", "Payload capacity: 36"),
              ("reserved", "Reserved: 0x11223344"), ("bytes_returned", "Bytes returned: 16909060"),
              ("bytes_required", "Bytes required: 84281096")),
        if_frame(258, (0xFFFFFFFF, 1, 2, 0xFFFFFFFF, 3, 4, 5, 6, 7),
                 'Request SET_IF_BROADCAST "fix0" if_index=4294967295 broadcast=4294967295'),
        if_frame(262, (7, 1, 2, 3, 4, 5, 6, -1, 0x80000000),
                 'Request SET_IF_PATH "fix0" if_index=7 path=-1'),
        if_frame(263, (0, 0, 0, 0, 0, 0, 0, 0, 0x80000000),
                 'Request SET_IF_NEEDHA "fix0" if_index=0 needha=2147483648'),
        case(request(o, 514, ha_entry(o, *ha_args(HA_SET)),
                     [("dravctl.ha.set_kind", "set")] + ha_expected(HA_SET)),
             'Request HA_SET (set) "fix0" value_a=-2 addr_2=02:a1:b2:c3:d4:e5'),
        case(request(o, 514, ha_entry(o, *ha_args(ha_delete)),
                     [("dravctl.ha.set_kind", "delete")] + ha_fields(*ha_delete[:7], (0, 0, 0))),
             'Request HA_SET (delete) "fix0" value_a=-1 addr_2=02:a1:b2:c3:d4:e5'),
        case(request(o, 514, ha_entry(o, *ha_args(ha_almost_delete)),
                     [("dravctl.ha.set_kind", "set")] +
                     ha_fields(*ha_almost_delete[:7], (0, 0, 0))),
             'Request HA_SET (set) "fix0" value_a=-1 addr_2=02:a1:b2:c3:d4:e5'),
        case(request(o, 514, ha_entry(o, *ha_args(ha_aggr)),
                     [("dravctl.ha.set_kind", "aggr")] + ha_expected(ha_aggr)),
             'Request HA_SET (aggr) "fix0" value_a=-32768 addr_2=02:a1:b2:c3:d4:e6'),
        case(request(o, 515, ha_entry(o, *ha_args(HA_READ[1])), ha_expected(HA_READ[1])),
             'Request HA_TOGGLE_LOCAL "fix0" value_a=32752 addr_2=02:a1:b2:c3:d4:f1') +
        shown(("value_a", "value_a: 32752"), ("addr_1", "addr_1: 02:00:00:00:00:c1"),
              ("addr_2", "addr_2: 02:a1:b2:c3:d4:f1"), ("addr_3", "addr_3: 02:00:00:00:00:c3"),
              ("value_b", "value_b: 3"), ("value_c", "value_c: 65535"), ("value_d", "value_d: 2"),
              ("value_e", "value_e: -1"), ("entry_flags", "Entry flags: 0x14")),
        case(request(o, 513, ha_entry(o, *ha_args(HA_READ[0])),
                     [("dravctl.table.kind", 0), ("dravctl.table.entries", 1)] +
                     ha_expected(HA_READ[0])),
             'Request HA_ADD "fix0" value_a=-3 addr_2=02:a1:b2:c3:d4:f0'),
        case(request(o, 513, ha_entry(o, *ha_args(HA_READ[0])) + bytes(50),
                     [("dravctl.table.entries", 1)]),
             'Request HA_ADD "fix0" kind=HA entries=1', [
                 ("dravctl.length.bad", "Partial entry: 50 of the 100 bytes of an entry of table "
                  "kind HA"),
                 ("dravctl.length.bad", "A 150-byte payload does not fit HA_ADD")]),
        case(request(o, 770, hd_entry(o, *HD_SET), hd_fields(*HD_SET)),
             'Request HD_SET "fix0" mac_addr=02:11:22:33:44:55') +
        shown(("mac_addr", "MAC address: 02:11:22:33:44:55"), ("id", "ID: 10:20:30:40:50:60"),
              ("if_index_1", "Interface index 1: 2164260865"),
              ("if_index_2", "Interface index 2: 258"), ("entry_value", "Entry value: -16909060")),
        case(request(o, 772, hd_entry(o, *one_hd), hd_fields(*one_hd)),
             'Request HD_DEL_BY_ID "fix0" id=0a:0b:0c:0d:0e:01'),
        case(request(o, 769, hd_entry(o, *one_hd),
                     [("dravctl.table.kind", 1), ("dravctl.table.entries", 1)] +
                     hd_fields(*one_hd)),
             'Request HD_ADD "fix0" mac_addr=02:aa:bb:cc:dd:01'),
        case(request(o, 769, b"".join(hd_entry(o, *e) for e in HD_READ),
                     [("dravctl.table.entries", 2)] + sum((hd_fields(*e) for e in HD_READ), [])),
             'Request HD_ADD "fix0" kind=HD entries=2'),
        case(request(o, 1026, struct.pack(o + "i", -9), [("dravctl.port", -9)]),
             'Request FDB_DELETE "fix0" port=-9') + shown(("port", "Port: -9")),
        case(request(o, 1026, struct.pack(o + "i", -1), [("dravctl.port", -1)]),
             'Request FDB_DELETE "fix0" port=-1'),
        case(request(o, 1026, struct.pack(o + "I16s", 11, b"eth-name-11"),
                     [("dravctl.name_len", 11), ("dravctl.name", "eth-name-11")]),
             'Request FDB_DELETE "fix0" name="eth-name-11"') +
        shown(("name_len", "Name length: 11"), ("name", "Name: eth-name-11")),
        # Room for 3 entries, and a capacity that says otherwise.
        case(request(o, 512, bytes(300), [("dravctl.table.room", 3)], capacity=0x0102),
             'Request HA_GET_TABLE "fix0" kind=HA room=3'),
        case(request(o, 512, bytes(250), [("dravctl.table.room", 2)]),
             'Request HA_GET_TABLE "fix0" kind=HA room=2', ["dravctl.length.bad"]),
        case(request(o, 518, bytes(200), [("dravctl.table.kind", 8), ("dravctl.table.room", 2)]),
             'Request HA_GET_TABLE_SECONDARY "fix0" kind=HA_SECONDARY room=2'),
        case(request(o, 17, bytes(104), [("dravctl.table.kind", 3), ("dravctl.table.room", 1)],
                     protocol=P27),
             'Request GET_TABLE_KIND_3 "fix0" kind=3 room=1'),
        case(reply(o, 17, bytes(104), [("dravctl.table.entries", 1)], 0, 104, 104, protocol=P27),
             'Reply GET_TABLE_KIND_3 "fix0" DRAV_STATUS_SUCCESS entries=1'),
        case(reply(o, 512, b"".join(ha_entry(o, *ha_args(e)) for e in HA_READ) + bytes(100),
                   [("dravctl.table.entries", 2)] + sum((ha_expected(e) for e in HA_READ), []),
                   0, 200, 0x12C),
             'Reply HA_GET_TABLE "fix0" DRAV_STATUS_SUCCESS entries=2'),
        # Byte counts that are not a whole number of entries, or more than
        # the reply holds.
        case(reply(o, 512, bytes(200), [("dravctl.table.entries", 1)], 0, 150, 0),
             'Reply HA_GET_TABLE "fix0" DRAV_STATUS_SUCCESS entries=1', [
                 ("dravctl.length.bad", "Partial entry: 50 of the 100 bytes of an entry of table "
                  "kind HA"),
                 ("dravctl.length.bad", "bytes_returned 150 is not a whole number of 100-byte "
                  "entries within the 200-byte payload")]),
        case(reply(o, 512, bytes(200), [("dravctl.table.entries", 3)], 0, 300, 0),
             'Reply HA_GET_TABLE "fix0" DRAV_STATUS_SUCCESS entries=3', ["dravctl.length.bad"]),
        case(reply(o, 512, bytes(200), [("dravctl.table.entries", 2)], 0, 200, 0),
             'Reply HA_GET_TABLE "fix0" DRAV_STATUS_SUCCESS entries=2'),
        case(reply(o, 512, b"", [("dravctl.table.needed", 5)], 4, 0, 599),
             'Reply HA_GET_TABLE "fix0" DRAV_STATUS_BUFFER_OVERFLOW needed=5',
             ["dravctl.status.overflow"]),
        case(reply(o, 768, b"".join(hd_entry(o, *e) for e in HD_READ),
                   [("dravctl.table.entries", 2)] + sum((hd_fields(*e) for e in HD_READ), []),
                   0, 48, 0x01000030),
             'Reply HD_GET_TABLE "fix0" DRAV_STATUS_SUCCESS entries=2'),
        case(reply(o, 2, b"", [], 3, 0x0A000001, 0x0B000002),
             'Reply SET_TCPSP "fix0" DRAV_STATUS_INVALID_PARAMETER', ["dravctl.status.failed"]),
        status_reply(o, 0, []),
        status_reply(o, 1, ["dravctl.status.failed"]),
        status_reply(o, 4, ["dravctl.status.failed"]),
        status_reply(o, 6, ["dravctl.status.not_found"]),
        status_reply(o, 7, ["dravctl.status.failed"]),
        status_reply(o, 0x7FFFFFFF, ["dravctl.status.failed"]),
        status_reply(o, 0xFFFFFFFF, ["dravctl.status.failed"]),
        case((TO_USER, P25, error, [
            ("dravctl.nlmsg_len", 36), ("dravctl.nlmsg_type", 2), ("dravctl.nlmsg_flags", 0x0100),
            ("dravctl.nlmsg_seq", 0x01020304), ("dravctl.nlmsg_pid", 0xFEDCBA98), ("dravctl.error", -95),
            ("dravctl.error.length", 0x81000034), ("dravctl.error.type.number", 2),
            ("dravctl.error.flags", 0x0105), ("dravctl.error.seq", 0x89000001),
            ("dravctl.error.pid", 0x80000123)]),
            "Reply NLMSG_ERROR error=-95 for SET_TCPSP", ["dravctl.error.refused"]),
        case(refusal(0), "Reply NLMSG_ERROR ack for SET_TCPSP"),
        case(refusal(-4095), "Reply NLMSG_ERROR error=-4095 for SET_TCPSP",
             ["dravctl.error.refused"]),
        case((TO_USER, P25, struct.pack(o + "IHHII", 20, 3, 2, 0, 0) + bytes(4), []),
             "Reply NLMSG_DONE"),
        case((TO_USER, P25, struct.pack(o + "IHHII", 16, 1, 0, 0, 0), []), "Reply NLMSG_NOOP"),
        # Type 3 of a whole header is no NLMSG_DONE: the module has no such type.
        case(reply(o, 3, b"", [], 0, 0, 0), 'Reply UNKNOWN_TYPE_3 "fix0" DRAV_STATUS_SUCCESS',
             ["dravctl.type.unknown"]),
        case((TO_USER, P25, struct.pack(o + "IHHII", 16, 4, 0, 0, 0), []), "Reply NLMSG_OVERRUN"),
        case((TO_USER, P25, bytes(short_reply), [("dravctl.nlmsg_len", 40)]),
             'Reply SET_TCPSP "fix0", 40 bytes, shorter than the header', ["dravctl.reply.short"]),
        case((TO_KERNEL, P25, bytes(length_plus_4), [("dravctl.nlmsg_len", HEADER_SIZE + 4)]),
             'Request ATTACH "fix0"', ["dravctl.length.mismatch"]),
        case(request(o, 2, bytes(8), []), 'Request SET_TCPSP "fix0" tcp_sp=0',
             ["dravctl.length.bad"]),
        case(request(o, 0x7777, b"", []), 'Request UNKNOWN_TYPE_30583 "fix0"',
             ["dravctl.type.unknown"]),
        case(request(o, 0xFFFF, b"", []), 'Request NO_TYPE "fix0"', ["dravctl.type.none"]),
        # Every flag bit; a bridge name with a quote, a DEL and bytes behind
        # its first zero byte.
        case((TO_KERNEL, P25, header(o, 4, b"", flags=0xFFFF, bridge=b'a"\x7fb\0zz'), [
            ("dravctl.nlmsg_flags", 0xFFFF), ("dravctl.nlmsg_flags.request", 1), ("dravctl.nlmsg_flags.multi", 1),
            ("dravctl.nlmsg_flags.dump_filtered", 1), ("dravctl.nlmsg_flags.other", 0x3FF),
            ("dravctl.bridge_name", "a\\x22\\x7fb")]),
            'Request ATTACH "a\\x22\\x7fb"'),
        case((TO_KERNEL, P27, header(o, 0x4321, struct.pack(o + "i", -0x0A0B0C0D)), [
            ("dravctl.nlmsg_type", 0x4321), ("dravctl.snooping.type", 0x4321),
            ("dravctl.snooping.length", 4), ("dravctl.event_info", -0x0A0B0C0D)]),
            'Request SNOOPING_OR_EVENT_INFO "fix0" type=17185 length=4'),
        # The data's length is payload_capacity where the frame only pads it
        # to a multiple of 4, the frame's where it does not.
        case((TO_KERNEL, P27, header(o, 0x4322, b"abcde\0\0\0", capacity=5), [
            ("dravctl.snooping.length", 5), ("dravctl.snooping", "hex:6162636465"),
            ("dravctl.padding", "hex:000000")]),
            'Request SNOOPING_OR_EVENT_INFO "fix0" type=17186 length=5'),
        case((TO_KERNEL, P27, header(o, 0x4323, bytes(8), capacity=4), [
            ("dravctl.snooping.length", 8), ("dravctl.snooping", "hex:" + "00" * 8)]),
            'Request SNOOPING_OR_EVENT_INFO "fix0" type=17187 length=8'),
    ]


# ---------------------------------------------------------------------------
# Frames made from the wire description (the build writes it beside the
# dissector): one of every WORD message, and one of every record whose rows
# the hand-made frames above do not all show, so that a new word request or
# a new field of a record is decoded in a frame of the records without a
# fixture of its own. The hand-made frames stay: they check the wire on
# purpose, with literals of their own.

# The message that carries a record in its frame. The header is every
# frame's own, all of whose words the hand-made requests and replies give;
# a record that is a slot of another one lies in that one's frame.
CARRIERS = {"ha_entry": "HA_TOGGLE_LOCAL", "hd_entry": "HD_SET", "if_settings": "SET_IF_GROUP",
            "couple": "SET_COUPLE", "fdb_port": "FDB_DELETE", "fdb_name": "FDB_DELETE"}

NUMBER_FORMATS = {("signed", 1): "b", ("signed", 2): "h", ("signed", 4): "i",
                  ("unsigned", 1): "B", ("unsigned", 2): "H", ("unsigned", 4): "I"}


def load_wire(dissector):
    with open(os.path.join(os.path.dirname(dissector), "wire_description.json")) as f:
        return json.load(f)


def made_value(show, size, k):
    """The k-th made value of a number row: its top bit set, so that the
    signedness shows, and low bytes that differ from the top one, so that
    the byte order shows."""
    bits = 8 * size
    raw = 0x80 << (bits - 8) | (k * 0x0103) % (1 << (bits - 8)) if size > 1 else 0x80 | k
    return raw - (1 << bits) if show == "signed" else raw


def made_record(o, wire, record, counter):
    """A record's bytes, every row with a made value of its own, and the
    fields (word, value) that the dissector must show of it."""
    data, fields = b"", []
    for row in wire["records"][record]["rows"]:
        k = next(counter)
        word, show, size = row["word"], row["show"], row["size"]
        if show == "slots":
            for _ in range(row["count"]):
                more, shown = made_record(o, wire, row["slot"], counter)
                data, fields = data + more, fields + shown
            continue
        if show in ("signed", "unsigned", "hex"):
            value = made_value(show, size, k)
            more = struct.pack(o + NUMBER_FORMATS[("signed" if show == "signed" else "unsigned",
                                                   size)], value)
        elif show == "text":
            value = "w%d" % k
            more = value.encode().ljust(size, b"\0")
        else:  # mac, reserved
            more = bytes((0x02 if i == 0 else k + i) & 0xFF for i in range(size))
            value = "hex:" + more.hex()
        data += more
        fields.append((word, value))
    return data, fields


def hand_words(o):
    """The words of the fields that the hand-made frames give values of."""
    return {name[len("dravctl."):] for frame in record_frames(o) for name, _ in frame[3]}


def record_words(wire, record):
    words = []
    for row in wire["records"][record]["rows"]:
        words += record_words(wire, row["slot"]) if row["show"] == "slots" else [row["word"]]
    return words


def made_frames(o, wire):
    """Frames of record_frames()'s form, and with them the label that each
    field must be shown under ((field, label) pairs, last)."""
    types = {m["name"]: m["type"] for m in wire["messages"] if m["protocol"] == P25}
    labels = {row["word"]: row["label"] for record in wire["records"].values()
              for row in record["rows"]}
    counter = iter(range(1, 1 << 16))
    frames = []
    for m in wire["messages"]:
        if m["shape"] == "word":
            value = made_value("signed" if m["signed"] else "unsigned", 4, next(counter))
            frames.append(case(word(o, m["type"], "dravctl." + m["word"], value),
                               'Request %s "fix0" %s=%d' % (m["name"], m["word"], value)) +
                          ([], [("dravctl." + m["word"], m["label"])]))
    slots = {row["slot"] for record in wire["records"].values() for row in record["rows"]
             if row["show"] == "slots"}
    shown = hand_words(o)
    for record in wire["records"]:
        if record in slots or set(record_words(wire, record)) <= shown:
            continue
        if record == "header" or record not in CARRIERS:
            fail("made frames: the hand-made frames show no %s of %s, and no message of "
                 "CARRIERS carries it" % (sorted(set(record_words(wire, record)) - shown),
                                          record))
            continue
        data, fields = made_record(o, wire, record, counter)
        frames.append(case(request(o, types[CARRIERS[record]], data,
                                   [("dravctl." + w, v) for w, v in fields]), None) +
                      ([], [("dravctl." + w, labels[w]) for w, _ in fields]))
    return frames


class Tshark:
    def __init__(self, args, env):
        self.args, self.env = args, env

    def run(self, source, extra, stdin=None, timeout=120):
        command = [self.args.tshark, "-n", "-X", "lua_script:" + self.args.dissector,
                   "-r", source] + extra
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                                  check=False, env=self.env, stdin=stdin)
        except subprocess.TimeoutExpired:
            fail("%s: no end within %d s" % (" ".join(command), timeout))
            return ""
        said = complaints(done)
        if said:
            fail("%s: %s" % (" ".join(command), "; ".join(said)))
        return done.stdout

    def packets(self, capture, passes=2):
        extra = ["-2"] if passes == 2 else []
        self.run(capture, extra + ["-V"])
        root = ElementTree.fromstring(self.run(capture, extra + ["-T", "pdml"]))
        packets = [Packet(element) for element in root.findall("packet")]
        infos = self.run(capture, extra + ["-T", "fields", "-e", "_ws.col.Info"]).split("\n")
        for packet, info in zip(packets, infos):
            packet.info = info
        return packets


# What the cooked header's fields show, per packet type and protocol.
PKTTYPE_SHOWN = {TO_KERNEL: "Packet type: To kernel (7)",
                 TO_USER: "Packet type: To user space (6)"}
DIRECTION_SHOWN = {TO_KERNEL: "Direction: Request (to the module) (0)",
                   TO_USER: "Direction: Reply (from the module) (1)"}
PROTOCOL_SHOWN = {P25: "Netlink protocol: control (25)", P27: "Netlink protocol: snooping (27)"}


def check_records(tshark, work):
    capture = os.path.join(work, "records.pcap")
    wire = load_wire(tshark.args.dissector)
    cases = [(order, frame) for order in ("little", "big")
             for o in ["<" if order == "little" else ">"]
             for frame in record_frames(o) + made_frames(o, wire)]
    write_pcap(capture, [Record(i * 10**9, cooked(frame[0], frame[1]) + frame[2])
                         for i, (_, frame) in enumerate(cases)],
               order="<", nanos=False)
    packets = tshark.packets(capture)
    messages = tshark.run(capture, ["-2", "-T", "fields", "-E", "occurrence=a",
                                    "-E", "aggregator=|", "-e", "_ws.expert.message"])
    if len(packets) != len(cases):
        fail("records: %d packets, expected %d" % (len(packets), len(cases)))
        return
    for number, (packet, (order, frame), said) in enumerate(
            zip(packets, cases, messages.split("\n")), 1):
        pkttype, protocol, _, expected, info, wanted = frame[:6]
        experts = {e if isinstance(e, str) else e[0] for e in wanted}
        for _, message in [e for e in wanted if not isinstance(e, str)]:
            if message not in said.split("|"):
                fail("records frame %d (%s-endian): no expert info %r among %r" %
                     (number, order, message, said))
        where = "records frame %d (%s-endian)" % (number, order)
        compare(where, expected + [
            ("dravctl.byte_order", order + "-endian"), ("dravctl.pkttype", pkttype),
            ("dravctl.hatype", 824), ("dravctl.protocol", protocol),
            ("dravctl.direction", 0 if pkttype == TO_KERNEL else 1)], packet)
        shown = [("dravctl.pkttype", PKTTYPE_SHOWN[pkttype]),
                 ("dravctl.direction", DIRECTION_SHOWN[pkttype]),
                 ("dravctl.protocol", PROTOCOL_SHOWN[protocol])] + list(frame[6:7] and frame[6])
        for field, name in shown:
            if packet.shownames(field) != [name]:
                fail("%s: %s shows %s, expected %r" % (where, field, packet.shownames(field),
                                                       name))
        for field, label in frame[7:8] and frame[7]:
            for name in packet.shownames(field):
                if not name.startswith(label + ": "):
                    fail("%s: %s shows %r, not under its label %r" % (where, field, name, label))
        if info is not None and packet.info != info:
            fail("%s: Info %r, expected %r" % (where, packet.info, info))
        if set(packet.experts) != experts:
            fail("%s: expert infos %s, expected %s" % (where, sorted(packet.experts),
                                                       sorted(experts)))
    return packets, {name for _, frame in cases for name, _ in frame[3]}


# The field type that a row's way of showing asks for, and its base.
def row_type(show, size):
    if show in ("signed", "unsigned", "hex"):
        return ("FT_INT%d" if show == "signed" else "FT_UINT%d") % (8 * size), \
            "BASE_HEX" if show == "hex" else "BASE_DEC"
    return {"mac": "FT_ETHER", "text": "FT_STRING", "reserved": "FT_BYTES",
            "slots": "FT_NONE"}[show], None


def check_rows(tshark, decodes):
    """Every row of every record of the wire description (the build writes
    it beside the dissector) is a field dravctl.WORD of the type its row
    shows, and so is every word request's value, signed as the module takes
    it; each one is decoded in some frame of the records' capture."""
    wire = load_wire(tshark.args.dissector)
    wanted = {}
    for name, record in wire["records"].items():
        for row in record["rows"]:
            wanted.setdefault(row["word"], set()).add(
                (row_type(row["show"], row["size"]), "%s.%s" % (name, row["word"])))
    for m in wire["messages"]:
        if m["shape"] == "word":
            wanted.setdefault(m.get("word"), set()).add(
                (row_type("signed" if m.get("signed") else "unsigned", 4), m["name"]))
    listed = subprocess.run([tshark.args.tshark, "-G", "fields", "-X",
                             "lua_script:" + tshark.args.dissector], capture_output=True,
                            text=True, timeout=120, check=False, env=tshark.env).stdout
    fields = {}
    for line in listed.splitlines():
        parts = line.split("\t")
        if len(parts) > 5 and parts[0] == "F" and parts[4] == "dravctl":
            fields[parts[2]] = (parts[3], parts[5] or None)
    packets, checked = decodes if decodes else ([], set())
    decoded = {name for packet in packets for name, _, _ in packet.fields}
    for word, rows in sorted(wanted.items(), key=str):
        abbrev = "dravctl.%s" % word
        for (ftype, base), where in sorted(rows):
            if abbrev not in fields:
                fail("rows: %s has no field %s" % (where, abbrev))
            elif fields[abbrev][0] != ftype or (base and fields[abbrev][1] != base):
                fail("rows: %s is %s, expected %s %s for %s" % (abbrev, fields[abbrev], ftype,
                                                               base, where))
        if abbrev not in decoded:
            fail("rows: no frame of the records shows %s" % abbrev)
        elif abbrev not in checked and all(ftype != "FT_NONE" for (ftype, _), _ in rows):
            fail("rows: no frame of the records checks the value of %s" % abbrev)


# ---------------------------------------------------------------------------
# Links between request and reply.

T0 = 1798743727 * 10**9


def exchange_records(o):
    """Two exchanges; a reply that answers nothing and a request that nothing
    answers, of one type and process: no pass links the reply to the later
    request; an exchange whose reply is stamped before its request (clocks
    of merged captures); a refusal by the kernel. Times in nanoseconds."""
    return [
        Record(T0 + 1, cooked(TO_KERNEL, P25) + header(o, 2, bytes(4), pid=300)),
        Record(T0 + 250000003, cooked(TO_USER, P25) + header(o, 2, b"", pid=300)),
        Record(T0 + 10**9, cooked(TO_KERNEL, P25) + header(o, 517, b"", pid=301)),
        Record(T0 + 1500000008, cooked(TO_USER, P25) + header(o, 517, b"", pid=301)),
        Record(T0 + 2 * 10**9, cooked(TO_USER, P25) + header(o, 773, b"", pid=302)),
        Record(T0 + 3 * 10**9, cooked(TO_KERNEL, P25) + header(o, 773, b"", pid=302)),
        Record(T0 + 4 * 10**9, cooked(TO_KERNEL, P25) + header(o, 4, b"", pid=303)),
        Record(T0 + 4 * 10**9 - 2000, cooked(TO_USER, P25) + header(o, 4, b"", pid=303)),
        # A refusal from another port id than the request's, without the
        # bridge: the request's header inside it names the process.
        Record(T0 + 5 * 10**9, cooked(TO_KERNEL, P25) + header(o, 6, bytes(4), pid=305)),
        Record(T0 + 5 * 10**9 + 1000, cooked(TO_USER, P25) +
               struct.pack(o + "IHHIIi", 36, 2, 0, 0, 4000, -1) +
               struct.pack(o + "IHHII", 56, 6, 0, 0, 305)),
    ]


def expected_links(records, digits, first):
    """Per frame number (the first record is frame `first`), the fields of
    one pass and those that two passes add, at `digits` digits of time."""
    def at(i):
        return records[i].time_ns // 10**(9 - digits) * 10**(9 - digits)

    one, two = {}, {}
    for request, reply in ((0, 1), (2, 3), (6, 7), (8, 9)):
        elapsed = at(reply) - at(request)
        time = "%s%d.%09d" % (("-" if elapsed < 0 else "",) + divmod(abs(elapsed), 10**9))
        one[first + reply] = [("dravctl.response_to", first + request), ("dravctl.time", time)]
        two[first + request] = [("dravctl.response_in", first + reply)]
    return one, two


def check_links(tshark, work):
    ethernet = Record(T0, bytes(6) + bytes.fromhex("020000000001") + b"\x88\xb5" + bytes(46),
                      interface=0)
    containers = [
        ("pcap, microseconds", "<", lambda p, r: write_pcap(p, r, "<", False), 6, []),
        ("pcap, nanoseconds", "<", lambda p, r: write_pcap(p, r, "<", True), 9, []),
        ("big-endian pcap, nanoseconds", ">", lambda p, r: write_pcap(p, r, ">", True), 9, []),
        ("pcapng, nanoseconds, behind an Ethernet interface", "<",
         lambda p, r: write_pcapng(p, r, "<", interfaces=[(LINKTYPE_ETHERNET, 6),
                                                          (LINKTYPE_NETLINK, 9)]),
         9, [ethernet]),
        ("big-endian pcapng, microseconds", ">",
         lambda p, r: write_pcapng(p, r, ">", interfaces=[(LINKTYPE_NETLINK, 6)]), 6, []),
    ]
    for index, (name, order, write, digits, before) in enumerate(containers):
        records = exchange_records(order)
        for r in records:
            r.interface = 1 if before else 0
        capture = os.path.join(work, "links-%d" % index)
        write(capture, before + records)
        one, two = expected_links(records, digits, len(before) + 1)
        for passes in (1, 2):
            packets = tshark.packets(capture, passes)
            if len(packets) != len(before) + len(records):
                fail("%s: %d packets" % (name, len(packets)))
                continue
            for number, packet in enumerate(packets, 1):
                if number <= len(before):
                    continue
                wanted = one.get(number, []) + (two.get(number, []) if passes == 2 else [])
                where = "%s, %d pass%s, frame %d" % (name, passes, "es" if passes == 2 else "",
                                                     number)
                compare(where, wanted, packet)
                for field in ("dravctl.response_in", "dravctl.response_to", "dravctl.time"):
                    if packet.values(field) and field not in dict(wanted):
                        fail("%s: %s is %s, expected none" % (where, field,
                                                            packet.values(field)))


# The rules that pair a reply with a request, a case per rule: frames as
# (request or reply, type, port id, bridge, bytes of the frame captured or
# None), and the frame that each reply names (0: none), numbered from the
# case's first frame.
REQ, REP = TO_KERNEL, TO_USER
LINK_RULES = [
    ("its own port id's request before a later one of another port id", [
        (REQ, 517, 600, b"a", None), (REQ, 517, 601, b"a", None),
        (REP, 517, 600, b"a", None), (REP, 517, 601, b"a", None)], {3: 1, 4: 2}),
    ("a port id that no request has: the latest of the bridge, then the one before", [
        (REQ, 517, 610, b"b", None), (REQ, 517, 611, b"b", None),
        (REP, 517, 9999, b"b", None), (REP, 517, 9999, b"b", None),
        (REP, 517, 9999, b"b", None)], {3: 2, 4: 1, 5: 0}),
    ("a bridge not captured: the latest of the port id, then the one before", [
        (REQ, 517, 620, b"c1", None), (REQ, 517, 620, b"c2", None),
        (REP, 517, 620, b"c2", 20), (REP, 517, 620, b"c1", 20)], {3: 2, 4: 1}),
    ("types never crossed", [
        (REQ, 4, 630, b"d", None), (REP, 5, 630, b"d", None), (REP, 4, 630, b"d", None)],
     {2: 0, 3: 1}),
    ("a request again before its reply: the reply answers the later one, and no other", [
        (REQ, 517, 640, b"e", None), (REQ, 517, 640, b"e", None),
        (REP, 517, 640, b"e", None), (REP, 517, 640, b"e", None)], {3: 2, 4: 0}),
]


def check_link_rules(tshark, work):
    capture = os.path.join(work, "link-rules.pcap")
    records, wanted, first = [], {}, 1
    for name, frames, answers in LINK_RULES:
        for i, (pkttype, type_, pid, bridge, captured) in enumerate(frames, 1):
            data = cooked(pkttype, P25) + header("<", type_, b"", pid=pid, bridge=bridge)
            cut = data if captured is None else data[:16 + captured]
            records.append(Record(T0 + len(records) * 10**6, cut, length=len(data)))
            if pkttype == REP:
                peer = answers[i] and answers[i] + first - 1
                wanted[first + i - 1] = (name, "", str(peer) if peer else "")
                if peer:
                    wanted[peer] = (name, str(first + i - 1), "")
        first += len(frames)
    write_pcap(capture, records, "<", nanos=False)
    fields = ["-T", "fields", "-e", "frame.number", "-e", "dravctl.response_in",
              "-e", "dravctl.response_to"]
    for passes in (1, 2):
        out = tshark.run(capture, fields + (["-2"] if passes == 2 else []))
        for line in out.splitlines():
            number, response_in, response_to = line.split("\t")
            name, want_in, want_to = wanted.get(int(number), ("", "", ""))
            if passes == 1:
                want_in = ""
            if (response_in, response_to) != (want_in, want_to):
                fail("%s, %d pass%s, frame %s: response in %r, to %r; expected %r, %r" % (
                    name or "an unanswered request", passes, "es" if passes == 2 else "",
                    number, response_in, response_to, want_in, want_to))


def check_far_frames(tshark, work):
    """Frame numbers past 16 bits link in full, in one pass and in two: an
    exchange at frames 1 and 70001, and one at 70002 and 70003."""
    capture = os.path.join(work, "far.pcap")
    def frame(pkttype, pid):
        return cooked(pkttype, P25) + header("<", 517, b"", pid=pid, bridge=b"far%d" % pid)

    records = [Record(T0, frame(TO_KERNEL, 700))]
    records += [Record(T0 + i, b"") for i in range(1, 70000)]
    records += [Record(T0 + 10**6, frame(TO_USER, 700)), Record(T0 + 10**6, frame(TO_KERNEL, 701)),
                Record(T0 + 10**6, frame(TO_USER, 701))]
    write_pcap(capture, records, "<", nanos=False)
    fields = ["-T", "fields", "-e", "frame.number", "-e", "dravctl.response_in",
              "-e", "dravctl.response_to"]
    wanted = {1: ("70001", ""), 70001: ("", "1"), 70002: ("70003", ""), 70003: ("", "70002")}
    for extra in ([], ["-2"]):
        rows = {int(line.split("\t")[0]): tuple(line.split("\t")[1:])
                for line in tshark.run(capture, fields + extra).splitlines()}
        for number, (response_in, response_to) in wanted.items():
            if not extra:
                response_in = ""
            if rows.get(number) != (response_in, response_to):
                fail("far frames, %s: frame %d links %s, expected %s" % (
                    "two passes" if extra else "one pass", number, rows.get(number),
                    (response_in, response_to)))


def check_pending_bound(tshark, work):
    """Of more unanswered requests than the dissector keeps (64 of a type),
    it forgets the oldest; a newer request of a process and bridge takes the
    place of its older one and keeps none out."""
    capture = os.path.join(work, "pending.pcap")
    kept = 64
    def frame(pkttype, pid):
        # A bridge of each process's own: no reply falls back to another's.
        return cooked(pkttype, P25) + header("<", 517, b"", pid=pid, bridge=b"p%d" % pid)

    records = [Record(T0 + i * 10**6, frame(TO_KERNEL, 500)) for i in range(kept)]
    records += [Record(T0 + (kept + i) * 10**6, frame(TO_KERNEL, 600 + i))
                for i in range(kept + 1)]
    # The first of the 65 port ids is forgotten, the second is not; pid 500's
    # latest request is forgotten too, as old as it is.
    for pid in (600, 601, 500):
        records.append(Record(T0 + 10**9 + pid, frame(TO_USER, pid)))
    write_pcap(capture, records, "<", nanos=False)
    packets = tshark.packets(capture)
    links = [(number, packet.values("dravctl.response_in"), packet.values("dravctl.response_to"))
             for number, packet in enumerate(packets, 1)
             if packet.values("dravctl.response_in") or packet.values("dravctl.response_to")]
    second, reply = kept + 2, len(records) - 1
    if links != [(second, [str(reply)], []), (reply, [], [str(second)])]:
        fail("%d requests of 66 port ids and 3 replies: links %s" % (2 * kept + 1, links))


def check_fifo(tshark, work):
    """A FIFO is read once, in one pass: the replies name their requests as
    from the file, and tshark ends when the writer has closed it."""
    capture = os.path.join(work, "fifo-source.pcap")
    write_pcap(capture, exchange_records("<"), "<", nanos=True)
    fields = ["-T", "fields", "-e", "frame.number", "-e", "dravctl.response_in",
              "-e", "dravctl.response_to", "-e", "dravctl.time"]
    from_file = tshark.run(capture, fields)
    fifo = os.path.join(work, "capture.fifo")
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "wb") as out, open(capture, "rb") as source:
            out.write(source.read())

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    from_fifo = tshark.run(fifo, fields, timeout=60)
    if from_fifo != from_file or "2\t\t1\t0.250000002\n" not in from_file:
        fail("from a FIFO: %r, from the file: %r" % (from_fifo, from_file))


# ---------------------------------------------------------------------------
# Packets shorter than the cooked header.

MALFORMED_ERROR = (0x800000, 0x07000000)


def check_short(tshark, work):
    capture = os.path.join(work, "short.pcap")
    # Every size short of the cooked header, then the header cut by the
    # capture and the header alone.
    shorter = [Record(0, bytes(range(size))) for size in range(COOKED_HEADER)]
    records = list(shorter)
    records.append(Record(0, cooked(TO_KERNEL, P25)[:10], length=68))
    # The whole cooked header and nothing behind it: a request too short.
    records.append(Record(0, cooked(TO_KERNEL, P25)))
    write_pcap(capture, records, "<", nanos=False)
    packets = tshark.packets(capture, passes=1)
    if len(packets) != len(records):
        fail("short packets: %d packets, expected %d" % (len(packets), len(records)))
        return
    for size, packet in enumerate(packets[:len(shorter)]):
        where = "a packet of %d bytes" % size
        expert = ("dravctl.cooked.short",)
        if tuple(packet.experts) != expert or \
                (packet.experts[expert[0]], packet.expert_groups[expert[0]]) != \
                ({MALFORMED_ERROR[0]}, {MALFORMED_ERROR[1]}):
            fail("%s: expert infos %s %s" % (where, packet.experts, packet.expert_groups))
        info = "Packet of %d bytes, shorter than the cooked header" % size
        if packet.info != info:
            fail("%s: Info %r, expected %r" % (where, packet.info, info))
    cut, bare = packets[len(shorter):]
    if cut.experts or not cut.values("dravctl.truncated") or cut.info != \
            "Packet of 68 bytes, cooked header not captured [Packet size limited during capture]":
        fail("a cut cooked header: %s %s %r" % (cut.experts, cut.fields, cut.info))
    if set(bare.experts) != {"dravctl.request.short"} or \
            bare.info != "Request of 0 bytes, none captured":
        fail("a bare cooked header: %s %r" % (sorted(bare.experts), bare.info))


def main():
    options = parser("dissector", emulator=False, first_preload=False)
    options.add_argument("--tshark", default="tshark")
    args = options.parse_args()
    with tempfile.TemporaryDirectory(prefix="dravctl-dissector-") as work:
        # No personal preferences or plugins of whoever runs the test.
        home = os.path.join(work, "home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.pop("WIRESHARK_CONFIG_DIR", None)
        tshark = Tshark(args, env)
        check_rows(tshark, check_records(tshark, work))
        check_links(tshark, work)
        check_link_rules(tshark, work)
        check_pending_bound(tshark, work)
        check_far_frames(tshark, work)
        check_fifo(tshark, work)
        check_short(tshark, work)
    print("%d failures" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
