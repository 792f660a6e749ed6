#!/usr/bin/env python3
"""The dissector (--dissector) on small hand-made captures, read by host tshark:

  - records: every integer field of every record the dissector decodes,
    each with a value of its own that tells the byte order, the signedness
    and the neighbouring fields apart, every frame once little-endian and
    once big-endian (the frame tells which);
  - links: a reply names its request and the time since it in one pass and
    in two, a request names its reply in two, from pcap files of either byte
    order with micro- or nanosecond times and from pcapng files (another
    interface's packets among them), to the nanosecond;
  - a FIFO whose writer has gone: tshark decodes it in one pass and ends;
  - packets shorter than the cooked header: malformed, not a Lua error.

The layouts are this test's own: it checks the wire on purpose.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from decode_checks import compare, fail, failures  # noqa: E402
from pdml_packet import Packet  # noqa: E402
from tshark_complaints import complaints  # noqa: E402


# ---------------------------------------------------------------------------
# Capture files.

LINKTYPE_ETHERNET = 1
LINKTYPE_NETLINK = 253
SNAPLEN = 262144
TO_USER, TO_KERNEL = 6, 7
P25, P27 = 25, 27


class Record:
    """One packet: its time in nanoseconds, its bytes as captured, its length
    on the wire and the interface (pcapng) that it came from."""

    def __init__(self, time_ns, data, length=None, interface=0):
        self.time_ns, self.data, self.interface = time_ns, data, interface
        self.length = len(data) if length is None else length


def cooked(pkttype, protocol):
    """The 16-byte pseudo-header of LINKTYPE_NETLINK, in network byte order."""
    return struct.pack(">HHHQH", pkttype, 824, 0, 0, protocol)


def write_pcap(path, records, nanoseconds, order):
    magic = 0xA1B23C4D if nanoseconds else 0xA1B2C3D4
    unit = 1 if nanoseconds else 1000
    with open(path, "wb") as out:
        out.write(struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, SNAPLEN, LINKTYPE_NETLINK))
        for r in records:
            seconds, rest = divmod(r.time_ns, 10**9)
            out.write(struct.pack(order + "IIII", seconds, rest // unit, len(r.data), r.length))
            out.write(r.data)


def write_pcapng(path, records, interfaces, order):
    """interfaces: (link type, digits of the time resolution) per interface."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        size = len(body) + 12
        return struct.pack(order + "II", kind, size) + body + struct.pack(order + "I", size)

    with open(path, "wb") as out:
        out.write(block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1)))
        for link, digits in interfaces:
            options = struct.pack(order + "HHB3x", 9, 1, digits) + struct.pack(order + "HH", 0, 0)
            out.write(block(1, struct.pack(order + "HHI", link, 0, SNAPLEN) + options))
        for r in records:
            stamp = r.time_ns // 10**(9 - interfaces[r.interface][1])
            out.write(block(6, struct.pack(order + "IIIII", r.interface, stamp >> 32,
                                           stamp & 0xFFFFFFFF, len(r.data), r.length) + r.data))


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
    out = [("dravctl.ha.value_a", value_a)]
    out += [("dravctl.ha.addr_%d" % (i + 1), "hex:" + a) for i, a in enumerate(addrs)]
    out += [("dravctl.ha.value_b", value_b), ("dravctl.ha.value_c", value_c),
            ("dravctl.ha.value_d", value_d)]
    for index, value in slots:
        out += [("dravctl.ha.if_index", index), ("dravctl.ha.if_value", value)]
    return out + [("dravctl.ha.value_e", value_e), ("dravctl.ha.flags.local", flags[0]),
                  ("dravctl.ha.flags.aggr", flags[1]), ("dravctl.ha.flags.reserved", flags[2])]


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
    return [("dravctl.hd.mac_addr", "hex:" + mac), ("dravctl.hd.id", "hex:" + id_),
            ("dravctl.hd.if_index_1", index_1), ("dravctl.hd.if_index_2", index_2),
            ("dravctl.hd.entry_value", value)]


