#!/usr/bin/env python3
"""Captures of the stand-in's traffic, read back with tshark and the dissector.

Starts `dravctl-standin --pcap`, runs the every_message scenario against it,
stops the stand-in with SIGINT and decodes the capture with host tshark and
the dissector that the build wrote (--dissector) in two passes, as
Wireshark shows them: every frame must carry the fields, the message name,
the Info text, the links to its partner and the expert infos (with their
severities) that the scenario says it sent and received, and nothing else.
One pass, from the file and from a pipe, links the replies alike and no
request. A fixture capture adds what the
stand-in's traffic never holds, each hand-made case in both byte orders:
NETLINK_ROUTE frames (still Wireshark's netlink dissector's, unchanged),
protocol-27 type 1, replies with another port id, packet types 0 and 4,
netlink control messages, cut headers, cut and partial entries, short frames,
HA set kinds and every status. Then the filters by name, the field
descriptions and the colouring rules.

The programs may run under an emulator (--emulator), tshark always on the
host. The scenario runs with DRAVCTL_STANDIN_UNPRIVILEGED=1, so that it
needs no CAP_NET_ADMIN.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

# The shared helpers of tests/support, leaving no compiled copy in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from decode_checks import compare, fail, failures  # noqa: E402
from pdml_packet import Packet  # noqa: E402
from standin_ready import stop_standin, wait_until_serving  # noqa: E402
from tshark_complaints import complaints  # noqa: E402

# The packet types of the kernel's netlink tap, which an nlmon capture carries:
# a frame to the kernel, and one to user space.
PACKET_USER = 6
PACKET_KERNEL = 7

# Every expert info of the dissector and its severity, as Wireshark's own
# dissectors use them: the usual answers of a session are Chat and Note,
# failures Warnings, malformed frames Errors.
CHAT, NOTE, WARN, ERROR = 0x200000, 0x400000, 0x600000, 0x800000
SEVERITY = {
    "dravctl.status.overflow": CHAT,
    "dravctl.status.not_found": NOTE,
    "dravctl.type.unknown": NOTE,
    "dravctl.type.none": NOTE,
    "dravctl.status.failed": WARN,
    "dravctl.error.refused": WARN,
    "dravctl.length.bad": ERROR,
    "dravctl.length.mismatch": ERROR,
    "dravctl.reply.short": ERROR,
    "dravctl.request.short": ERROR,
    "dravctl.cooked.short": ERROR,
}
TRUNCATED = " [Packet size limited during capture]"


def check_experts(where, packet, expected):
    if set(packet.experts) != set(expected):
        fail("%s: expert infos %s, expected %s" %
             (where, sorted(packet.experts), sorted(expected)))
    for name, severities in packet.experts.items():
        if name in SEVERITY and severities != {SEVERITY[name]}:
            fail("%s: %s has severity %s, expected %s" %
                 (where, name, sorted(severities), SEVERITY[name]))


def check_absent(where, packet, names):
    for name in names:
        if packet.values(name):
            fail("%s: %s is %s, expected none" % (where, name, packet.values(name)))


def tshark(args, capture, extra=(), stdin=None):
    """tshark's output; fails on any complaint of tshark or a dissector."""
    command = [args.tshark, "-n"] + (["-r", capture] if stdin is None else ["-r", "-"])
    command += list(extra)
    if stdin is not None:
        with open(capture, "rb") as data:
            run = subprocess.run(command, stdin=data, capture_output=True, text=True,
                                 timeout=120, check=False, env=args.tshark_env)
    else:
        run = subprocess.run(command, capture_output=True, text=True, timeout=120,
                             check=False, env=args.tshark_env)
    said = complaints(run)
    if said:
        fail("%s: %s" % (" ".join(command), "; ".join(said)))
    return run.stdout


def plugin(args):
    return ["-X", "lua_script:" + args.dissector]


def decode(args, capture):
    """Every packet of the capture, decoded in two passes, and its Info column."""
    passes = plugin(args) + ["-2"]
    tshark(args, capture, passes + ["-V"])
    root = ElementTree.fromstring(tshark(args, capture, passes + ["-T", "pdml"]))
    packets = [Packet(element) for element in root.findall("packet")]
    infos = column(args, capture, passes, "_ws.col.Info")
    if len(infos) != len(packets):
        fail("%d Info columns for %d packets" % (len(infos), len(packets)))
    for packet, info in zip(packets, infos):
        packet.info = info
    return packets


