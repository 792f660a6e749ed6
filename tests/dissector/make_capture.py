#!/usr/bin/env python3
"""Writes a large capture for timing the dissector (not a test: nothing
here is checked). Usage: make_capture.py PACKETS OUTPUT.pcap

Many processes, each one exchange at a time, across the module's common
requests and a few bridges, as a busy device's nlmon capture shows them;
one request in fifty goes unanswered (a client that timed out) and one
reply in a hundred answers nothing captured, so that both the pending
requests and the lookups of the pairing are exercised.
"""
import os
import random
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from capture_files import Record, cooked, write_pcap  # noqa: E402

HEADER = struct.Struct("<IHHII16sIIIII")
TO_USER, TO_KERNEL = 4, 0
TYPES = [(2, 4), (517, 0), (1, 4), (512, 0), (773, 0), (257, 36), (514, 100)]


def frame(pkttype, type_, pid, bridge, payload_size, seq):
    payload = bytes(payload_size)
    body = HEADER.pack(52 + payload_size, type_, 0, seq, pid, bridge, payload_size, 0, 0, 0, 0)
    return cooked(pkttype, 25) + body + payload


def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(1)
    bridges = [b"br%d" % i for i in range(4)]

    def packets():
        written = 0
        usec = 0
        while written < count:
            pid = 1000 + rng.randrange(200)
            type_, size = rng.choice(TYPES)
            bridge = rng.choice(bridges)
            exchange = []
            if rng.random() >= 0.01:
                exchange.append(frame(TO_KERNEL, type_, pid, bridge, size, written))
            if rng.random() >= 0.02:
                exchange.append(frame(TO_USER, type_, pid, bridge, 0, written))
            for data in exchange[:count - written]:
                usec += 37
                yield Record(usec * 1000, data)
                written += 1

    write_pcap(path, packets())


if __name__ == "__main__":
    main()
