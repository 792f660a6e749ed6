#!/usr/bin/env python3
"""The capture preload against what a program does to its file and sockets.

Runs capture_cases (see capture_cases.c) with the capture and the redirect
preloaded against a stand-in, one case a run, and checks each capture file
record by record: the file header once, each packet's direction ("to
kernel" for a send, "to user" for a receive), protocol and frame, every
record whole; and that standard error says nothing unless a case expects
one warning there.

The programs may run under an emulator (--emulator), for the MIPS build.
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from capture_files import (COOKED_HEADER, PACKET_KERNEL as TO_KERNEL,  # noqa: E402
                           PACKET_USER as TO_USER, PCAP_HEADER, PCAP_RECORD_HEADER,
                           read_pcap_file)
from harness import Programs, parser, report  # noqa: E402

FRAME = 52
RECORD = PCAP_RECORD_HEADER + COOKED_HEADER + FRAME  # record header, cooked header, frame
ATTACH, UNKNOWN = 4, 65535


def read_capture(path):
    """(number of file headers seen, [(direction, protocol, length, type)], whole)."""
    capture = read_pcap_file(path)
    if capture is None or capture.nanos:  # the preload writes microseconds
        return 0, [], False
    packets, headers = [], 1 + capture.stray_headers
    for r in capture.records:
        if len(r.data) < COOKED_HEADER + 6 or r.caplen != r.length:
            return headers, packets, False
        direction, protocol = r.cooked()
        frame_len, frame_type = struct.unpack_from(capture.order + "IH", r.frame())
        packets.append((direction, protocol,
                        frame_len if frame_len == r.caplen - COOKED_HEADER else -1, frame_type))
    return headers, packets, capture.whole


def exchanges(*protocols):
    """The packets of one exchange a protocol: a request, then its reply."""
    out = []
    for protocol in protocols:
        kind = ATTACH if protocol == 25 else UNKNOWN
        out += [(TO_KERNEL, protocol, FRAME, kind), (TO_USER, protocol, FRAME, kind)]
    return out


def main():
    args = parser("standin", "redirect", "capture", "cases").parse_args()
    # The cases run in a directory of their own.
    for key in ("standin", "redirect", "capture", "cases"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    programs = Programs(args)
    emulator = programs.emulator
    failures = []

    with tempfile.TemporaryDirectory(prefix="dravctl-capture-") as work:
        name = f"cases-{os.getpid()}"
        standin, serving = programs.serve(args.standin, [], name, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        stack = programs.preload(args.capture, args.redirect)

        def run(case, capture, preloads=stack, extra_env=None):
            env = {"DRAVCTL_STANDIN": name, "DRAVCTL_CAPTURE": capture, "LD_PRELOAD": preloads}
            env.update(extra_env or {})
            return programs.run(args.cases, case, env, cwd=work)

        def expect(label, done, capture, packets, warning=None, exit_code=0):
            headers, got, whole = read_capture(os.path.join(work, capture))
            if done.returncode != exit_code:
                failures.append(f"{label}: exit {done.returncode}: {done.stdout}{done.stderr}")
            if headers != 1 or not whole or got != packets:
                failures.append(f"{label}: {headers} file headers, whole {whole}, packets\n"
                                f"  {got}\n  not {packets}")
            said = [line for line in done.stderr.splitlines() if line]
            if warning is None and said:
                failures.append(f"{label}: said {said}")
            if warning is not None and (len(said) != 1 or warning not in said[0]):
                failures.append(f"{label}: said {said}, not one line with {warning!r}")

        try:
            if not serving:
                print("FAIL: the stand-in did not start")
                return 1

            # Each call records its own direction; a peek records nothing.
            expect("every way to move a frame", run(["moves"], "moves.pcap"), "moves.pcap",
                   exchanges(25, 25, 25, 27))

            # A relative path is the directory's at the start.
            expect("a relative path", run(["one"], "one.pcap"), "one.pcap", exchanges(25))
            # A later run of its own starts the file afresh.
            expect("a second run", run(["one"], "one.pcap"), "one.pcap", exchanges(25))

            # The program's own file on the capture's old number keeps its own bytes.
            for how in ("closefrom", "close_range", "loop"):
                own = os.path.join(work, f"own-{how}.txt")
                done = run(["closed", how, own], f"closed-{how}.pcap")
                expect(f"closed by {how}", done, f"closed-{how}.pcap", exchanges(25))
                with open(own, "rb") as f:
                    kept = f.read()
                if kept != b"own\n":
                    failures.append(f"closed by {how}: the program's file holds {kept[:64]!r}")

            # Each closing call forgets what it closed, both ends of its range
            # included, and nothing beside it; close-on-exec closes nothing.
            expect("closing at the ends of a range", run(["edges"], "edges.pcap"), "edges.pcap",
                   exchanges(25, 25, 25, 25))

            # Under the limit: the header, the first request whole, and the
            # rest of the first exchange and the two next ones lost; the
            # first reply's record reached the file in part and is cut
            # off. With room again, both later exchanges are whole.
            limit = PCAP_HEADER + RECORD + RECORD // 2
            expect("a file that fills up", run(["full", str(limit)], "full.pcap"), "full.pcap",
                   exchanges(25)[:1] + exchanges(25, 25), warning="full.pcap: ")

            done = run(["high"], "high.pcap")
            if done.returncode == 77:
                print(f"not checked: a socket above 4096: {done.stdout.strip()}")
            else:
                expect("a socket above 4096", done, "high.pcap", exchanges(25))

            # A forked child and an exec'd program append under one header.
            expect("a forked and an exec'd child",
                   run(["tree", args.cases] + emulator, "tree.pcap"), "tree.pcap",
                   exchanges(25, 25, 25))

            # Children that run elsewhere still append to the file of the
            # start, and leave the file of that name in their directory alone.
            os.mkdir(os.path.join(work, "elsewhere"))
            theirs = os.path.join(work, "elsewhere", "wander.pcap")
            with open(theirs, "wb") as f:
                f.write(b"own\n")
            expect("children in another directory",
                   run(["wander", "elsewhere", args.cases] + emulator, "wander.pcap"),
                   "wander.pcap", exchanges(25, 25, 25))
            with open(theirs, "rb") as f:
                kept = f.read()
            if kept != b"own\n":
                failures.append(f"children in another directory: their file holds {kept[:64]!r}")

            # A child given a capture of its own starts it, as a run of its
            # own does (the second child starts it afresh); the tree's file
            # keeps the first exchange.
            done = run(["nested", "inner.pcap", args.cases] + emulator, "outer.pcap")
            expect("a capture of their own in the children", done, "outer.pcap", exchanges(25))
            expect("the children's own capture", done, "inner.pcap", exchanges(25))

            # A capture file removed during the run is not made again or
            # emptied by the processes after: each says that it records
            # nothing, and a file put at its path keeps its bytes.
            path = os.path.join(work, "removed.pcap")
            for label, own in (("a file in its place", "removed.pcap"),
                               ("nothing in its place", "other.txt")):
                for stale in ("removed.pcap", "other.txt"):
                    if os.path.exists(os.path.join(work, stale)):
                        os.unlink(os.path.join(work, stale))
                done = run(["removed", own, args.cases] + emulator, "removed.pcap")
                said = [line for line in done.stderr.splitlines() if line]
                if done.returncode != 0 or len(said) != 2 or not all(
                        "no longer the file" in line for line in said):
                    failures.append(f"removed, {label}: exit {done.returncode}, said {said}")
                left = open(path, "rb").read() if os.path.exists(path) else None
                if left != (b"own\n" if own == "removed.pcap" else None):
                    failures.append(f"removed, {label}: the capture's path holds "
                                    f"{None if left is None else left[:64]!r}")

            # Behind the redirect the capture sees no netlink socket: it says so.
            behind = programs.preload(args.redirect, args.capture)
            expect("loaded behind the redirect", run(["one"], "behind.pcap", preloads=behind),
                   "behind.pcap", [], warning="first in LD_PRELOAD")
        finally:
            standin.terminate()
            standin.wait(timeout=60)

    return report(failures, "capture preload cases")


if __name__ == "__main__":
    sys.exit(main())