def column(args, capture, extra, field, stdin=None):
    out = tshark(args, capture, extra + ["-T", "fields", "-E", "occurrence=a", "-e", field],
                 stdin=stdin)
    return out.split("\n")[:-1]


def status_text(names, code):
    return names[code] if code < len(names) else "DRAV_STATUS_UNKNOWN (%d)" % code


def reply_experts(status, read):
    if status in (None, 0):
        return set()
    if status == 4 and read:
        return {"dravctl.status.overflow"}
    if status == 6:
        return {"dravctl.status.not_found"}
    return {"dravctl.status.failed"}


def check_scenario(args, packets, records, names):
    index = 0
    for record in records:
        where = "%s (type %d)" % (record["call"], record["type"])
        if index >= len(packets):
            fail("%s: no request frame" % where)
            return
        request = packets[index]
        request_number = index + 1
        index += 1
        compare(where + " request", record["request"], request)
        compare(where + " request", [("dravctl.protocol", record["protocol"]),
                                     ("dravctl.pkttype", PACKET_KERNEL),
                                     ("dravctl.byte_order", args.byte_order + "-endian")],
                request)
        check_absent(where + " request", request, ["dravctl.status", "dravctl.response_to"])
        check_experts(where + " request", request, record["experts"])
        if request.info != record["info"]:
            fail("%s request: Info %r, expected %r" % (where, request.info, record["info"]))
        reply_expected = record["reply"]
        if reply_expected == "none":
            check_absent(where + " request", request, ["dravctl.response_in"])
            continue
        if index >= len(packets):
            fail("%s: no reply frame" % where)
            return
        reply = packets[index]
        index += 1
        compare(where + " request", [("dravctl.response_in", index)], request)
        name = [v for k, v in record["request"] if k == "dravctl.type"][0]
        bridge = [v for k, v in record["request"] if k == "dravctl.bridge_name"][0]
        compare(where + " reply", [
            ("dravctl.direction", 1), ("dravctl.protocol", record["protocol"]),
            ("dravctl.pkttype", PACKET_USER), ("dravctl.type", name),
            ("dravctl.nlmsg_type", record["type"] & 0xFFFF),
            ("dravctl.response_to", request_number),
            ("dravctl.byte_order", args.byte_order + "-endian")] +
            [pair for pair in record["request"]
             if pair[0] in ("dravctl.bridge_name", "dravctl.nlmsg_pid")], reply)
        check_absent(where + " reply", reply, ["dravctl.status_word", "dravctl.response_in"])
        elapsed = reply.values("dravctl.time")
        if len(elapsed) != 1 or float(elapsed[0]) < 0:
            fail("%s reply: dravctl.time is %s" % (where, elapsed))
        found = reply.values("dravctl.status")
        status = int(found[0]) if found else None
        wanted = reply_expected["status"]
        if wanted == "failed" and status in (None, 0):
            fail("%s reply: status %s, the call failed" % (where, status))
        if wanted != "failed" and status != wanted:
            fail("%s reply: status %s, the call saw %s" % (where, status, wanted))
        compare(where + " reply", reply_expected["fields"], reply)
        if status is not None:
            info = 'Reply %s "%s" %s%s' % (name, bridge, status_text(names, status),
                                           reply_expected["details"])
            if reply.info != info:
                fail("%s reply: Info %r, expected %r" % (where, reply.info, info))
        # The notes on the request's type stand on its reply as well.
        wanted_experts = (set(request.experts) & {"dravctl.type.unknown", "dravctl.type.none"}) \
            | reply_experts(status, record["read"])
        check_experts(where + " reply", reply, wanted_experts)
    if index != len(packets):
        fail("%d frames in the capture, %d expected" % (len(packets), index))