def ha_args(entry):
    return entry[:7] + (entry[7],)


def ha_expected(entry):
    return ha_fields(*entry[:7], FLAG_BITS[entry[7]])


# A request header whose every word differs from the others and from its
# byte-swapped self; flags 0x0115: request, ack, dump interrupted and bit 8.
REQUEST_WORDS = dict(flags=0x0115, seq=0x89ABCDEF, pid=0xFEDCBA98, reserved=0x11223344,
                     status=0x0A0B0C0D, returned=0x01020304, required=0x05060708)
REQUEST_FIELDS = [("dravctl.flags", 0x0115), ("dravctl.flags.request", 1),
                  ("dravctl.flags.multi", 0), ("dravctl.flags.ack", 1),
                  ("dravctl.flags.echo", 0), ("dravctl.flags.dump_intr", 1),
                  ("dravctl.flags.dump_filtered", 0), ("dravctl.flags.other", 4),
                  ("dravctl.seq", 0x89ABCDEF), ("dravctl.pid", 0xFEDCBA98),
                  ("dravctl.bridge", "fix0"), ("dravctl.reserved", 0x11223344),
                  ("dravctl.status_word", 0x0A0B0C0D), ("dravctl.bytes_returned", 0x01020304),
                  ("dravctl.bytes_required", 0x05060708)]


def request(o, type_, payload, fields, **words):
    """A request to the module, with REQUEST_WORDS in its header."""
    data = header(o, type_, payload, **dict(REQUEST_WORDS, **words))
    expected = [("dravctl.length", len(data)), ("dravctl.type.number", type_),
                ("dravctl.payload_capacity", words.get("capacity", len(payload)))]
    return TO_KERNEL, P25, data, REQUEST_FIELDS + expected + fields


def reply(o, type_, payload, fields, status, returned, required, protocol=P25):
    data = header(o, type_, payload, flags=0x0002, seq=0x01000002, pid=0x80000003,
                  reserved=0x00000104, status=status, returned=returned, required=required)
    return TO_USER, protocol, data, fields + [
        ("dravctl.length", len(data)), ("dravctl.type.number", type_),
        ("dravctl.flags", 2), ("dravctl.seq", 0x01000002), ("dravctl.pid", 0x80000003),
        ("dravctl.reserved", 0x104), ("dravctl.status", status),
        ("dravctl.bytes_returned", returned), ("dravctl.bytes_required", required)]


def word(o, type_, field, value):
    return request(o, type_, struct.pack(o + ("i" if value < 0 else "I"), value),
                   [(field, value)])


