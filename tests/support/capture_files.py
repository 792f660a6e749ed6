"""Capture files as the tests read and write them: pcap of either byte order
and time unit, pcapng, and the 16-byte cooked header of LINKTYPE_NETLINK
in front of each frame.

The layouts are written out here on purpose, apart from libpcap: the tests
hold the stand-in's, the capture preload's and the dissector's files to
them.
"""
import struct

LINKTYPE_ETHERNET = 1
LINKTYPE_NETLINK = 253
SNAPLEN = 262144
PCAP_MICROSECONDS = 0xA1B2C3D4
PCAP_NANOSECONDS = 0xA1B23C4D
PCAP_HEADER = 24
PCAP_RECORD_HEADER = 16

# The packet types of the kernel's netlink tap: a frame to user space (a
# reply) and one to the kernel (a request).
PACKET_USER = 6
PACKET_KERNEL = 7
ARPHRD_NETLINK = 824
COOKED_HEADER = 16


def cooked(pkttype, protocol):
    """The cooked header of LINKTYPE_NETLINK, in network byte order: the
    packet type, the device type, an empty address and the protocol."""
    return struct.pack(">HHHQH", pkttype, ARPHRD_NETLINK, 0, 0, protocol)


def cooked_fields(data):
    """(packet type, protocol) of the cooked header at the start of `data`."""
    return struct.unpack_from(">H", data, 0)[0], struct.unpack_from(">H", data, 14)[0]


class Record:
    """One packet: its time in nanoseconds, its bytes as captured, its length
    on the wire, the interface (pcapng) that it came from and, as read from
    a file, the captured length that its record header claims."""

    def __init__(self, time_ns, data, length=None, interface=0, caplen=None):
        self.time_ns, self.data, self.interface = time_ns, data, interface
        self.length = len(data) if length is None else length
        self.caplen = len(data) if caplen is None else caplen

    def cooked(self):
        """(packet type, protocol) of its cooked header."""
        return cooked_fields(self.data)

    def frame(self):
        """The bytes after the cooked header."""
        return self.data[COOKED_HEADER:]


class Pcap:
    """A pcap file as read: `order` ("<" or ">"), `header` (magic, major,
    minor, time zone, sigfigs, snaplen, link type), `nanos`, the records,
    `whole` (the last record ends where the file does) and `stray_headers`
    (record headers that begin with the file's magic: a second file header
    written where a record belongs)."""

    def __init__(self, order, header, records, whole, stray_headers):
        self.order, self.header, self.records = order, header, records
        self.whole, self.stray_headers = whole, stray_headers
        self.nanos = header[0] == PCAP_NANOSECONDS

    @property
    def linktype(self):
        return self.header[6]


def read_pcap_file(path):
    """The pcap file at `path` (either byte order, either time unit), or None
    when it is shorter than a file header or begins with no pcap magic."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < PCAP_HEADER:
        return None
    for order in ("<", ">"):
        header = struct.unpack_from(order + "IHHiIII", data)
        if header[0] in (PCAP_MICROSECONDS, PCAP_NANOSECONDS):
            break
    else:
        return None
    nanos = header[0] == PCAP_NANOSECONDS
    records, offset, stray = [], PCAP_HEADER, 0
    while offset + PCAP_RECORD_HEADER <= len(data):
        if data[offset:offset + 4] == data[:4]:
            stray += 1
        sec, frac, caplen, length = struct.unpack_from(order + "IIII", data, offset)
        start = offset + PCAP_RECORD_HEADER
        records.append(Record(sec * 10**9 + (frac if nanos else frac * 1000),
                              data[start:start + caplen], length, caplen=caplen))
        offset = start + caplen
    return Pcap(order, header, records, offset == len(data), stray)


def read_pcap(path):
    """The records of the pcap file at `path`; a file that is none has none."""
    capture = read_pcap_file(path)
    return capture.records if capture is not None else []


def write_pcap(path, records, order="<", nanos=False, linktype=LINKTYPE_NETLINK):
    """Writes `records` (any iterable of Record) as a pcap file in `order`,
    with micro- or nanosecond times."""
    unit = 1 if nanos else 1000
    out = [struct.pack(order + "IHHiIII", PCAP_NANOSECONDS if nanos else PCAP_MICROSECONDS,
                       2, 4, 0, 0, SNAPLEN, linktype)]
    for r in records:
        seconds, rest = divmod(r.time_ns, 10**9)
        out.append(struct.pack(order + "IIII", seconds, rest // unit, len(r.data), r.length))
        out.append(r.data)
    with open(path, "wb") as f:
        f.write(b"".join(out))


def pcapng_block(order, kind, body):
    """One pcapng block: its type, its total length before and after the body
    padded to 4 bytes."""
    body += b"\0" * (-len(body) % 4)
    size = len(body) + 12
    return struct.pack(order + "II", kind, size) + body + struct.pack(order + "I", size)


def write_pcapng(path, records, order="<", nanos=False, interfaces=None):
    """Writes `records` as a pcapng file in `order`: a section header, one
    interface description per (link type, digits of the time resolution)
    of `interfaces` (digits None: no if_tsresol option, the default
    microseconds), and an enhanced packet block per record on its record's
    interface. Without `interfaces`, one netlink interface of nanosecond
    times when `nanos`, of the default microseconds otherwise."""
    if interfaces is None:
        interfaces = [(LINKTYPE_NETLINK, 9 if nanos else None)]
    out = [pcapng_block(order, 0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))]
    for link, digits in interfaces:
        options = b""
        if digits is not None:  # if_tsresol, then opt_endofopt
            options = struct.pack(order + "HHB3x", 9, 1, digits) + struct.pack(order + "HH", 0, 0)
        out.append(pcapng_block(order, 1, struct.pack(order + "HHI", link, 0, SNAPLEN) + options))
    for r in records:
        digits = interfaces[r.interface][1]
        stamp = r.time_ns // 10**(9 - (6 if digits is None else digits))
        out.append(pcapng_block(order, 6, struct.pack(order + "IIIII", r.interface, stamp >> 32,
                                                      stamp & 0xFFFFFFFF, len(r.data), r.length)
                                + r.data))
    with open(path, "wb") as f:
        f.write(b"".join(out))
