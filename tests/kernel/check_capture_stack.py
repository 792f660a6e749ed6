#!/usr/bin/env python3
"""The capture preload, stacked with the redirect (LD_PRELOAD="capture redirect").

Starts `dravctl-standin --pcap`, runs a program through the redirect alone,
then again with the capture preload ahead of it, and checks that

  - the program prints and exits the same with the capture as without;
  - the preload's capture is a whole pcap file with the stand-in's file
    header, and holds, packet for packet, the bytes of the stand-in's own
    capture of the second run (the times aside): each request as the
    program sent it, each reply as it received it, with the same cooked
    headers (protocol, "to kernel" and "to user");
  - without DRAVCTL_CAPTURE nothing is written;
  - a program killed while it waits for its reply (the stand-in stopped)
    leaves a whole file that holds the request it sent.

The programs may run under an emulator (--emulator), for the MIPS build.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

# The shared helpers of tests/support, leaving no compiled copy in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from capture_files import PCAP_HEADER, read_pcap_file  # noqa: E402
from harness import Programs, parser, report  # noqa: E402


def records(path):
    """(file header with its byte order, [(caplen, len, bytes)], whole) of a pcap file."""
    capture = read_pcap_file(path)
    if capture is None:
        return None, [], False
    return ((capture.order,) + capture.header,
            [(r.caplen, r.length, r.data) for r in capture.records], capture.whole)


def main():
    args = parser("standin", "redirect", "capture", "program").parse_args()
    programs = Programs(args)
    failures = []

    def env_run(extra):
        return programs.run(args.program, ["stackbr0", "1"], extra)

    def killed_while_waiting(extra, path):
        """Runs the program with the stand-in stopped and kills it once its
        first request is in the capture."""
        standin.send_signal(signal.SIGSTOP)
        try:
            program = programs.start(args.program, ["killbr0", "1"], extra,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and program.poll() is None and (
                    not os.path.exists(path) or os.path.getsize(path) <= PCAP_HEADER):
                time.sleep(0.01)
            program.kill()
            program.wait(timeout=60)
        finally:
            standin.send_signal(signal.SIGCONT)

    with tempfile.TemporaryDirectory(prefix="dravctl-stack-") as work:
        name = f"stack-{os.getpid()}"
        theirs = os.path.join(work, "standin.pcap")
        ours = os.path.join(work, "preload.pcap")
        unset = os.path.join(work, "unset.pcap")
        standin, _ = programs.serve(args.standin, ["--pcap", theirs], name,
                                    stdout=subprocess.DEVNULL)
        try:
            redirect = programs.preload(args.redirect)
            stack = programs.preload(args.capture, args.redirect)
            plain = env_run({"DRAVCTL_STANDIN": name, "LD_PRELOAD": redirect})
            stacked = env_run({"DRAVCTL_STANDIN": name, "DRAVCTL_CAPTURE": ours, "LD_PRELOAD": stack})
            quiet = env_run({"DRAVCTL_STANDIN": name, "LD_PRELOAD": stack})
            killed = os.path.join(work, "killed.pcap")
            killed_while_waiting({"DRAVCTL_STANDIN": name, "DRAVCTL_CAPTURE": killed,
                                  "LD_PRELOAD": stack}, killed)
            # The stand-in takes the request once it runs again.
            for _ in range(400):
                if len(records(theirs)[1]) >= 19:
                    break
                time.sleep(0.05)
        finally:
            standin.send_signal(signal.SIGINT)
            standin.wait(timeout=60)

        ran = lambda done: (done.returncode, done.stdout, done.stderr)
        if plain.returncode != 0 or "detached stackbr0" not in plain.stdout:
            failures.append(f"the program through the redirect: {ran(plain)}")
        for label, done in (("with the capture", stacked), ("with DRAVCTL_CAPTURE unset", quiet)):
            if ran(done) != ran(plain):
                failures.append(f"{label} the program ran otherwise: {ran(done)} against {ran(plain)}")
        if os.path.exists(unset) or len(os.listdir(work)) != 3:
            failures.append(f"files written without DRAVCTL_CAPTURE: {sorted(os.listdir(work))}")

        our_header, our_records, whole = records(ours)
        their_header, their_records, _ = records(theirs)
        # The stand-in saw three runs of three exchanges; the second is ours.
        if our_header != their_header or not whole:
            failures.append(f"file header {our_header}, the stand-in's {their_header}; whole: {whole}")
        # Three runs of three exchanges, then the attach of the killed run
        # and its reply to nobody.
        if len(their_records) not in (19, 20):
            failures.append(f"the stand-in captured {len(their_records)} packets, not 19 or 20")
        if our_records != their_records[6:12]:
            failures.append(f"the preload's {len(our_records)} packets are not the stand-in's "
                            f"of the same run: {our_records[:2]} against {their_records[6:8]}")

        killed_header, killed_records, killed_whole = records(killed)
        if killed_header != their_header or not killed_whole or \
                killed_records != their_records[18:19]:
            failures.append(f"killed while waiting: header {killed_header}, whole {killed_whole}, "
                            f"{len(killed_records)} records, not the stand-in's request")

    return report(failures, "capture preload stacked with the redirect")


if __name__ == "__main__":
    sys.exit(main())