def check_passes(args, capture):
    """One pass (tshark without -2) links every reply to its request, with
    the time, as two passes do, and no request to its reply: it meets the
    request first. Alike from a pcap file, from the same frames in a pcapng
    file and from a pipe (which tshark reads in one pass only)."""
    fields = ["-T", "fields", "-e", "frame.number", "-e", "dravctl.response_in",
              "-e", "dravctl.response_to", "-e", "dravctl.time"]
    two = tshark(args, capture, plugin(args) + ["-2"] + fields)
    rows = [line.split("\t") for line in two.splitlines()]
    if not any(row[1] for row in rows) or not any(row[2] for row in rows):
        fail("two passes link no request or no reply")
    one = "".join("%s\t\t%s\t%s\n" % (row[0], row[2], row[3]) for row in rows)
    if tshark(args, capture, plugin(args) + fields) != one:
        fail("one pass links other frames than two passes, or links a request")
    if tshark(args, capture, plugin(args) + fields, stdin=True) != one:
        fail("read from a pipe, the replies name other requests than from the file")
    # The same frames in a pcapng file (as Wireshark and dumpcap write them).
    pcapng = capture + "ng"
    subprocess.run([args.editcap, "-F", "pcapng", capture, pcapng], check=True, timeout=120)
    if tshark(args, pcapng, plugin(args) + ["-2"] + fields) != two or \
            tshark(args, pcapng, plugin(args) + fields) != one:
        fail("the links of the pcapng file differ from those of the pcap file")


# ---------------------------------------------------------------------------
# The fixture's cases. Each frame: the fields it must carry (a link as "+N",
# the case's frame N), the fields it must not carry, the Info text (with {S[i]}
# the library's name of status i) and its expert infos.

def frame(fields=(), info=None, experts=(), absent=(), shown=()):
    return {"fields": list(fields), "info": info, "experts": set(experts),
            "absent": list(absent), "shown": list(shown)}


def ok_reply(name, request, bridge="fix0", time_=0.25, extra=()):
    return frame([("dravctl.type", name), ("dravctl.response_to", "+%d" % request),
                  ("dravctl.time", time_), ("dravctl.status", 0)] + list(extra),
                 'Reply %s "%s" {S[0]}' % (name, bridge), absent=["dravctl.status_word"])


HA_KEY = "value_a=7 addr_2=02:a1:b2:c3:d4:e5"


def every_status():
    out = []
    for code in range(8):
        out.append(frame([("dravctl.type", "SET_TCPSP"),
                          ("dravctl.response_in", "+%d" % (2 * code + 2))],
                         'Request SET_TCPSP "fix0" tcp_sp=0', absent=["dravctl.status"]))
        text = "{S[%d]}" % code if code < 7 else "DRAV_STATUS_UNKNOWN (7)"
        out.append(frame([("dravctl.status", code), ("dravctl.response_to", "+%d" % (2 * code + 1))],
                         'Reply SET_TCPSP "fix0" ' + text,
                         reply_experts(code, False),
                         shown=[("dravctl.status", "Status: %s (%d)" % (text, code)
                                 if code < 7 else "Status: " + text)]))
    return out


def ha_set(kind):
    return frame([("dravctl.type", "HA_SET"), ("dravctl.ha.set_kind", kind)],
                 'Request HA_SET (%s) "fix0" %s' % (kind, HA_KEY))


