#!/usr/bin/env python3
"""dravctl-standin --peer-pid on the workstation, as the machines use it
behind the relay: the process named is served; any other process that
sends to the stand-in's addresses gets no answer and changes nothing, and
--dump answers anyone. The option's value is a process id: anything else is
a usage error.

    peer_pid_test.py --dravctl PATH --standin PATH --redirect PATH --scripted PATH
                     [--emulator "CMD ARGS"]

Needs CAP_NET_ADMIN for the tool's exchanges (the test is skipped, exit 77,
without it).
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from harness import parser  # noqa: E402
from cli_test import SKIP, TIMEOUT, Tool, check, failures, refused  # noqa: E402

USAGE_CODE = 2


def state_of(tool, name):
    dumped = tool.dump(name)
    return dumped["bridges"] if dumped is not None else None


def until(predicate, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def refused_values(tool):
    # One past a pid_t, and past a 32-bit long, where strtol saturates.
    for value in ("0", "-1", "12x", "", "2147483648", "99999999999999999999"):
        command, env = tool.command(tool.standin, ["--peer-pid", value, "never-served"])
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        if done.returncode != USAGE_CODE or not done.stderr.startswith("usage: dravctl-standin"):
            failures.append(f"--peer-pid {value!r}: exit {done.returncode}, {done.stderr!r}")
    command, env = tool.command(tool.standin, ["--dump", "never-served", "--peer-pid", "1"])
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != USAGE_CODE:
        failures.append(f"--dump with --peer-pid: exit {done.returncode}, {done.stderr!r}")


def served_only_to_its_peer(tool, name):
    # The peer: one tool process that reads its requests from a pipe, so
    # that its process id is known before the stand-in starts.
    peer = tool.start(["-batch", "-"])
    command, env = tool.command(tool.standin, ["--peer-pid", str(peer.pid), name])
    standin = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
    try:
        if not until(lambda: state_of(tool, name) is not None):
            failures.append("the stand-in with --peer-pid did not come up (its --dump)")
            return
        peer.stdin.write("bridge attach brp\n")
        peer.stdin.flush()
        if not until(lambda: "brp" in (state_of(tool, name) or {})):
            failures.append(f"the peer's attach was not carried out: {state_of(tool, name)!r}")
        # Another process: no answer within the wait, and nothing changed.
        check("bridge attach from another process",
              tool.run(["bridge", "attach", "bro"]), refused("bridge attach", TIMEOUT, "bro"))
        check("bridge mode from another process",
              tool.run(["bridge", "mode", "brp", "1"]), refused("bridge mode", TIMEOUT, "brp"))
        # The peer is still served after the other's requests.
        peer.stdin.write("bridge set brp tcpsp -2147483648\n")
        peer.stdin.flush()
        if not until(lambda: (state_of(tool, name) or {}).get("brp", {}).get("tcp_sp")
                     == -2147483648):
            failures.append(f"the peer's second request: {state_of(tool, name)!r}")
        bridges = state_of(tool, name) or {}
        if set(bridges) != {"brp"} or bridges["brp"].get("mode") != 0:
            failures.append(f"another process changed the state: {bridges!r}")
        peer.stdin.close()
        out, err = peer.stdout.read(), peer.stderr.read()
        if peer.wait(timeout=60) != 0 or out or err:
            failures.append(f"the peer's batch: exit {peer.returncode}, {out!r}, {err!r}")
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        standin.terminate()
        standin.wait()


def main():
    args = parser("dravctl", "standin", "redirect", "scripted", first_preload=False).parse_args()
    if os.geteuid() != 0:
        print("skipped: the tool's exchanges need CAP_NET_ADMIN (run the tests as root)")
        return SKIP
    name = f"peer-pid-{os.getpid()}"
    tool = Tool(args, name)
    refused_values(tool)
    served_only_to_its_peer(tool, name)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
