#!/usr/bin/env python3
"""Writes a large capture for timing the dissector (not a test: nothing
here is checked). Usage: make_capture.py PACKETS OUTPUT.pcap

Many processes, each one exchange at a time, across the module's common
requests and a few bridges, as a busy device's nlmon capture shows them;
one request in fifty goes unanswered (a client that timed out) and one
reply in a hundred answers nothing captured, so that both the pending
requests and the lookups of the pairing are exercised.
"""
import random
import struct
import sys

HEADER = struct.Struct("<IHHII16sIIIII")
TO_USER, TO_KERNEL = 4, 0
TYPES = [(2, 4), (517, 0), (1, 4), (512, 0), (773, 0), (257, 36), (514, 100)]


def frame(pkttype, type_, pid, bridge, payload_size, seq):
    payload = bytes(payload_size)
    body = HEADER.pack(52 + payload_size, type_, 0, seq, pid, bridge, payload_size, 0, 0, 0, 0)
    cooked = struct.pack(">HHHQH", pkttype, 824, 0, 0, 25)
    return cooked + body + payload


def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(1)
    bridges = [b"br%d" % i for i in range(4)]
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 253))
        written = 0
        usec = 0
        while written < count:
            pid = 1000 + rng.randrange(200)
            type_, size = rng.choice(TYPES)
            bridge = rng.choice(bridges)
            packets = []
            if rng.random() >= 0.01:
                packets.append(frame(TO_KERNEL, type_, pid, bridge, size, written))
            if rng.random() >= 0.02:
                packets.append(frame(TO_USER, type_, pid, bridge, 0, written))
            for data in packets[:count - written]:
                usec += 37
                out.write(struct.pack("<IIII", usec // 10**6, usec % 10**6, len(data), len(data)))
                out.write(data)
                written += 1


if __name__ == "__main__":
    main()