CASES = [
    ("protocol 27 type 1, protocol 25 type 13", [
        frame([("dravctl.type", "SNOOPING_OR_EVENT_INFO"), ("dravctl.nlmsg_type", 1),
               ("dravctl.protocol", 27), ("dravctl.snooping.type", 1),
               ("dravctl.snooping.length", 4), ("dravctl.event_info", 55),
               ("dravctl.response_in", "+2"), ("dravctl.direction", 0)],
              'Request SNOOPING_OR_EVENT_INFO "fix0" type=1 length=4',
              absent=["dravctl.mode", "dravctl.status"]),
        ok_reply("SNOOPING_OR_EVENT_INFO", 1),
        frame([("dravctl.type", "SET_BRIDGE_MODE"), ("dravctl.nlmsg_type", 1),
               ("dravctl.mode", 1), ("dravctl.response_in", "+4")],
              'Request SET_BRIDGE_MODE "fix0" mode=1',
              shown=[("dravctl.nlmsg_type", "Type: SET_BRIDGE_MODE (1)")]),
        ok_reply("SET_BRIDGE_MODE", 3),
        frame([("dravctl.type", "UNKNOWN_TYPE_13"), ("dravctl.nlmsg_type", 13)],
              'Request UNKNOWN_TYPE_13 "fix0"', ["dravctl.type.unknown"],
              absent=["dravctl.table.kind"],
              shown=[("dravctl.nlmsg_type", "Type: 13, unknown on protocol 25")]),
        frame([("dravctl.response_to", "+5"), ("dravctl.status", 1)],
              'Reply UNKNOWN_TYPE_13 "fix0" {S[1]}',
              ["dravctl.type.unknown", "dravctl.status.failed"]),
    ]),
    ("replies with another port id", [
        frame([("dravctl.nlmsg_pid", 200), ("dravctl.response_in", "+3")],
              'Request HA_GET_TABLE "fix0" kind=HA room=1'),
        frame([("dravctl.nlmsg_pid", 100), ("dravctl.response_in", "+5")],
              'Request SET_BRIDGE_MODE "fix0" mode=0'),
        frame([("dravctl.nlmsg_pid", 0), ("dravctl.response_to", "+1"), ("dravctl.time", 0.5),
               ("dravctl.table.needed", 3)],
              'Reply HA_GET_TABLE "fix0" {S[4]} needed=3', ["dravctl.status.overflow"]),
        frame([("dravctl.bridge_name", "other"), ("dravctl.nlmsg_pid", 100)],
              'Reply SET_BRIDGE_MODE "other" {S[0]}',
              absent=["dravctl.response_to", "dravctl.time"]),
        ok_reply("SET_BRIDGE_MODE", 2, time_=0.75, extra=[("dravctl.nlmsg_pid", 0)]),
        frame([("dravctl.nlmsg_pid", 101), ("dravctl.response_in", "+8")], 'Request HA_FLUSH "fix0"'),
        frame([("dravctl.nlmsg_pid", 102), ("dravctl.response_in", "+9")], 'Request HA_FLUSH "fix0"'),
        ok_reply("HA_FLUSH", 6, time_=0.5, extra=[("dravctl.nlmsg_pid", 101)]),
        ok_reply("HA_FLUSH", 7, time_=0.75, extra=[("dravctl.nlmsg_pid", 102)]),
    ]),
    ("packet types 0, 4 and 3", [
        frame([("dravctl.pkttype", 0), ("dravctl.direction", 0), ("dravctl.response_in", "+2")],
              'Request ATTACH "fix0"'),
        ok_reply("ATTACH", 1, extra=[("dravctl.pkttype", 4), ("dravctl.direction", 1)]),
        frame([("dravctl.pkttype", 3), ("dravctl.direction", 2)], 'Frame ATTACH "fix0" {S[0]}',
              absent=["dravctl.response_to", "dravctl.response_in"]),
    ]),
    ("netlink control messages", [
        frame([("dravctl.type", "SET_TCPSP"), ("dravctl.response_in", "+2")],
              'Request SET_TCPSP "fix0" tcp_sp=5'),
        frame([("dravctl.type", "NLMSG_ERROR"), ("dravctl.nlmsg_type", 2), ("dravctl.error", -22),
               ("dravctl.error.length", 56), ("dravctl.error.type.number", 2),
               ("dravctl.error.pid", 400), ("dravctl.response_to", "+1"), ("dravctl.time", 0.25)],
              "Reply NLMSG_ERROR error=-22 for SET_TCPSP", ["dravctl.error.refused"],
              absent=["dravctl.bridge_name", "dravctl.status", "dravctl.tcp_sp"],
              shown=[("dravctl.nlmsg_type", "Type: NLMSG_ERROR (2), netlink's own"),
                     ("dravctl.error.type.number", "Type: SET_TCPSP (2)")]),
        frame([("dravctl.response_in", "+4")], 'Request SET_TCPSP "fix0" tcp_sp=5'),
        ok_reply("SET_TCPSP", 3, extra=[("dravctl.nlmsg_type", 2)]),
        frame([("dravctl.type", "HA_FLUSH"), ("dravctl.response_in", "+6")],
              'Request HA_FLUSH "fix0"'),
        frame([("dravctl.type", "NLMSG_ERROR"), ("dravctl.error", 0),
               ("dravctl.error.type.number", 517), ("dravctl.response_to", "+5")],
              'Reply NLMSG_ERROR "fix0" ack for HA_FLUSH', absent=["dravctl.status"]),
        frame([("dravctl.type", "NLMSG_DONE"), ("dravctl.nlmsg_type", 3),
               ("dravctl.protocol", 25)], "Reply NLMSG_DONE"),
        frame([("dravctl.type", "NLMSG_DONE"), ("dravctl.protocol", 27)], "Reply NLMSG_DONE",
              absent=["dravctl.snooping"]),
    ]),
    ("cut headers", [
        frame([("dravctl.nlmsg_len", 52), ("dravctl.nlmsg_type", 4), ("dravctl.type", "ATTACH"),
               ("dravctl.nlmsg_flags", 0), ("dravctl.nlmsg_seq", 0), ("dravctl.nlmsg_pid", 800),
               ("dravctl.truncated", "")],
              "Request ATTACH" + TRUNCATED, absent=["dravctl.bridge_name", "dravctl.payload_capacity"]),
        frame([("dravctl.nlmsg_len", 56), ("dravctl.nlmsg_type", 2), ("dravctl.truncated", "")],
              "Request SET_TCPSP" + TRUNCATED, absent=["dravctl.nlmsg_flags", "dravctl.nlmsg_pid"]),
        frame([("dravctl.bridge_name", "fix0"), ("dravctl.payload_capacity", 0),
               ("dravctl.reserved", 0), ("dravctl.truncated", "")],
              'Reply HA_FLUSH "fix0" status not captured' + TRUNCATED,
              absent=["dravctl.status", "dravctl.bytes_returned"]),
        frame([("dravctl.direction", 0), ("dravctl.truncated", "")],
              "Request of 52 bytes, none captured" + TRUNCATED,
              absent=["dravctl.nlmsg_len", "dravctl.byte_order"]),
    ]),
    ("cut entries", [
        frame([("dravctl.table.entries", 3), ("dravctl.value_a", 7),
               ("dravctl.addr_2", "02:a1:b2:c3:d4:e5"), ("dravctl.truncated", "")],
              'Request HA_ADD "fix0" kind=HA entries=3' + TRUNCATED,
              shown=[("dravctl.ha_entry", "HA entry 1: value_a 7, addr_2 02:a1:b2:c3:d4:e5"),
                     ("dravctl.ha_entry",
                      "HA entry 2 (cut by the capture: 40 of 100 bytes captured)")]),
        frame([("dravctl.table.kind", 5), ("dravctl.table.entries", 120),
               ("dravctl.payload_capacity", 120 * 2296), ("dravctl.truncated", "")],
              'Request SET_TABLE_KIND_5 "fix0" kind=5 entries=120' + TRUNCATED,
              shown=[("dravctl.table.entry", "Entry %d: 2296 bytes of kind 5" % i)
                     for i in range(1, 115)] +
              [("dravctl.table.entry", "Entry 115 (cut by the capture: 332 of 2296 bytes captured)")]),
    ]),
    ("partial entries", [
        frame([("dravctl.table.entries", 2), ("dravctl.value_a", 7), ("dravctl.value_a", 8)],
              'Request HA_ADD "fix0" kind=HA entries=2', ["dravctl.length.bad"],
              absent=["dravctl.truncated"],
              shown=[("dravctl.ha_entry", "HA entry 1: value_a 7, addr_2 02:a1:b2:c3:d4:e5"),
                     ("dravctl.ha_entry", "HA entry 2: value_a 8, addr_2 02:a1:b2:c3:d4:e6"),
                     ("dravctl.ha_entry", "HA entry 3 (partial: 50 of 100 bytes)")]),
        frame([("dravctl.status", 3)], 'Reply HA_ADD "fix0" {S[3]}', ["dravctl.status.failed"]),
        frame([], 'Request HA_GET_TABLE "fix0" kind=HA room=2'),
        frame([("dravctl.table.entries", 1), ("dravctl.bytes_returned", 150)],
              'Reply HA_GET_TABLE "fix0" {S[0]} entries=1', ["dravctl.length.bad"],
              shown=[("dravctl.ha_entry", "HA entry 1: value_a 7, addr_2 02:a1:b2:c3:d4:e5"),
                     ("dravctl.ha_entry", "HA entry 2 (partial: 50 of 100 bytes)")]),
    ]),
    ("short frames", [
        frame([("dravctl.response_in", "+3")], 'Request HA_FLUSH "fix0"'),
        frame([("dravctl.nlmsg_pid", 999)], "Reply HA_FLUSH, 20 bytes, shorter than the header",
              ["dravctl.reply.short", "dravctl.length.mismatch"],
              absent=["dravctl.response_to"]),
        frame([("dravctl.nlmsg_len", 52), ("dravctl.nlmsg_type", 517), ("dravctl.type", "HA_FLUSH"),
               ("dravctl.nlmsg_flags", 0), ("dravctl.nlmsg_seq", 0), ("dravctl.nlmsg_pid", 500),
               ("dravctl.response_to", "+1"), ("dravctl.time", 0.25)],
              "Reply HA_FLUSH, 20 bytes, shorter than the header",
              ["dravctl.reply.short", "dravctl.length.mismatch"],
              absent=["dravctl.bridge_name", "dravctl.status", "dravctl.payload"]),
        frame([("dravctl.type", "HA_FLUSH"), ("dravctl.nlmsg_pid", 500)],
              "Request HA_FLUSH, 20 bytes, shorter than the header",
              ["dravctl.request.short", "dravctl.length.mismatch"]),
        frame([("dravctl.nlmsg_len", 52), ("dravctl.nlmsg_type", 517),
               ("dravctl.payload", "hex:00000000")], 'Request HA_FLUSH "fix0"',
              ["dravctl.length.mismatch", "dravctl.length.bad"]),
    ]),
    ("HA set kinds", [ha_set("delete"), ha_set("set"), ha_set("set"), ha_set("set"),
                      ha_set("set"), ha_set("aggr")]),
    ("every status", every_status()),
]