def record_frames(o):
    """(packet type, protocol, frame, expected fields) for every record."""
    if_values = (0x81020304, -1000, -2000, 0x80000003, -3, -4, -5, -6, 0x80000007)
    if_names = ("index", "group_1", "group_2", "broadcast", "type", "compat", "class", "path",
                "needha")
    error = struct.pack(o + "IHHIIi", 36, 2, 0x0100, 0x01020304, 0xFEDCBA98, -95)
    error += struct.pack(o + "IHHII", 0x81000034, 2, 0x0105, 0x89000001, 0x80000123)
    return [
        word(o, 1, "dravctl.mode", 0x80000001),
        word(o, 2, "dravctl.tcpsp", -0x12345678),
        word(o, 6, "dravctl.followre", -2),
        word(o, 7, "dravctl.flood_limit", 0x01020304),
        word(o, 516, "dravctl.ha.aging", -0x00FFFFFB),
        word(o, 1025, "dravctl.fdb.hold_time", 0x7F000001),
        word(o, 1536, "dravctl.path_switch_advanced", -8),
        word(o, 1539, "dravctl.path_switch_advanced", -0x01000007),
        request(o, 8, struct.pack(o + "16s16si", b"alpha", b"beta", -0x0BADF00D),
                [("dravctl.couple.name_1", "alpha"), ("dravctl.couple.name_2", "beta"),
                 ("dravctl.couple.value", -0x0BADF00D)]),
        request(o, 257, struct.pack(o + "IiiIiiiiI", *if_values),
                [("dravctl.if." + name, value) for name, value in zip(if_names, if_values)]),
        request(o, 514, ha_entry(o, *ha_args(HA_SET)), ha_expected(HA_SET)),
        request(o, 770, hd_entry(o, *HD_SET), hd_fields(*HD_SET)),
        request(o, 1026, struct.pack(o + "i", -9), [("dravctl.fdb.port", -9)]),
        request(o, 1026, struct.pack(o + "I16s", 11, b"eth-name-11"),
                [("dravctl.fdb.name_length", 11), ("dravctl.fdb.name", "eth-name-11")]),
        # Room for 3 entries, and a capacity that says otherwise.
        request(o, 512, bytes(300), [("dravctl.table.room", 3)], capacity=0x0102),
        reply(o, 512, b"".join(ha_entry(o, *ha_args(e)) for e in HA_READ) + bytes(100),
              [("dravctl.table.entries", 2)] + sum((ha_expected(e) for e in HA_READ), []),
              0, 200, 0x12C),
        reply(o, 512, b"", [("dravctl.table.needed", 5)], 4, 0, 500),
        reply(o, 768, b"".join(hd_entry(o, *e) for e in HD_READ),
              [("dravctl.table.entries", 2)] + sum((hd_fields(*e) for e in HD_READ), []),
              0, 48, 0x01000030),
        reply(o, 2, b"", [], 3, 0x0A000001, 0x0B000002),
        (TO_USER, P25, error, [
            ("dravctl.length", 36), ("dravctl.type.number", 2), ("dravctl.flags", 0x0100),
            ("dravctl.seq", 0x01020304), ("dravctl.pid", 0xFEDCBA98), ("dravctl.error", -95),
            ("dravctl.error.length", 0x81000034), ("dravctl.error.type.number", 2),
            ("dravctl.error.flags", 0x0105), ("dravctl.error.seq", 0x89000001),
            ("dravctl.error.pid", 0x80000123)]),
        (TO_KERNEL, P27, header(o, 0x4321, struct.pack(o + "i", -0x0A0B0C0D)), [
            ("dravctl.type.number", 0x4321), ("dravctl.snooping.type", 0x4321),
            ("dravctl.snooping.length", 4), ("dravctl.event_info", -0x0A0B0C0D)]),
        # The data's length is payload_capacity where the frame only pads it
        # to a multiple of 4, the frame's where it does not.
        (TO_KERNEL, P27, header(o, 0x4322, b"abcde\0\0\0", capacity=5), [
            ("dravctl.snooping.length", 5), ("dravctl.snooping", "hex:6162636465"),
            ("dravctl.padding", "hex:000000")]),
        (TO_KERNEL, P27, header(o, 0x4323, bytes(8), capacity=4), [
            ("dravctl.snooping.length", 8), ("dravctl.snooping", "hex:" + "00" * 8)]),
    ]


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


def check_records(tshark, work):
    capture = os.path.join(work, "records.pcap")
    cases = [(order, frame) for order in ("little", "big")
             for frame in record_frames("<" if order == "little" else ">")]
    write_pcap(capture, [Record(i * 10**9, cooked(pkttype, protocol) + data)
                         for i, (_, (pkttype, protocol, data, _)) in enumerate(cases)],
               nanoseconds=False, order="<")
    packets = tshark.packets(capture)
    if len(packets) != len(cases):
        fail("records: %d packets, expected %d" % (len(packets), len(cases)))
        return
    for number, (packet, (order, (_, _, _, expected))) in enumerate(zip(packets, cases), 1):
        compare("records frame %d (%s-endian)" % (number, order),
                expected + [("dravctl.byte_order", order + "-endian")], packet)
        if packet.experts.keys() & {"dravctl.length.bad", "dravctl.length.mismatch"}:
            fail("records frame %d: %s" % (number, sorted(packet.experts)))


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
        ("pcap, microseconds", "<", lambda p, r: write_pcap(p, r, False, "<"), 6, []),
        ("pcap, nanoseconds", "<", lambda p, r: write_pcap(p, r, True, "<"), 9, []),
        ("big-endian pcap, nanoseconds", ">", lambda p, r: write_pcap(p, r, True, ">"), 9, []),
        ("pcapng, nanoseconds, behind an Ethernet interface", "<",
         lambda p, r: write_pcapng(p, r, [(LINKTYPE_ETHERNET, 6), (LINKTYPE_NETLINK, 9)], "<"),
         9, [ethernet]),
        ("big-endian pcapng, microseconds", ">",
         lambda p, r: write_pcapng(p, r, [(LINKTYPE_NETLINK, 6)], ">"), 6, []),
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


