#!/usr/bin/env python3
"""Captures of the stand-in's traffic, read back with tshark and the dissector.

Starts `dravctl-standin --pcap`, runs the every_message scenario against it,
stops the stand-in with SIGINT and decodes the capture with host tshark and
wireshark/dravctl.lua: every frame must carry the fields that the scenario
says it sent and received, with the expert infos where they belong and
nowhere else. A fixture capture adds what the stand-in's traffic never holds:
NETLINK_ROUTE frames (still Wireshark's netlink dissector's, unchanged), frames
shorter than the header and a frame cut by the snapshot length.

The programs may run under an emulator (--emulator), tshark always on the
host. The scenario runs with DRAVCTL_STANDIN_UNPRIVILEGED=1, so that it
needs no CAP_NET_ADMIN.
"""
import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def pairs_hook(pairs):
    return pairs


def walk(node, out):
    """(field, value) for every leaf below `node`, in document order."""
    for key, value in node:
        if isinstance(value, list):
            walk(value, out)
        else:
            out.append((key, value))


def fields_of(packet, name):
    """The fields of every layer of protocol `name` in the packet."""
    layers = dict(dict(packet)["_source"])["layers"]
    out = []
    for key, value in layers:
        if key == name:
            walk(value, out)
    return out


def dissected(packet):
    """Every field of every layer but the frame's and the Lua marker."""
    layers = dict(dict(packet)["_source"])["layers"]
    out = []
    for key, value in layers:
        if key not in ("frame", "_ws.lua.fake"):
            walk(value, out)
    return out


def values(fields, name):
    return [value for key, value in fields if key == name]


# The packet types of the kernel's netlink tap, which an nlmon capture carries:
# a frame to the kernel, and one to user space.
PACKET_USER = 6
PACKET_KERNEL = 7

EXPERTS = {"dravctl.status.failed", "dravctl.length.bad", "dravctl.len.mismatch",
           "dravctl.reply.short", "dravctl.request.short", "dravctl.type.unknown",
           "dravctl.type.none", "dravctl.captured.cut"}


def experts(fields):
    return {key for key, _ in fields if key in EXPERTS}


def same(expected, actual):
    if isinstance(expected, int):
        try:
            return int(actual, 0) == expected
        except ValueError:
            return False
    if expected.startswith("hex:"):
        return actual.replace(":", "").lower() == expected[4:]
    return actual == expected


def compare(where, expected_pairs, fields):
    wanted = {}
    for name, value in expected_pairs:
        wanted.setdefault(name, []).append(value)
    for name, expected in wanted.items():
        actual = values(fields, name)
        if len(actual) != len(expected) or not all(
                same(e, a) for e, a in zip(expected, actual)):
            fail("%s: %s is %s, sent %s" % (where, name, actual, expected))


def tshark(args, capture, extra=()):
    """tshark's output; fails on any complaint of tshark or a dissector."""
    command = [args.tshark, "-n", "-r", capture] + list(extra)
    run = subprocess.run(command, capture_output=True, text=True, timeout=120, check=False,
                         env=args.tshark_env)
    noise = [line for line in run.stderr.splitlines()
             if line and not line.startswith("Running as user")]
    if run.returncode != 0 or noise:
        fail("%s: exit %d, stderr %s" % (" ".join(command), run.returncode, noise))
    for word in ("Lua Error", "Malformed", "Dissector bug", "Exception"):
        if word in run.stdout or word in run.stderr:
            fail("%s: %r in the output" % (" ".join(command), word))
    return run.stdout


def decode(args, capture):
    with_plugin = ["-X", "lua_script:" + args.dissector]
    tshark(args, capture, with_plugin + ["-V"])
    return json.loads(tshark(args, capture, with_plugin + ["-T", "json"]),
                      object_pairs_hook=pairs_hook)


def number(fields, name):
    found = values(fields, name)
    return int(found[0], 0) if found else None


def check_scenario(args, packets, records):
    index = 0
    for record in records:
        where = "%s (type %d)" % (record["call"], record["type"])
        if index >= len(packets):
            fail("%s: no request frame" % where)
            return
        request = fields_of(packets[index], "dravctl")
        request_number = index + 1
        index += 1
        compare(where + " request", record["request"], request)
        compare(where + " request", [("dravctl.protocol", record["protocol"]),
                                     ("dravctl.pkttype", PACKET_KERNEL),
                                     ("dravctl.byte_order", args.byte_order + "-endian")],
                request)
        if experts(request) != set(record["experts"]):
            fail("%s request: expert infos %s, expected %s" %
                 (where, sorted(experts(request)), record["experts"]))
        reply_expected = record["reply"]
        if reply_expected == "none":
            continue
        if index >= len(packets):
            fail("%s: no reply frame" % where)
            return
        reply = fields_of(packets[index], "dravctl")
        index += 1
        compare(where + " reply", [
            ("dravctl.direction", 1), ("dravctl.protocol", record["protocol"]),
            ("dravctl.pkttype", PACKET_USER),
            ("dravctl.type", record["type"]), ("dravctl.request_in", request_number),
            ("dravctl.byte_order", args.byte_order + "-endian")] +
            [pair for pair in record["request"]
             if pair[0] in ("dravctl.bridge", "dravctl.pid")], reply)
        status = number(reply, "dravctl.status")
        wanted = reply_expected["status"]
        if wanted == "failed" and status in (None, 0):
            fail("%s reply: status %s, the call failed" % (where, status))
        if wanted != "failed" and status != wanted:
            fail("%s reply: status %s, the call saw %s" % (where, status, wanted))
        compare(where + " reply", reply_expected["fields"], reply)
        # The notes on the request's type stand on its reply as well.
        wanted_experts = (experts(request) & {"dravctl.type.unknown", "dravctl.type.none"}) | (
            {"dravctl.status.failed"} if status else set())
        if experts(reply) != wanted_experts:
            fail("%s reply: expert infos %s, expected %s" %
                 (where, sorted(experts(reply)), sorted(wanted_experts)))
    if index != len(packets):
        fail("%d frames in the capture, %d expected" % (len(packets), index))