def check_fixture(args, capture, manifest):
    packets = decode(args, capture)
    names = manifest["status_names"]
    expected_cases = [(name, order, len(frames)) for name, frames in CASES
                      for order in ("little", "big")]
    if [tuple(c) for c in manifest["cases"]] != expected_cases:
        fail("fixture cases %s, expected %s" % (manifest["cases"], expected_cases))
        return
    total = 2 + sum(count for _, _, count in expected_cases) + manifest["odd_frames"]
    if len(packets) != total:
        fail("fixture: %d frames, expected %d" % (len(packets), total))
        return
    # Wireshark's netlink dissector decodes the route frames as it does
    # without the plugin.
    plain = ElementTree.fromstring(tshark(args, capture, ["-c", "2", "-T", "pdml"]))
    for i, element in enumerate(plain.findall("packet")):
        if packets[i].others != Packet(element).others:
            fail("fixture frame %d: decoded otherwise with the plugin" % (i + 1))
        if packets[i].fields:
            fail("fixture frame %d: decoded as dravctl" % (i + 1))
    route = dict((name, show) for name, show, _ in packets[0].others)
    if route.get("netlink.hdr_seq") != "7" or route.get("netlink.hdr_pid") != "4242":
        fail("fixture route request: %s" % route)

    base = 2
    positions = {}
    for case, frames in CASES:
        for order in ("little", "big"):
            positions[(case, order)] = base
            for i, wanted in enumerate(frames):
                where = "fixture %s (%s-endian) frame %d" % (case, order, i + 1)
                packet = packets[base + i]
                fields = [(name, base + int(value[1:]) if isinstance(value, str)
                           and value.startswith("+") else value)
                          for name, value in wanted["fields"]]
                if "dravctl.byte_order" not in wanted["absent"]:
                    fields.append(("dravctl.byte_order", order + "-endian"))
                compare(where, fields, packet)
                check_absent(where, packet, wanted["absent"])
                check_experts(where, packet, wanted["experts"])
                info = wanted["info"].format(S=names)
                if packet.info != info:
                    fail("%s: Info %r, expected %r" % (where, packet.info, info))
                shown_names = {name for name, _ in wanted["shown"]}
                for name in shown_names:
                    expected = [text.format(S=names) for n, text in wanted["shown"] if n == name]
                    if packet.shownames(name) != expected:
                        fail("%s: %s shown as %s, expected %s" %
                             (where, name, packet.shownames(name), expected))
            base += len(frames)
    check_filters(args, capture, positions)
    check_colours(args, capture, packets)


