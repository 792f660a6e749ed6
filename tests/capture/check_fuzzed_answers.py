#!/usr/bin/env python3
"""The every_message scenario against answers that no module of ours sends.

Records the scenario's exchanges with the stand-in (--pcap), then sets the
bytes_returned of every successful whole-table read's reply to a number at
an extreme of its width or just past the reader's room, and runs the
scenario against --replay of that capture. Each count is the module's word:
the scenario says which count it read and which entries it could, reads no
more entries than its buffer holds, and ends with 0; it never reads past
its buffer (under the sanitizers a read past it aborts).

The programs may run under an emulator (--emulator). The layouts are this
test's own: it checks the wire on purpose.
"""
import argparse
import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from decode_checks import fail, failures  # noqa: E402
from standin_ready import stop_standin, wait_until_serving  # noqa: E402

COOKED_SIZE = 16
HEADER_SIZE = 52
BYTES_RETURNED = 44
# What the replies claim, one per read in turn: the largest unsigned and
# signed values, the smallest negative one read as unsigned, one entry past
# the room (ROOM_PLUS_ONE, made per kind), the room exactly, and none.
ROOM_PLUS_ONE = "room + 1"
ROOM = "room"
CLAIMS = [0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, ROOM_PLUS_ONE, ROOM, 0, 0xFFFFFFFF]
# Per entry of a kind, the field that the scenario writes once.
ENTRY_FIELDS = ("dravctl.value_a", "dravctl.mac_addr", "dravctl.table.entry")


def records_of(path):
    """The pcap file's records: (header bytes, packet bytes), and its head."""
    with open(path, "rb") as capture:
        data = capture.read()
    order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    out, at = [], 24
    while at < len(data):
        captured = struct.unpack_from(order + "I", data, at + 8)[0]
        out.append((data[at:at + 16], bytearray(data[at + 16:at + 16 + captured])))
        at += 16 + captured
    return data[:24], out


def value(record, field):
    found = [v for k, v in record["request"] if k == field]
    return found[0] if found else None


def mutate(capture, fuzzed, lines, frame_order):
    """Writes `fuzzed`: the capture with each successful table read's reply
    claiming the next of CLAIMS. Returns, per claimed read's call index, the
    claim in bytes, the room in entries and the entry size."""
    head, packets = records_of(capture)
    claims, index = {}, 0
    for number, record in enumerate(lines):
        request_at = index
        index += 1 if record["reply"] == "none" else 2
        if not record["read"] or record["reply"] == "none" or record["reply"]["status"] != 0:
            continue
        room = value(record, "dravctl.table.room")
        size = value(record, "dravctl.payload_capacity") // room
        claim = CLAIMS[len(claims) % len(CLAIMS)]
        claim = {ROOM_PLUS_ONE: (room + 1) * size, ROOM: room * size}.get(claim, claim)
        reply = packets[request_at + 1][1]
        struct.pack_into(frame_order + "I", reply, COOKED_SIZE + BYTES_RETURNED, claim)
        claims[number] = (claim, room, size)
    with open(fuzzed, "wb") as out:
        out.write(head)
        for header, packet in packets:
            out.write(header + packet)
    return claims


def run_scenario(args, emulator, server, name, output):
    """Starts `server` (stand-in arguments) as NAME, runs the scenario
    against it and stops it: (the scenario's run, the server's stderr)."""
    standin = subprocess.Popen(emulator + [args.standin] + server + [name],
                               stderr=subprocess.PIPE, text=True)
    try:
        if not wait_until_serving(emulator + [args.standin, "--dump", name], standin,
                                  tries=200, timeout=10):
            fail("%s does not serve" % " ".join(server))
            return None, ""
        run = subprocess.run(emulator + [args.scenario, output],
                             env=dict(os.environ, DRAVCTL_STANDIN=name,
                                      DRAVCTL_STANDIN_UNPRIVILEGED="1"),
                             capture_output=True, text=True, timeout=120, check=False)
    finally:
        if not stop_standin(standin):
            fail("%s does not stop on SIGINT" % " ".join(server))
    return run, standin.stderr.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--byte-order", choices=("little", "big"), required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    frame_order = "<" if args.byte_order == "little" else ">"

    with tempfile.TemporaryDirectory(prefix="dravctl-fuzzed-") as work:
        capture = os.path.join(work, "scenario.pcap")
        first = os.path.join(work, "first.jsonl")
        run, _ = run_scenario(args, emulator, ["--pcap", capture], "fuzz-rec-%d" % os.getpid(),
                              first)
        if run is None or run.returncode != 0:
            fail("every_message against the stand-in: %s" % (run and run.stderr))
            return 1
        with open(first, encoding="utf-8") as lines:
            recorded = [json.loads(line) for line in lines]

        fuzzed = os.path.join(work, "fuzzed.pcap")
        claims = mutate(capture, fuzzed, recorded, frame_order)
        if len(claims) < len(CLAIMS):
            fail("%d successful table reads to fuzz, expected at least %d" %
                 (len(claims), len(CLAIMS)))
        second = os.path.join(work, "second.jsonl")
        run, served = run_scenario(args, emulator, ["--replay", fuzzed],
                                   "fuzz-rep-%d" % os.getpid(), second)
        if run is None:
            return 1
        if run.returncode != 0:
            fail("every_message against fuzzed answers: exit %d: %s" %
                 (run.returncode, run.stderr[-2000:]))
        try:
            with open(second, encoding="utf-8") as lines:
                replayed = [json.loads(line) for line in lines]
        except ValueError as error:
            fail("every_message against fuzzed answers wrote no JSON lines: %s" % error)
            return 1
        if len(replayed) != len(recorded):
            fail("%d records against the replay, %d against the stand-in (replay: %s)" %
                 (len(replayed), len(recorded), served))
            return 1
        for number, (claim, room, size) in sorted(claims.items()):
            record = replayed[number]
            name = value(record, "dravctl.type")
            fields = record["reply"]["fields"] if record["reply"] != "none" else []
            counted = [v for k, v in fields if k == "dravctl.table.entries"]
            entries = sum(1 for k, _ in fields if k in ENTRY_FIELDS)
            where = "%s, bytes_returned %d (room for %d)" % (name, claim, room)
            if record["reply"] == "none" or record["reply"]["status"] != 0:
                fail("%s: the call failed: %s" % (where, record["reply"]))
                continue
            if counted != [claim // size] or entries != min(claim // size, room):
                fail("%s: entries %s with %d listed, expected %d with %d listed" %
                     (where, counted, entries, claim // size, min(claim // size, room)))
            note = "every_message: %s: the module returned %d entries, the buffer holds %d\n" % (
                name, claim // size, room)
            if (note in run.stderr) != (claim // size > room):
                fail("%s: standard error %r" % (where, run.stderr))
    print("%d failures" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
