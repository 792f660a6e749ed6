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
import argparse
import os
import shlex
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from standin_ready import wait_until_serving  # noqa: E402

TO_KERNEL, TO_USER = 7, 6  # PACKET_KERNEL, PACKET_USER
FRAME = 52
RECORD = 16 + 16 + FRAME  # record header, cooked header, frame
ATTACH, UNKNOWN = 4, 65535


def read_capture(path):
    """(number of file headers seen, [(direction, protocol, length, type)], whole)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return 0, [], False
    order = "<" if struct.unpack_from("<I", data)[0] == 0xA1B2C3D4 else ">"
    if struct.unpack_from(order + "I", data)[0] != 0xA1B2C3D4:
        return 0, [], False
    packets, offset, headers = [], 24, 1
    while offset + 16 <= len(data):
        if data[offset:offset + 4] == data[:4]:
            headers += 1  # a second file header where a record belongs
        _, _, caplen, length = struct.unpack_from(order + "IIII", data, offset)
        packet = data[offset + 16:offset + 16 + caplen]
        if len(packet) < 16 + 6 or caplen != length:
            return headers, packets, False
        direction, _, _ = struct.unpack_from(">HHH", packet)
        protocol = struct.unpack_from(">H", packet, 14)[0]
        frame_len, frame_type = struct.unpack_from(order + "IH", packet, 16)
        packets.append((direction, protocol, frame_len if frame_len == caplen - 16 else -1,
                        frame_type))
        offset += 16 + caplen
    return headers, packets, offset == len(data)


def exchanges(*protocols):
    """The packets of one exchange a protocol: a request, then its reply."""
    out = []
    for protocol in protocols:
        kind = ATTACH if protocol == 25 else UNKNOWN
        out += [(TO_KERNEL, protocol, FRAME, kind), (TO_USER, protocol, FRAME, kind)]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--redirect", required=True)
    parser.add_argument("--capture", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--first-preload", default="",
                        help="a library that must come first in LD_PRELOAD (a sanitizer's runtime)")
    args = parser.parse_args()
    # The cases run in a directory of their own.
    for key in ("standin", "redirect", "capture", "cases"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    first = [args.first_preload] if args.first_preload else []
    emulator = shlex.split(args.emulator)
    failures = []

    with tempfile.TemporaryDirectory(prefix="dravctl-capture-") as work:
        name = f"cases-{os.getpid()}"
        standin = subprocess.Popen(emulator + [args.standin, name], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        stack = " ".join(first + [args.capture, args.redirect])

        def run(case, capture, preloads=stack, extra_env=None):
            env = {"DRAVCTL_STANDIN": name, "DRAVCTL_CAPTURE": capture, "LD_PRELOAD": preloads}
            env.update(extra_env or {})
            command = list(emulator)
            if emulator:
                for key, value in env.items():
                    command += ["-E", f"{key}={value}"]
                run_env = dict(os.environ)
            else:
                run_env = dict(os.environ, **env)
            return subprocess.run(command + [args.cases] + case, env=run_env, cwd=work,
                                  capture_output=True, text=True, check=False, timeout=120)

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
            if not wait_until_serving(emulator + [args.standin, "--dump", name], standin):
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
            limit = 24 + RECORD + RECORD // 2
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
            behind = " ".join(first + [args.redirect, args.capture])
            expect("loaded behind the redirect", run(["one"], "behind.pcap", preloads=behind),
                   "behind.pcap", [], warning="first in LD_PRELOAD")
        finally:
            standin.terminate()
            standin.wait(timeout=60)

    for failure in failures:
        print("FAIL: " + failure)
    print(f"capture preload cases: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