def check_fixture(args, capture):
    packets = decode(args, capture)
    # Without the plugin only the route frames are Wireshark's to decode.
    plain = json.loads(tshark(args, capture, ["-c", "2", "-T", "json"]),
                       object_pairs_hook=pairs_hook)
    # Seven frames to check, then the odd ones, which only need to decode
    # without a complaint.
    if len(packets) != 7 + 2 * 2 * (42 + 201):
        fail("fixture: %d frames" % len(packets))
        return
    # Wireshark's netlink dissector decodes the route frames as it does
    # without the plugin.
    for i in (0, 1):
        if dissected(packets[i]) != dissected(plain[i]):
            fail("fixture frame %d: decoded otherwise with the plugin" % (i + 1))
        if fields_of(packets[i], "dravctl"):
            fail("fixture frame %d: decoded as dravctl" % (i + 1))
    compare("fixture route request", [("netlink.family", 0), ("netlink-route.nltype", 18),
                                      ("netlink.hdr_seq", 7), ("netlink.hdr_pid", 4242)],
            dissected(packets[0]))
    compare("fixture route reply", [("netlink.hdr_type", 3), ("netlink.hdr_seq", 7)],
            dissected(packets[1]))

    expected = [
        ("fixture HA_FLUSH request", set(), [("dravctl.type", 517), ("dravctl.direction", 0)]),
        ("fixture short reply", {"dravctl.reply.short"}, [("dravctl.direction", 1)]),
        ("fixture short request", {"dravctl.request.short"}, [("dravctl.direction", 0)]),
        # 120 entries of 2296 bytes, of which the snapshot length keeps 114.
        ("fixture cut table write", {"dravctl.captured.cut"},
         [("dravctl.table.kind", 5), ("dravctl.table.entries", 120),
          ("dravctl.payload_capacity", 120 * 2296)]),
        ("fixture flush longer than its nlmsg_len", {"dravctl.len.mismatch", "dravctl.length.bad"},
         [("dravctl.len", 52), ("dravctl.type", 517), ("dravctl.payload", "hex:00000000")]),
    ]
    for offset, (where, wanted_experts, wanted) in enumerate(expected):
        fields = fields_of(packets[2 + offset], "dravctl")
        compare(where, wanted, fields)
        if experts(fields) != wanted_experts:
            fail("%s: expert infos %s, expected %s" %
                 (where, sorted(experts(fields)), sorted(wanted_experts)))
    cut = fields_of(packets[5], "dravctl")
    if len(values(cut, "dravctl.table.entry")) != 114:
        fail("fixture cut table write: %d entries decoded" %
             len(values(cut, "dravctl.table.entry")))


def wait_for(args, emulator, name, standin):
    for _ in range(200):
        if standin.poll() is not None:
            return False
        try:
            probe = subprocess.run(emulator + [args.standin, "--dump", name],
                                   capture_output=True, timeout=10, check=False)
        except subprocess.TimeoutExpired:
            return False
        if probe.returncode == 0:
            return True
        time.sleep(0.05)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--byte-order", choices=("little", "big"), required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--tshark", default="tshark")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)

    with tempfile.TemporaryDirectory(prefix="dravctl-capture-") as work:
        # tshark with a home of its own: no personal preferences or plugins
        # of whoever runs the test (an installed dravctl.lua among them).
        home = os.path.join(work, "home")
        os.mkdir(home)
        args.tshark_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        args.tshark_env.pop("WIRESHARK_CONFIG_DIR", None)
        # A file that cannot be made: the stand-in says why and does not serve.
        missing = os.path.join(work, "no-such-folder", "cap.pcap")
        refused = subprocess.run(emulator + [args.standin, "--pcap", missing, "refused"],
                                 capture_output=True, text=True, timeout=30, check=False)
        if refused.returncode != 1 or missing + ": No such file or directory" not in \
                refused.stderr:
            fail("--pcap %s: exit %d, stderr %r" % (missing, refused.returncode,
                                                    refused.stderr))

        capture = os.path.join(work, "standin.pcap")
        expectations = os.path.join(work, "expected.jsonl")
        name = "capture-%d" % os.getpid()
        standin = subprocess.Popen(emulator + [args.standin, "--pcap", capture, name],
                                   stderr=subprocess.PIPE, text=True)
        try:
            if not wait_for(args, emulator, name, standin):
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
            running = len(decode(args, capture))
        finally:
            standin.send_signal(signal.SIGINT)
            try:
                standin.wait(timeout=30)
            except subprocess.TimeoutExpired:
                standin.kill()
                standin.wait()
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
        check_scenario(args, packets, records)

        fixture = os.path.join(work, "fixture.pcap")
        made = subprocess.run(emulator + [args.fixture, fixture], capture_output=True,
                              text=True, timeout=120, check=False)
        if made.returncode != 0:
            fail("fixture_capture: exit %d: %s" % (made.returncode, made.stderr))
        else:
            check_fixture(args, fixture)

    print("%d exchanges checked" % len(records) if not failures else
          "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