def check_filters(args, capture, positions):
    """Names in filters are the names of their protocol."""
    def frames(expression):
        out = tshark(args, capture, plugin(args) + ["-Y", expression, "-T", "fields",
                                                    "-e", "frame.number"])
        return {int(n) for n in out.split()}

    def case_frames(case, numbers):
        return {positions[(case, order)] + n for order in ("little", "big") for n in numbers}

    first = "protocol 27 type 1, protocol 25 type 13"
    mode = frames("dravctl.type == SET_BRIDGE_MODE")
    if not case_frames(first, (3, 4)) <= mode or case_frames(first, (1, 2)) & mode:
        fail("dravctl.type == SET_BRIDGE_MODE matches %s" % sorted(mode))
    snooping = frames("dravctl.type == SNOOPING_OR_EVENT_INFO")
    if not case_frames(first, (1, 2)) <= snooping or case_frames(first, (3, 4)) & snooping:
        fail("dravctl.type == SNOOPING_OR_EVENT_INFO matches %s" % sorted(snooping))
    if frames("dravctl.type == SNOOPING_OR_EVENT_INFO && dravctl.protocol != 27"):
        fail("SNOOPING_OR_EVENT_INFO names frames of protocol 25")
    kind_5 = frames('dravctl.type == "SET_TABLE_KIND_5"')
    if case_frames(first, (5, 6)) & kind_5:
        fail("type 13 on protocol 25 matches SET_TABLE_KIND_5")
    if not case_frames(first, (1, 3)) <= frames("dravctl.nlmsg_type == 1"):
        fail("dravctl.nlmsg_type == 1 misses a frame of type 1")