def check_pending_bound(tshark, work):
    """Of more unanswered requests than the dissector keeps, it forgets the
    oldest: a reply still names the latest request of its process."""
    capture = os.path.join(work, "pending.pcap")
    count = 66
    records = [Record(T0 + i * 10**6, cooked(TO_KERNEL, P25) + header("<", 517, b"", pid=500))
               for i in range(count)]
    records.append(Record(T0 + 10**9, cooked(TO_USER, P25) + header("<", 517, b"", pid=500)))
    write_pcap(capture, records, False, "<")
    packets = tshark.packets(capture)
    links = [(number, packet.values("dravctl.response_in"), packet.values("dravctl.response_to"))
             for number, packet in enumerate(packets, 1)
             if packet.values("dravctl.response_in") or packet.values("dravctl.response_to")]
    if links != [(count, [str(count + 1)], []), (count + 1, [], [str(count)])]:
        fail("%d requests and a reply: links %s" % (count, links))


def check_fifo(tshark, work):
    """A FIFO is read once, in one pass: the replies name their requests as
    from the file, and tshark ends when the writer has closed it."""
    capture = os.path.join(work, "fifo-source.pcap")
    write_pcap(capture, exchange_records("<"), True, "<")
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
    records = [Record(0, bytes(range(size))) for size in range(16)]
    records.append(Record(0, cooked(TO_KERNEL, P25)[:10], length=68))
    # The whole cooked header and nothing behind it: a request too short.
    records.append(Record(0, cooked(TO_KERNEL, P25)))
    write_pcap(capture, records, False, "<")
    packets = tshark.packets(capture, passes=1)
    if len(packets) != len(records):
        fail("short packets: %d packets, expected %d" % (len(packets), len(records)))
        return
    for size, packet in enumerate(packets[:16]):
        where = "a packet of %d bytes" % size
        expert = ("dravctl.cooked.short",)
        if tuple(packet.experts) != expert or \
                (packet.experts[expert[0]], packet.expert_groups[expert[0]]) != \
                ({MALFORMED_ERROR[0]}, {MALFORMED_ERROR[1]}):
            fail("%s: expert infos %s %s" % (where, packet.experts, packet.expert_groups))
        info = "Packet of %d bytes, shorter than the cooked header" % size
        if packet.info != info:
            fail("%s: Info %r, expected %r" % (where, packet.info, info))
    cut, bare = packets[16], packets[17]
    if cut.experts or not cut.values("dravctl.truncated") or cut.info != \
            "Packet of 68 bytes, cooked header not captured [Packet size limited during capture]":
        fail("a cut cooked header: %s %s %r" % (cut.experts, cut.fields, cut.info))
    if set(bare.experts) != {"dravctl.request.short"} or \
            bare.info != "Request of 0 bytes, none captured":
        fail("a bare cooked header: %s %r" % (sorted(bare.experts), bare.info))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--tshark", default="tshark")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="dravctl-dissector-") as work:
        # No personal preferences or plugins of whoever runs the test.
        home = os.path.join(work, "home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.pop("WIRESHARK_CONFIG_DIR", None)
        tshark = Tshark(args, env)
        check_records(tshark, work)
        check_links(tshark, work)
        check_pending_bound(tshark, work)
        check_fifo(tshark, work)
        check_short(tshark, work)
    print("%d failures" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