def check_colours(args, capture, packets):
    """The colouring rules name failed replies and malformed frames."""
    home = args.tshark_env["HOME"]
    folder = os.path.join(home, ".config", "wireshark")
    os.makedirs(folder, exist_ok=True)
    with open(args.colorfilters, encoding="utf-8") as rules, \
            open(os.path.join(folder, "colorfilters"), "w", encoding="utf-8") as profile:
        profile.write(rules.read())
    try:
        rules = column(args, capture, plugin(args) + ["--color"], "frame.coloring_rule.name")
    finally:
        os.remove(os.path.join(folder, "colorfilters"))
    for number, (packet, rule) in enumerate(zip(packets, rules), 1):
        experts = set(packet.experts)
        if any(SEVERITY.get(name) == ERROR for name in experts):
            wanted = "DRAV malformed frame"
        elif experts & {"dravctl.status.failed", "dravctl.error.refused"}:
            wanted = "DRAV failed reply"
        elif experts & {"dravctl.status.overflow", "dravctl.status.not_found"}:
            wanted = "DRAV expected answer"
        else:
            wanted = ""
        if packet.fields and rule != wanted:
            fail("fixture frame %d: coloured %r, expected %r" % (number, rule, wanted))


# Fields named by the public header's members, whose names abbreviate length.
MEMBER_WORDS = {"dravctl.nlmsg_len", "dravctl.name_len"}


def check_fields(args):
    """Every field has a description; names are in one style, lower-case words
    joined by underscores, without abbreviations of length but where the
    field is a record member that has one."""
    out = subprocess.run([args.tshark, "-G", "fields"] + plugin(args), capture_output=True,
                         text=True, timeout=120, check=False, env=args.tshark_env).stdout
    seen = 0
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) < 5 or parts[0] != "F" or parts[4] != "dravctl" or parts[2] in SEVERITY:
            continue
        seen += 1
        abbrev, blurb = parts[2], parts[7] if len(parts) > 7 else ""
        if not blurb:
            fail("field %s has no description" % abbrev)
        if not re.fullmatch(r"dravctl(\.[a-z][a-z0-9]*(_[a-z0-9]+)*)+", abbrev) or \
                (re.search(r"(^|[._])len($|[._])", abbrev) and abbrev not in MEMBER_WORDS):
            fail("field name %s is not in the dissector's style" % abbrev)
    if seen == 0:
        fail("tshark -G fields lists no dravctl field")


def check_loaded_twice(args, work, capture):
    """Installed and given with -X: the second copy says which came first and
    the first one decodes."""
    home = os.path.join(work, "home-with-plugin")
    folder = os.path.join(home, ".local", "lib", "wireshark", "plugins")
    os.makedirs(folder)
    installed = os.path.join(folder, "dravctl.lua")
    with open(args.dissector, encoding="utf-8") as source, \
            open(installed, "w", encoding="utf-8") as copy:
        copy.write(source.read())
    run = subprocess.run([args.tshark, "-n", "-r", capture, "-c", "1"] + plugin(args),
                         capture_output=True, text=True, timeout=120, check=False,
                         env=dict(args.tshark_env, HOME=home))
    said = "dravctl.lua is loaded twice, from %s and from %s" % (installed, args.dissector)
    if said not in run.stderr or "DRAVCTL" not in run.stdout:
        fail("loaded twice: stdout %r, stderr %r" % (run.stdout, run.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--colorfilters", required=True)
    parser.add_argument("--byte-order", choices=("little", "big"), required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--tshark", default="tshark")
    parser.add_argument("--editcap", default="editcap")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)

    with tempfile.TemporaryDirectory(prefix="dravctl-capture-") as work:
        # tshark with a home of its own: no personal preferences or plugins
        # of whoever runs the test (an installed dravctl.lua among them).
        home = os.path.join(work, "home")
        os.mkdir(home)
        args.tshark_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        args.tshark_env.pop("WIRESHARK_CONFIG_DIR", None)
        check_fields(args)
        # A file that cannot be made: the stand-in says why and does not serve.
        missing = os.path.join(work, "no-such-folder", "cap.pcap")
        refused = subprocess.run(emulator + [args.standin, "--pcap", missing, "refused"],
                                 capture_output=True, text=True, timeout=30, check=False)
        if refused.returncode != 1 or missing + ": No such file or directory" not in \
                refused.stderr:
            fail("--pcap %s: exit %d, stderr %r" % (missing, refused.returncode,
                                                    refused.stderr))

        fixture = os.path.join(work, "fixture.pcap")
        made = subprocess.run(emulator + [args.fixture, fixture], capture_output=True,
                              text=True, timeout=120, check=False)
        if made.returncode != 0:
            fail("fixture_capture: exit %d: %s" % (made.returncode, made.stderr))
            return 1
        manifest = json.loads(made.stdout)

        capture = os.path.join(work, "standin.pcap")
        expectations = os.path.join(work, "expected.jsonl")
        name = "capture-%d" % os.getpid()
        standin = subprocess.Popen(emulator + [args.standin, "--pcap", capture, name],
                                   stderr=subprocess.PIPE, text=True)
        try:
            if not wait_until_serving(emulator + [args.standin, "--dump", name], standin,
                                      tries=200, timeout=10):
                fail("the stand-in does not serve: %s" % standin.stderr.read())
                return 1
            scenario = subprocess.run(emulator + [args.scenario, expectations],
                                      env=dict(os.environ, DRAVCTL_STANDIN=name,
                                               DRAVCTL_STANDIN_UNPRIVILEGED="1"),
                                      capture_output=True, text=True, timeout=120,
                                      check=False)
            if scenario.returncode != 0:
                fail("every_message: exit %d: %s" % (scenario.returncode, scenario.stderr))
            # Every frame is in the file while the stand-in still runs.
            running = len(column(args, capture, plugin(args), "frame.number"))
        finally:
            if not stop_standin(standin):
                fail("the stand-in does not stop on SIGINT")
        if standin.returncode != 0:
            fail("the stand-in exits %d after SIGINT" % standin.returncode)
        if failures:
            return 1

        with open(expectations, encoding="utf-8") as lines:
            records = [json.loads(line) for line in lines]
        packets = decode(args, capture)
        if running != len(packets):
            fail("%d frames in the file while the stand-in ran, %d after it stopped" %
                 (running, len(packets)))
        check_scenario(args, packets, records, manifest["status_names"])
        check_passes(args, capture)
        check_fixture(args, fixture, manifest)
        check_loaded_twice(args, work, capture)

    print("%d exchanges checked" % len(records) if not failures else
          "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
