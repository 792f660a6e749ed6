#!/usr/bin/env python3
"""dravctl-standin --compare and --replay, driven as a user drives them.

    check_replay.py CASE --standin ... --scenario ... (see --help)

Each CASE is one ctest test:

  own_captures    the stand-in's capture of every message compares clean,
                  and the scenario run again against its replay learns what
                  it learnt from the stand-in
  golden_traffic  an example program passes against --strict replay of its
                  own capture; the same program changed by one field fails
                  it, with the field named; --fallback-model answers it
  divergence      a module that differs from the model in two answers gives
                  a capture in which --compare names exactly those two
  bad_files       files that are no capture it can read exit 2, naming the
                  file and what is wrong
  formats         pcap and pcapng of both byte orders, micro- and
                  nanosecond time stamps compare alike, and so do captures
                  of big- and little-endian clients on any host
  edges           two processes interleaved, a cut reply, another netlink
                  protocol, one request recorded twice with two answers, a
                  replay that runs out of answers, a request recorded
                  without an answer, a recorded delay beyond 2000 ms
  largest_table   a 65 536-entry HA table read compares and replays (the
                  times are printed, not checked)
  names           names of any bytes (not UTF-8, a line break, an escape
                  sequence) as valid JSON and quoted as the trace quotes them
  hostile_peers   a replay that any local user sends a table write it lacks,
                  frames of 1 TiB in files and a flood of requests: bounded
                  reports, and serving goes on
  large_capture   a capture of 10^6 packets: a request that it lacks costs no
                  scan of it, and a recorded program is answered in time
  byte_orders     a capture of the other byte order replays to this host's
                  program, answered in the program's own order

The stand-in and the programs may run under an emulator (--emulator).

fixtures/ holds the stand-in's captures of the every_message scenario made
by a little-endian build (x86_64) and by a big-endian one (MIPS under
qemu-mips), so that each host reads the other order's frames:

    dravctl-standin --pcap every_message_big_endian.pcap fix &
    DRAVCTL_STANDIN=fix every_message /dev/null
"""
import argparse
import array
import json
import os
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin_ready import wait_until_serving  # noqa: E402

LINKTYPE_NETLINK = 253
# The largest frame that the stand-in takes: the header and 65 536 entries of
# the largest table kind.
LARGEST_FRAME = 52 + 65536 * 2296
PACKET_KERNEL = 7  # a request, "to kernel"
PACKET_USER = 6    # a reply, "to user"

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def check(condition, text):
    if not condition:
        fail(text)
    return condition


# ---------------------------------------------------------------- captures

class Record:
    """One packet: its time in ns, its bytes as captured, its length."""

    def __init__(self, time_ns, data, length=None):
        self.time_ns = time_ns
        self.data = data
        self.length = len(data) if length is None else length

    def cooked(self):
        """(packet type, protocol) of the cooked header."""
        return struct.unpack_from(">H", self.data, 0)[0], struct.unpack_from(">H", self.data, 14)[0]

    def frame(self):
        return self.data[16:]


def read_pcap(path):
    """The records of a pcap file (either order, either time unit)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    magic = struct.unpack_from(order + "I", data)[0]
    nanos = magic == 0xA1B23C4D
    out, offset = [], 24
    while offset + 16 <= len(data):
        sec, frac, caplen, length = struct.unpack_from(order + "IIII", data, offset)
        out.append(Record(sec * 10**9 + (frac if nanos else frac * 1000),
                          data[offset + 16:offset + 16 + caplen], length))
        offset += 16 + caplen
    return out


def write_pcap(path, records, order="<", nanos=False, linktype=LINKTYPE_NETLINK):
    magic = 0xA1B23C4D if nanos else 0xA1B2C3D4
    out = [struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 262144, linktype)]
    for r in records:
        sec, ns = divmod(r.time_ns, 10**9)
        out.append(struct.pack(order + "IIII", sec, ns if nanos else ns // 1000, len(r.data),
                               r.length) + r.data)
    with open(path, "wb") as f:
        f.write(b"".join(out))


def write_pcapng(path, records, order="<", nanos=False):
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack(order + "II", kind, 12 + len(body)) + body + struct.pack(
            order + "I", 12 + len(body))

    shb = block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))
    options = b""
    if nanos:  # if_tsresol: 10^-9
        options = struct.pack(order + "HHB", 9, 1, 9) + b"\0\0\0" + struct.pack(order + "HH", 0, 0)
    idb = block(1, struct.pack(order + "HHI", LINKTYPE_NETLINK, 0, 262144) + options)
    out = [shb, idb]
    for r in records:
        stamp = r.time_ns if nanos else r.time_ns // 1000
        out.append(block(6, struct.pack(order + "IIIII", 0, stamp >> 32, stamp & 0xFFFFFFFF,
                                        len(r.data), r.length) + r.data))
    with open(path, "wb") as f:
        f.write(b"".join(out))


def frame_order(frame, length):
    """'<' or '>': the order in which nlmsg_len is the frame's length."""
    return "<" if struct.unpack_from("<I", frame)[0] == length else ">"


def frame_type(record):
    frame = record.frame()
    return struct.unpack_from(frame_order(frame, record.length - 16) + "H", frame, 4)[0]


# ----------------------------------------------------------------- running

class Setup:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.emulator = shlex.split(args.emulator)
        self.first = [args.first_preload] if args.first_preload else []
        self.count = 0

    def path(self, name):
        return os.path.join(self.work, name)

    def name(self):
        self.count += 1
        return f"rp{os.getpid()}-{self.count}"

    def command(self, program, arguments, env):
        """The command line and environment of a program of the build,
        behind the emulator, with `env` for it alone."""
        command = list(self.emulator)
        if self.emulator:
            for key, value in env.items():
                command += ["-E", f"{key}={value}"]
            return command + [program] + arguments, dict(os.environ)
        return command + [program] + arguments, dict(os.environ, **env)

    def client_env(self, name, preload=True):
        env = {"DRAVCTL_STANDIN": name, "DRAVCTL_STANDIN_UNPRIVILEGED": "1"}
        if preload:
            env["LD_PRELOAD"] = " ".join(self.first + [self.args.redirect])
        return env

    def run(self, program, arguments, name, preload=True, timeout=120):
        """Runs a client of the stand-in `name`: (exit code, stdout, stderr)."""
        command, env = self.command(program, arguments, self.client_env(name, preload))
        done = subprocess.run(command, env=env, capture_output=True, text=True, errors="surrogateescape",
                              check=False,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def standin(self, arguments, timeout=120):
        """Runs the stand-in to its end: (exit code, stdout, stderr)."""
        command, env = self.command(self.args.standin, arguments, {})
        done = subprocess.run(command, env=env, capture_output=True, text=True, errors="surrogateescape",
                              check=False,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def serve(self, arguments, name, program=None):
        """Starts a server (the stand-in, a replay, the divergent module)
        named `name` and waits until it serves."""
        command, env = self.command(program or self.args.standin, arguments + [name], {})
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, errors="surrogateescape")
        dump, dump_env = self.command(self.args.standin, ["--dump", name], {})
        # A stand-in that loads a full table first takes a while to serve
        # in a sanitized build under load.
        if not wait_until_serving(dump, process, env=dump_env, tries=3000):
            process.kill()
            out, err = process.communicate()
            raise RuntimeError(f"{command} did not serve: {err}")
        return process

    def stop(self, process):
        """Stops a server: (exit code, stdout, stderr)."""
        process.send_signal(signal.SIGINT)
        try:
            out, err = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            fail(f"a server did not stop within 120 s of SIGINT: {err[-300:]!r}")
        return process.returncode, out, err

    def record(self, runs, load=None):
        """A capture by the stand-in of the client runs [(program,
        arguments)]: (capture path, [(exit code, stdout, stderr)])."""
        name = self.name()
        path = self.path(name + ".pcap")
        served = self.serve((["--load", load] if load else []) + ["--pcap", path], name)
        try:
            results = [self.run(program, arguments, name, preload=preload)
                       for program, arguments, preload in runs]
        finally:
            self.stop(served)
        return path, results

    def compare(self, capture, extra=()):
        """--compare --json: (exit code, the parsed document or None, stderr)."""
        code, out, err = self.standin(["--compare", capture, "--json"] + list(extra))
        try:
            return code, json.loads(out), err
        except ValueError:
            return code, None, err

    def replay(self, capture, runs, options=()):
        """Runs the client runs against --replay of `capture`: (exit code
        of the replay, its stderr, [(exit code, stdout, stderr)])."""
        name = self.name()
        served = self.serve(["--replay", capture] + list(options), name)
        try:
            results = [self.run(program, arguments, name, preload=preload)
                       for program, arguments, preload in runs]
        finally:
            code, _, err = self.stop(served)
        return code, err, results

    # The programs of the build, as (program, arguments, needs the preload).
    def scenario(self, out):
        return (self.args.scenario, [out], False)

    def attach(self, bridge, mode):
        return (self.args.attach, [bridge, str(mode)], True)

    def tool(self, *arguments):
        return (self.args.tool, list(arguments), True)


def without_pid(path):
    """The scenario's record of its exchanges, the port ids left out."""
    lines = []
    with open(path) as f:
        for line in f:
            item = json.loads(line)
            for key in ("request",):
                item[key] = [pair for pair in item[key] if pair[0] != "dravctl.nlmsg_pid"]
            if isinstance(item.get("reply"), dict):
                item["reply"]["fields"] = [pair for pair in item["reply"]["fields"]
                                           if pair[0] != "dravctl.nlmsg_pid"]
            lines.append(item)
    return lines


def clean(setup, capture, what):
    code, document, err = setup.compare(capture)
    ok = check(code == 0 and document is not None and document["divergences"] == [],
               f"{what}: --compare exit {code}, {document and document['divergences'][:3]} {err}")
    return document if ok else None


# -------------------------------------------------------------------- cases

def own_captures(setup):
    first = setup.path("first.json")
    capture, [(code, _, err)] = setup.record([setup.scenario(first)])
    check(code == 0, f"scenario against the stand-in: exit {code}: {err}")
    document = clean(setup, capture, "the stand-in's own capture")
    if document:
        check(document["requests"] > 50 and document["unanswered"] == 0,
              f"own capture: {document['requests']} requests, {document['unanswered']} unanswered")
    # The text form: nothing but the counts.
    code, out, _ = setup.standin(["--compare", capture])
    check(code == 0 and len(out.splitlines()) == 1 and "0 diverge" in out,
          f"--compare text of a clean capture: exit {code}: {out}")

    again = setup.path("again.json")
    code, err, [(ran, _, ran_err)] = setup.replay(capture, [setup.scenario(again)], ["--strict"])
    check(ran == 0, f"scenario against its replay: exit {ran}: {ran_err}")
    check(code == 0 and " 0 left unused, 0 missing" in err,
          f"--strict replay of the scenario's own capture: exit {code}: {err}")
    if ran == 0:
        check(without_pid(first) == without_pid(again),
              "the scenario learnt from the replay what it learnt from the stand-in")

    # Recorded by a run whose sequence numbers were others (the library
    # numbers its requests once one has timed out, and the scenario has
    # one time out): each reply carries this run's, as the module echoes it.
    renumbered = setup.path("renumbered.pcap")
    records = []
    for r in read_pcap(capture):
        frame = r.frame()
        if len(frame) >= 52:
            order = frame_order(frame, r.length - 16)
            r = packed(r, 8, "I", (struct.unpack_from(order + "I", frame, 8)[0] + 1000) & 0xFFFFFFFF)
        records.append(r)
    write_pcap(renumbered, records)
    third = setup.path("third.json")
    code, err, [(ran, _, ran_err)] = setup.replay(renumbered, [setup.scenario(third)], ["--strict"])
    check(ran == 0 and code == 0 and without_pid(first) == without_pid(third),
          f"the scenario against a capture of other sequence numbers: {ran} {code} {err[-300:]}")


def golden_traffic(setup):
    capture, [(code, golden_out, _)] = setup.record([setup.attach("gbr0", 1)])
    check(code == 0, "attach_bridge against the stand-in")
    code, err, [(ran, out, _)] = setup.replay(capture, [setup.attach("gbr0", 1)], ["--strict"])
    check(ran == 0 and out == golden_out, f"attach_bridge against its replay: {ran}: {out}")
    check(code == 0, f"--strict replay, the same program: exit {code}: {err}")

    # One field changed: the mode.
    code, err, [(ran, out, ran_err)] = setup.replay(capture, [setup.attach("gbr0", 0)],
                                                    ["--strict"])
    check(code == 1, f"--strict replay, mode changed: exit {code}")
    check("SET_BRIDGE_MODE \"gbr0\"" in err and "nearest: packet 3 SET_BRIDGE_MODE" in err and
          "differs in mode (recorded 1, sent 0); answered DRAV_STATUS_FAILURE" in err,
          f"the changed field named: {err}")
    check("mode 0 on gbr0: failed" in ran_err, f"the program sees the failure: {ran_err}")
    # The model answers what the recording lacks, and knows the bridge that
    # the recorded attach made.
    code, err, [(ran, out, _)] = setup.replay(capture, [setup.attach("gbr0", 0)],
                                              ["--fallback-model"])
    check(ran == 0 and "mode of gbr0 set to 0" in out,
          f"--fallback-model answers the changed request: {ran}: {out}")
    check(code == 1 and "the model answers it" in err and " 1 missing" in err,
          f"--fallback-model still counts the missing request: exit {code}: {err}")
    # A program that stops early leaves recorded requests unused: only
    # --strict fails for them.
    for options, expected in (([], 0), (["--strict"], 1)):
        code, err, _ = setup.replay(capture, [], options)
        check(code == expected and "3 left unused" in err,
              f"replay {options} of which nothing was asked: exit {code}: {err}")


def divergence_case(setup):
    name = setup.name()
    capture = setup.path("divergent.pcap")
    command, env = setup.command(setup.args.divergent, [name, capture], {})
    module = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    dump, dump_env = setup.command(setup.args.standin, ["--dump", name], {})
    if not check(wait_until_serving(dump, module, env=dump_env), "the divergent module serves"):
        module.kill()
        return
    try:
        code, _, err = setup.run(setup.args.scenario, [setup.path("d.json")], name,
                                 preload=False)
    finally:
        module.send_signal(signal.SIGINT)
        module.communicate(timeout=120)
    check(code == 0, f"scenario against the divergent module: {err}")
    code, document, err = setup.compare(capture)
    if not check(code == 1 and document is not None, f"--compare exit {code}: {err}"):
        return
    found = sorted((d["message"], d["field"], d["recorded"], d["model"])
                   for d in document["divergences"])
    records = read_pcap(capture)
    check(len(found) == 2 and found[0][:3] == ("HA_GET_TABLE", "entry[0].value_e", str(
        int(found[0][3]) + 1)) and found[1] == ("HA_TOGGLE_LOCAL", "status",
                                                "DRAV_STATUS_NOT_FOUND", "DRAV_STATUS_SUCCESS"),
          f"exactly the planted divergences: {found}")
    for d in document["divergences"]:
        record = records[d["packet"] - 1]
        check(record.cooked()[0] == PACKET_USER and
              frame_type(record) == (515 if d["message"] == "HA_TOGGLE_LOCAL" else 512) and
              d["request_packet"] < d["packet"],
              f"packet {d['packet']} is the reply of the {d['message']} named")
    check(document["diverging_requests"] == 2 and
          document["as_recorded"] == document["requests"] - 2,
          f"the counts: {document['requests']} requests, {document['diverging_requests']} diverge")
    code, out, _ = setup.standin(["--compare", capture])
    lines = out.splitlines()
    check(code == 1 and len(lines) == 3 and
          any(line.startswith("packet ") and "HA_TOGGLE_LOCAL \"capbr0\" status: recorded "
              "DRAV_STATUS_NOT_FOUND, model DRAV_STATUS_SUCCESS" in line for line in lines) and
          "2 diverge in 2 fields" in lines[-1],
          f"--compare's text: {out}")


def bad_files(setup):
    good, _ = setup.record([setup.attach("bbr0", 1)])
    with open(good, "rb") as f:
        whole = f.read()
    cases = []

    def made(name, data):
        path = setup.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    cases.append((made("text.pcap", b"this is a text file, not a capture\n" * 4),
                  "unknown file format"))
    cases.append((made("cut.pcap", whole[:24 + 16 + 30]), "truncated"))
    cases.append((made("cut-header.pcap", whole[:24 + 8]), "truncated"))
    cases.append((made("empty.pcap", b""), "empty"))
    cases.append((setup.path("missing.pcap"), "No such file"))
    ether = setup.path("ether.pcap")
    write_pcap(ether, read_pcap(good), linktype=1)
    cases.append((ether, "link type 1 (EN10MB), not NETLINK (253)"))
    short = setup.path("short.pcap")
    write_pcap(short, [Record(0, b"\0\4\x03\x38")])
    cases.append((short, "packet 1: 4 bytes, shorter than the 16-byte cooked header"))
    records = read_pcap(good)
    # More captured than the packet had: named as such, whatever its size.
    for name, data in (("over.pcap", records[0].data), ("over-short.pcap", b"\0\4\x03\x38")):
        over = setup.path(name)
        write_pcap(over, [Record(0, data, len(data) - 1)])
        cases.append((over, f"packet 1: captured length {len(data)} exceeds its length "
                            f"{len(data) - 1}"))
    # A length that a 100-byte file claims is no memory to take: past the
    # largest frame (the header and 65 536 entries of 2 296 bytes), refused.
    claimed = setup.path("claimed.pcap")
    write_pcap(claimed, [Record(0, records[0].data, 16 + LARGEST_FRAME + 1)])
    cases.append((claimed, f"packet 1: its length {16 + LARGEST_FRAME + 1} claims a frame longer "
                           f"than the largest, {LARGEST_FRAME} bytes"))
    claimed_4g = setup.path("claimed-4g.pcap")
    write_pcap(claimed_4g, [Record(0, records[0].data, 4_200_000_000)])
    cases.append((claimed_4g, "packet 1: its length 4200000000 claims a frame longer"))
    commands = [(path, reason, [["--compare", path], ["--replay", path, setup.name()]])
                for path, reason in cases]
    # A state that does not load is as bad as the capture.
    state = made("state.json", b'{"bridges": {"br0": {"mode": 7}}}')
    commands.append((state, "mode", [["--compare", good, "--load", state],
                                      ["--replay", good, "--load", state, setup.name()]]))
    for path, reason, tries in commands:
        for command in tries:
            code, out, err = setup.standin(command, timeout=60)
            check(code == 2 and path in err and reason.lower() in err.lower() and
                  "usage" not in err and out == "",
                  f"{command[0]} {os.path.basename(path)}: exit {code}, {err.strip()!r}")
    # At the largest frame a cut request is read, and compared.
    at_limit = setup.path("at-limit.pcap")
    write_pcap(at_limit, [Record(0, records[0].data, 16 + LARGEST_FRAME)] + records[1:])
    code, document, err = setup.compare(at_limit)
    check(code == 1 and document is not None and document["cut"] == 1,
          f"a request cut from the largest frame: exit {code} {err.strip()!r}")


def formats(setup):
    capture, _ = setup.record([setup.attach("fbr0", 1), setup.tool("bridge", "attach", "fbr1"),
                               setup.tool("ha", "add", "fbr1", "addr-2", "02:a1:b2:c3:d4:e5", "dev", "lo")
                               ])
    code, reference, _ = setup.compare(capture)
    records = read_pcap(capture)
    check(code == 0 and reference is not None and reference["requests"] >= 5,
          f"the reference capture: {reference}")
    made = []
    for order in "<>":
        for nanos in (False, True):
            for writer, suffix in ((write_pcap, "pcap"), (write_pcapng, "pcapng")):
                path = setup.path(f"f{'le' if order == '<' else 'be'}{nanos:d}.{suffix}")
                writer(path, records, order, nanos)
                made.append(path)
    for path in made:
        code, document, err = setup.compare(path)
        if document is not None:
            document.pop("capture")
            reference.pop("capture", None)
        check(code == 0 and document == reference, f"{os.path.basename(path)}: {code} {err}")
    # Nanosecond stamps survive: a replay with --timing of a pcapng holds the
    # recorded response times (checked as a bound in edges).
    for fixture in sorted(os.listdir(setup.args.fixtures)):
        path = os.path.join(setup.args.fixtures, fixture)
        code, document, err = setup.compare(path)
        check(code == 0 and document is not None and document["requests"] > 50 and
              document["unanswered"] == 0,
              f"the fixture {fixture} (its clients' byte order) on this host: {code} {err}")
        # One status changed in the frame's own order is read, and named, as
        # such on this host.
        records = read_pcap(path)
        for i, r in enumerate(records):
            if r.cooked()[0] == PACKET_USER and frame_type(r) == 515:
                frame = bytearray(r.frame())
                struct.pack_into(frame_order(frame, r.length - 16) + "I", frame, 40, 6)
                records[i] = Record(r.time_ns, r.data[:16] + bytes(frame), r.length)
                break
        planted = setup.path("planted-" + fixture)
        write_pcap(planted, records)
        code, document, err = setup.compare(planted)
        found = document and [(d["message"], d["bridge"], d["field"], d["recorded"], d["model"])
                              for d in document["divergences"]]
        check(code == 1 and found == [("HA_TOGGLE_LOCAL", "capbr0", "status",
                                       "DRAV_STATUS_NOT_FOUND", "DRAV_STATUS_SUCCESS")],
              f"a status planted in {fixture}: {found} {err}")


def other_order(record):
    """`record` as a client of the other byte order sent or got it: the
    header's numbers and a one-word payload turned."""
    frame = record.frame()
    mine = frame_order(frame, record.length - 16)
    theirs = ">" if mine == "<" else "<"
    out = bytearray(frame)
    for at, fmt in ((0, "I"), (4, "H"), (6, "H"), (8, "I"), (12, "I"), (32, "I"), (36, "I"),
                    (40, "I"), (44, "I"), (48, "I")) + (((52, "I"),) if len(frame) == 56 else ()):
        struct.pack_into(theirs + fmt, out, at, struct.unpack_from(mine + fmt, frame, at)[0])
    return Record(record.time_ns, record.data[:16] + bytes(out), record.length)


def byte_orders(setup):
    # A capture of a client of the other byte order (a device's), replayed
    # to this host's build of the same program: matched by its fields, and
    # answered in the program's own order.
    capture, [(code, golden, _)] = setup.record([setup.attach("obr0", 1)])
    check(code == 0, "attach_bridge against the stand-in")
    theirs = setup.path("other-order.pcap")
    write_pcap(theirs, [other_order(r) for r in read_pcap(capture)])
    check(frame_order(read_pcap(theirs)[0].frame(), read_pcap(theirs)[0].length - 16) !=
          frame_order(read_pcap(capture)[0].frame(), read_pcap(capture)[0].length - 16),
          "the other order's capture is of the other order")
    code, err, [(ran, out, ran_err)] = setup.replay(theirs, [setup.attach("obr0", 1)],
                                                    ["--strict"])
    check(code == 0 and ran == 0 and out == golden and " 0 left unused, 0 missing" in err,
          f"the other order's capture, replayed: {code} {ran} {ran_err} {err}")
    # A status that the program reads and prints, answered in its order.
    detach = setup.tool("bridge", "detach", "obr9")
    capture, [golden_run] = setup.record([detach])
    check(golden_run[0] != 0 and "NOT_FOUND" in golden_run[2],
          f"detaching a bridge that is not there: {golden_run}")
    theirs_detach = setup.path("other-order-detach.pcap")
    write_pcap(theirs_detach, [other_order(r) for r in read_pcap(capture)])
    code, err, [replayed] = setup.replay(theirs_detach, [detach], ["--strict"])
    check(code == 0 and replayed == golden_run,
          f"the other order's status, as this host's program reads it: {replayed} {err}")

    # A request that truly differs names what differs, in either order.
    code, err, [(_, _, ran_err)] = setup.replay(theirs, [setup.attach("obr0", 0)])
    check(code == 1 and "mode 0 on obr0: failed" in ran_err and "SET_BRIDGE_MODE \"obr0\" on protocol 25 (56 bytes) is not "
          "in the recording; nearest: packet 3 SET_BRIDGE_MODE \"obr0\", which differs in mode "
          "(recorded 1, sent 0); answered DRAV_STATUS_FAILURE" in err,
          f"a mode the other order's capture lacks: {code} {err}")


def edges(setup):
    # Two processes, their exchanges interleaved packet by packet: each
    # reply goes to its own process's request.
    a, _ = setup.record([setup.attach("ebrA", 1)])
    b, _ = setup.record([setup.attach("ebrB", 0)])
    # Request A, request B, reply A, reply B, ...: each process's reply
    # comes after the other's request.
    mixed = []
    for x, y in zip(read_pcap(a), read_pcap(b)):
        mixed += [x, y]
    check([r.cooked()[0] for r in mixed[:4]] == [PACKET_KERNEL] * 2 + [PACKET_USER] * 2,
          "the two processes' exchanges cross")
    interleaved = setup.path("interleaved.pcap")
    write_pcap(interleaved, mixed)
    document = clean(setup, interleaved, "two processes interleaved")
    if document:
        check(document["requests"] == 6 and document["orphan_replies"] == 0,
              f"two processes: {document['requests']} requests")
    code, err, results = setup.replay(interleaved, [setup.attach("ebrB", 0),
                                                    setup.attach("ebrA", 1)], ["--strict"])
    check(code == 0 and all(r[0] == 0 for r in results),
          f"both programs against the replay of both: {code} {err}")

    # A module that does not echo the port id: its replies still find their
    # requests, by protocol, type and bridge, and differ in pid alone.
    zeroed = []
    for r in read_pcap(a):
        if r.cooked()[0] == PACKET_USER:
            frame = bytearray(r.frame())
            frame[12:16] = b"\0" * 4
            r = Record(r.time_ns, r.data[:16] + bytes(frame), r.length)
        zeroed.append(r)
    zeroed_path = setup.path("zeroed.pcap")
    write_pcap(zeroed_path, zeroed)
    code, document, _ = setup.compare(zeroed_path)
    check(code == 1 and document["unanswered"] == 0 and
          [(d["field"], d["recorded"]) for d in document["divergences"]] == [("nlmsg_pid", "0")] * 3,
          f"replies without the port id: {document}")

    # Two processes detach one bridge, their requests crossing, from a
    # module that echoes no port id: the earlier request gets the earlier
    # reply (the one that found the bridge).
    steps = [setup.tool("bridge", "attach", "ebr5")] + [setup.tool("bridge", "detach", "ebr5")] * 2
    both, ran = setup.record(steps)
    check([r[0] for r in ran][:2] == [0, 0] and ran[2][0] != 0, f"the second detach fails: {ran}")
    r = read_pcap(both)
    crossed = [r[0], r[1], r[2], r[4], r[3], r[5]]
    crossed = [packed(x, 12, "I", 0) if x.cooked()[0] == PACKET_USER else x for x in crossed]
    crossed_path = setup.path("crossed.pcap")
    write_pcap(crossed_path, crossed)
    code, document, _ = setup.compare(crossed_path)
    check(code == 1 and document["unanswered"] == 0 and
          [(d["field"], d["recorded"]) for d in document["divergences"]] == [("nlmsg_pid", "0")] * 3,
          f"crossed requests, replies without the port id: {document}")

    # A module whose success is the header alone: the model's echo of the
    # payload shows as the fields that the recorded reply lacks.
    records = read_pcap(a)
    mode_reply = records[3]
    frame = bytearray(mode_reply.frame()[:52])
    struct.pack_into(frame_order(frame, mode_reply.length - 16) + "I", frame, 0, 52)
    records[3] = Record(mode_reply.time_ns, mode_reply.data[:16] + bytes(frame))
    header_only = setup.path("header-only.pcap")
    write_pcap(header_only, records)
    code, document, _ = setup.compare(header_only)
    check(code == 1 and [(d["field"], d["recorded"], d["model"])
                         for d in document["divergences"]] ==
          [("datagram_length", "52", "56"), ("nlmsg_len", "52", "56"), ("mode", "none", "1")],
          f"a header-only reply: {document and document['divergences']}")

    # A reply cut by the snapshot length compares as far as it was kept.
    scenario_capture, _ = setup.record([setup.scenario(setup.path("e.json"))])
    records = read_pcap(scenario_capture)
    cut_at = None
    for i, r in enumerate(records):
        if r.cooked()[0] == PACKET_USER and frame_type(r) == 512 and len(r.data) > 16 + 52 + 100:
            cut_at = i
            break
    if check(cut_at is not None, "the scenario reads an HA table with entries"):
        original = records[cut_at]
        kept = original.data[:16 + 52 + 30]
        records[cut_at] = Record(original.time_ns, kept, original.length)
        # And a packet of another netlink protocol (route, 0) either way.
        other = b"\0\7\x03\x38" + b"\0" * 10 + b"\0\0" + struct.pack("<IHHII", 16, 18, 0, 0, 0)
        records.insert(1, Record(records[0].time_ns, other))
        cut_at += 1
        edited = setup.path("cut.pcap")
        write_pcap(edited, records)
        document = clean(setup, edited, "a cut reply and a packet of protocol 0")
        if document:
            check(document["cut"] == 1 and document["other_packets"] == 1,
                  f"cut {document['cut']}, other {document['other_packets']}")
        # What lies in a read's room beyond the entries that the reply
        # counts is no entry: left out of the comparison.
        room = bytearray(original.data)
        room[-1] ^= 0xFF
        records[cut_at] = Record(original.time_ns, bytes(room), original.length)
        write_pcap(edited, records)
        clean(setup, edited, "a read's room beyond bytes_returned")
        # The model's reply, changed where the cut one was kept, diverges.
        changed = bytearray(kept)
        changed[16 + 52 + 8] ^= 0xFF  # addr_2 of the first entry
        records[cut_at] = Record(original.time_ns, bytes(changed), original.length)
        write_pcap(edited, records)
        code, document, _ = setup.compare(edited)
        check(code == 1 and [d["field"] for d in document["divergences"]] == ["entry[0].addr_2"],
              f"a cut reply still compares what it kept: {document and document['divergences']}")
        # Whole entries' fields by their words, each shown as its row says:
        # a negative 2-byte value_d, the third slot's if_value, entry_flags
        # in hex of two digits.
        frame = bytearray(original.frame())
        o = frame_order(frame, original.length - 16)
        value_d = -2 if struct.unpack_from(o + "h", frame, 52 + 24)[0] != -2 else -3
        struct.pack_into(o + "h", frame, 52 + 24, value_d)
        struct.pack_into(o + "I", frame, 52 + 48, 0x80000001)
        flags = frame[52 + 88] = 0x04 if frame[52 + 88] != 0x04 else 0x05
        records[cut_at] = Record(original.time_ns, original.data[:16] + bytes(frame),
                                 original.length)
        write_pcap(edited, records)
        code, document, _ = setup.compare(edited)
        check(code == 1 and [(d["field"], d["recorded"]) for d in document["divergences"]] ==
              [("entry[0].value_d", str(value_d)), ("entry[0].if_slots[2].if_value", "2147483649"),
               ("entry[0].entry_flags", "0x%02x" % flags)],
              f"an entry's fields by their words: {document and document['divergences']}")

    # One request recorded twice with two answers: the first detach
    # succeeds, the second finds nothing; the replay answers them in turn,
    # and a third is beyond the recording.
    steps = [setup.tool("bridge", "attach", "ebr2"), setup.tool("bridge", "detach", "ebr2"),
             setup.tool("bridge", "detach", "ebr2")]
    twice, recorded = setup.record(steps)
    check([r[0] for r in recorded] != [0, 0, 0] and recorded[1][0] == 0,
          f"the second detach fails on the stand-in: {recorded}")
    clean(setup, twice, "a request recorded twice")
    code, err, replayed = setup.replay(twice, steps, ["--strict"])
    check(code == 0 and replayed == recorded, f"the replay answers each in turn: {replayed} {err}")
    code, err, replayed = setup.replay(twice, steps + [steps[1]], ["--strict"])
    check(code == 1 and replayed[3][0] != 0 and
          "DETACH \"ebr2\" on protocol 25 (52 bytes) was recorded 2 times, and every recorded "
          "answer is used; answered DRAV_STATUS_FAILURE" in err and " 1 missing" in err,
          f"a replay that runs out of answers: {code} {err}")

    # The --strict summary names the recorded requests left unused, and
    # counts one in the singular.
    code, err, _ = setup.replay(twice, [steps[0]], ["--strict"])
    numbers = [i + 1 for i, r in enumerate(read_pcap(twice))
               if r.cooked()[0] == PACKET_KERNEL and frame_type(r) != 4]
    check(code == 1 and len(numbers) == 2 and err.splitlines()[-1].endswith(
        f": 1 recorded request used, 2 left unused, 0 missing; unused: packets "
        f"{numbers[0]}, {numbers[1]}"),
          f"--strict names the unused: {code} {err!r}")
    code, err, _ = setup.replay(twice, steps[:2], ["--strict"])
    check(code == 1 and err.splitlines()[-1].endswith(
        f": 2 recorded requests used, 1 left unused, 0 missing; unused: packet {numbers[1]}"),
          f"--strict names the one unused: {code} {err!r}")

    # A request retried after a timeout, the late reply coming during the
    # retry: each reply is its own request's, by sequence number.
    records = read_pcap(a)
    request, reply = records[2], records[3]  # the mode, set twice as readily as once
    seq = struct.unpack_from(frame_order(request.frame(), request.length - 16) + "I",
                             request.frame(), 8)[0]
    retried = records[:2] + [request, packed(request, 8, "I", seq + 1), reply,
                             packed(reply, 8, "I", seq + 1)] + records[4:]
    retry_path = setup.path("retry.pcap")
    write_pcap(retry_path, retried)
    document = clean(setup, retry_path, "a late reply during the retry")
    if document:
        check(document["requests"] == 4 and document["unanswered"] == 0 and
              document["orphan_replies"] == 0,
              f"the retried request and its late reply: {document}")

    # A capture with no exchange compares nothing: said, and no success.
    for what, kept in (("only replies", [r for r in records if r.cooked()[0] == PACKET_USER]),
                       ("only short requests", [Record(0, records[0].data[:16 + 20])])):
        empty = setup.path("no-exchange.pcap")
        write_pcap(empty, kept)
        code, document, err = setup.compare(empty)
        check(code == 1 and document is not None and document["requests"] == 0 and
              "holds no exchange with the module: nothing to compare" in err,
              f"a capture of {what}: exit {code} {err!r}")
    # Requests shorter than the header are counted.
    shorts = [Record(0, records[0].data[:16 + 20]), Record(0, records[0].data[:16 + 51])]
    with_short = setup.path("with-short.pcap")
    write_pcap(with_short, records[:1] + shorts + records[1:])
    code, document, _ = setup.compare(with_short)
    code, out, _ = setup.standin(["--compare", with_short])
    check(document is not None and document.get("short_requests") == 2 and
          document["requests"] == 3
          and "3 requests: 3 answered as recorded, 0 diverge in 0 fields;" in out and
          " 2 requests shorter than the header, " in out,
          f"requests shorter than the header, counted: {document} {out!r}")

    # A request recorded without an answer gets none: the program times out.
    records = read_pcap(a)
    no_reply = setup.path("no-reply.pcap")
    write_pcap(no_reply, [records[0]] + records[2:])
    code, document, _ = setup.compare(no_reply)
    check(code == 1 and document["unanswered"] == 1 and
          [(d["field"], d["recorded"], d["model"]) for d in document["divergences"]] ==
          [("reply", "none", "DRAV_STATUS_SUCCESS")],
          f"a request recorded without a reply: {document}")
    started = time.monotonic()
    code, err, [(ran, _, ran_err)] = setup.replay(no_reply, [setup.attach("ebrA", 1)])
    check(ran == 1 and "attach ebrA: failed" in ran_err and time.monotonic() - started >= 2.0,
          f"no recorded reply: the program times out: {ran} {ran_err}")
    check(code == 0 and err.splitlines()[-1].endswith(
        ": 1 recorded request used, 2 left unused, 0 missing; 1 request left without a reply as "
        "recorded (the client timed out)"),
          f"the replay says that a client timed out, as recorded: {code} {err!r}")

    # A recorded answer that came after 2000 ms: with --timing the program
    # times out as it did; without, it is answered.
    late = [Record(r.time_ns + (2_500_000_000 if i == 1 else 0), r.data, r.length)
            for i, r in enumerate(records)]
    late_path = setup.path("late.pcapng")
    write_pcapng(late_path, late, nanos=True)
    started = time.monotonic()
    code, err, [(ran, _, ran_err)] = setup.replay(late_path, [setup.attach("ebrA", 1)],
                                                  ["--timing"])
    check(ran == 1 and "attach ebrA: failed" in ran_err and time.monotonic() - started >= 2.0,
          f"--timing, an answer after 2500 ms: the program times out: {ran} {ran_err}")
    code, err, [(ran, _, ran_err)] = setup.replay(late_path, [setup.attach("ebrA", 1)])
    check(ran == 0, f"without --timing the late answer comes at once: {ran} {ran_err}")


def edited(record, at, data):
    """`record` with the frame's bytes at `at` replaced by `data`."""
    frame = bytearray(record.frame())
    frame[at:at + len(data)] = data
    return Record(record.time_ns, record.data[:16] + bytes(frame), record.length)


def packed(record, at, fmt, *values):
    """`record` with numbers packed at `at` in the frame's own order."""
    frame = record.frame()
    return edited(record, at, struct.pack(frame_order(frame, record.length - 16) + fmt, *values))


def names(setup):
    # A name is bytes: not UTF-8, a line break, an escape sequence.
    name = b"n\xff\n\x1b[2J\xc3\xa9"
    capture, _ = setup.record([setup.attach("nbr0", 1)])
    records = [edited(r, 16, name + b"\0" * (16 - len(name))) for r in read_pcap(capture)]
    hostile = setup.path("names.pcap")
    write_pcap(hostile, records)
    # The model takes no such name: its answers diverge, each naming the bridge.
    code, document, err = setup.compare(hostile)
    check(code == 1 and document is not None and document["divergences"] and
          {d["bridge"] for d in document["divergences"]} == {"n\u00ff\n\x1b[2J\u00e9"},
          f"--compare --json of a name that is not UTF-8: exit {code}, {document} {err[-300:]}")
    code, out, _ = setup.standin(["--compare", hostile])
    lines = out.splitlines()
    check(code == 1 and document is not None and
          len(lines) == len(document["divergences"]) + 1 and "\x1b" not in out and
          all(line.startswith("packet ") and ' "n\\xff\\x0a\\x1b[2J\\xc3\\xa9" ' in line
              for line in lines[:-1]),
          f"--compare's text quotes the name as the trace does: {out!r}")
    # Every byte of a fuzzed copy makes valid JSON, never an abort.
    original = read_pcap(capture)
    for seed in range(8):
        fuzzed = []
        for i, r in enumerate(original):
            frame = bytearray(r.frame())
            for j in range(16, min(len(frame), 32)):
                frame[j] = (j * 37 + seed * 101 + i * 13) & 0xFF
            fuzzed.append(Record(r.time_ns, r.data[:16] + bytes(frame), r.length))
        path = setup.path(f"fuzzed{seed}.pcap")
        write_pcap(path, fuzzed)
        code, document, err = setup.compare(path)
        check(code in (0, 1) and document is not None,
              f"fuzzed names {seed}: exit {code}, {err[-300:]}")

    # A request that the recording lacks, its name said as the trace says it.
    attach_name = "m\x1b[2J\nx"
    code, err, [(ran, _, _)] = setup.replay(capture, [setup.attach(attach_name, 1)])
    report = [line for line in err.splitlines() if "is not in the recording" in line]
    check(code == 1 and ran != 0 and "\x1b" not in err and len(report) == 1 and
          'ATTACH "m\\x1b[2J\\x0ax" on protocol 25' in report[0] and
          'nearest: packet 1 ATTACH "nbr0", which differs in bridge_name (recorded "nbr0", sent '
          '"m\\x1b[2J\\x0ax")' in report[0],
          f"a missing request's name in the report: {code} {err!r}")


STATUS_FAILURE = 5


class RawPeer:
    """A program of any local user, as the stand-in sees it: frames sent
    straight to the module address, in a datagram or in a file."""

    def __init__(self, name, port):
        self.name = name
        self.port = port
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(f"\0dravctl-standin/{name}/port/{port}".encode())

    def close(self):
        self.sock.close()

    def send(self, protocol, frame, size=None):
        """Sends `frame`; with `size`, in a file of that size (sparse beyond
        the frame), as a frame too long for a datagram travels."""
        to = f"\0dravctl-standin/{self.name}/module/{protocol}".encode()
        if size is None:
            self.sock.sendto(frame, to)
            return
        fd = os.memfd_create("frame")
        try:
            os.write(fd, frame)
            os.ftruncate(fd, size)
            self.sock.sendmsg([b"dravctl-frame-in-file"],
                              [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))],
                              0, to)
        finally:
            os.close(fd)

    def reply(self, timeout=10):
        """The next reply's bytes, or None within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(1 << 16, socket.CMSG_SPACE(4))
        except socket.timeout:
            return None
        for level, kind, fds in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fd = array.array("i", fds[:4])[0]
                with os.fdopen(fd, "rb") as f:
                    return f.read()
        return data


def status_of(frame):
    return struct.unpack_from(frame_order(frame, len(frame)) + "I", frame, 40)[0]


def hostile_peers(setup):
    capture, _ = setup.record([setup.attach("hbr0", 1), setup.tool("bridge", "attach", "hbr1"),
                               setup.tool("ha", "add", "hbr1", "addr-2", "02:a1:b2:c3:d4:e5",
                                          "dev", "lo")])
    records = read_pcap(capture)
    add = next(r for r in records if r.cooked()[0] == PACKET_KERNEL and frame_type(r) == 513)
    frame = add.frame()
    order = frame_order(frame, len(frame))
    entry = frame[52:]
    # A 65 536-entry table write that the recording lacks.
    table = bytearray(frame[:52] + entry * 65536)
    struct.pack_into(order + "I", table, 0, len(table))
    name = setup.name()
    served = setup.serve(["--replay", capture], name)
    peer = RawPeer(name, 4000000 + os.getpid() % 100000)
    replies = []
    try:
        started = time.monotonic()
        peer.send(25, bytes(table), size=len(table))
        replies.append(peer.reply())
        big_took = time.monotonic() - started
        # Five sparse 1 TiB frames in files, and 150 small requests that the
        # recording lacks, each reply taken before the next request (a
        # socket's queue holds a few datagrams), then two requests shorter
        # than the header (the recording has none).
        # (A stand-in of 32 bits cannot map such a file and drops it.)
        tera_replies = []
        for _ in range(5):
            peer.send(25, frame[:52], size=1 << 40)
            tera_replies.append(peer.reply(timeout=3))
        # And one a byte longer than the stand-in takes.
        peer.send(25, frame[:52], size=LARGEST_FRAME + 1)
        tera_replies.append(peer.reply(timeout=10))
        for i in range(150):
            peer.send(25, bytes(edited(add, 16, b"x%03d\0" % i).frame()))
            replies.append(peer.reply())
        peer.send(25, b"\0" * 10)
        peer.send(25, b"\0" * 10)
        # Serving goes on: a recorded program is answered as recorded.
        code, out, err = setup.run(*setup.attach("hbr0", 1)[:2], name)
        check(code == 0 and "attached hbr0" in out, f"a recorded program after them: {code} {err}")
    finally:
        peer.close()
        code, _, err = setup.stop(served)
    check(all(r is not None and status_of(r) == STATUS_FAILURE for r in replies),
          f"each request that the recording lacks is answered FAILURE: "
          f"{[r and status_of(r) for r in replies][:5]}")
    print(f"an unrecorded 65 536-entry table write answered in {big_took:.2f} s")
    lines = err.splitlines()
    big = [line for line in lines if f"({len(table)} bytes)" in line]
    check(len(big) == 1 and
          f"nearest: packet {add_number(records, add)} HA_ADD \"hbr1\", which differs in nlmsg_len "
          f"(recorded {len(frame)}, sent {len(table)}), entry[1].value_a (recorded none" in big[0]
          # Eight named; in the first 4 096 bytes the length, 39 entries of 18
          # fields and 12 fields of the 40th, that the recorded one lacks.
          and ", entry[1].value_d (recorded none, sent 0) and 707 more fields; compared in the "
          "first 4096 bytes; answered DRAV_STATUS_FAILURE" in big[0] and len(big[0]) < 2000,
          f"the table write's report: the first differing fields and a count: {big[:1]!r}")
    # The reports are bounded: a hundred, then a note, then the summary.
    check(len(err) < 64 * 1024 and
          sum("dravctl-standin: replay: " in line for line in lines) == 101 and
          "100 reports given; what follows is counted in the summary, not described" in err,
          f"the reports of {len(lines)} lines, {len(err)} bytes: {lines[:3]} {lines[-3:]}")
    tera = [line for line in lines if f"a frame of {1 << 40} bytes" in line or
            f"a frame of {LARGEST_FRAME + 1} bytes" in line]
    answered = [r for r in tera_replies if r is not None]
    check(len(tera) == len(answered) and
          len(answered) in ((0, 1, 5, 6) if setup.emulator else (6,)) and
          all(status_of(r) == STATUS_FAILURE for r in answered) and all(f"longer than the {LARGEST_FRAME} that the stand-in takes, is "
                                 "not in the recording; answered DRAV_STATUS_FAILURE" in line
                                 for line in tera),
          f"the frames of 1 TiB: {tera[:1]}")
    check(code == 1 and lines[-1].endswith(
        f" 3 recorded requests used, 2 left unused, {153 + len(answered)} missing"),
          f"the summary: exit {code}, {lines[-1:]}")


def large_capture(setup):
    # 10^6 packets: one program's exchange, again and again (so that every
    # request of a kind is alike, the worst case for finding the nearest).
    program = setup.tool("bridge", "attach", "lcbr0")
    capture, [golden] = setup.record([program])
    check(golden[0] == 0, f"the tool against the stand-in: {golden}")
    records = read_pcap(capture)
    copies = 10**6 // len(records)
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, LINKTYPE_NETLINK)]
    for copy in range(copies):
        for r in records:
            frame = bytearray(r.frame())
            # Another process of the same program each time: its own port id.
            struct.pack_into(frame_order(frame, r.length - 16) + "I", frame, 12, 100000 + copy)
            data = r.data[:16] + bytes(frame)
            out.append(struct.pack("<IIII", copy, 0, len(data), len(data)) + data)
    large = setup.path("large.pcap")
    with open(large, "wb") as f:
        f.write(b"".join(out))
    name = setup.name()
    served = setup.serve(["--replay", large, "--strict"], name)
    try:
        # Requests that the recording lacks cost no scan of it: each is
        # answered FAILURE within the library's wait, not timed out.
        for i in range(5):
            code, _, err = setup.run(*setup.tool("bridge", "attach", f"other{i}")[:2], name)
            check(code != 0 and "FAILURE" in err and "time" not in err.lower(),
                  f"an unrecorded request against {copies * len(records)} packets: {code} {err}")
        # Another client's requests that the recording lacks, queued ahead
        # of a recorded program's: it is answered within its wait all the
        # same. (Nine: the stand-in's queue holds ten datagrams, and the
        # program's must find room.)
        peer = RawPeer(name, 4100000 + os.getpid() % 100000)
        try:
            for i in range(9):
                peer.send(25, bytes(edited(records[0], 16, b"q%03d\0" % i).frame()))
            ran = setup.run(*program[:2], name)
            check(ran == golden, f"a recorded program then: {ran}")
        finally:
            peer.close()
    finally:
        code, _, err = setup.stop(served)
    # The summary names the first twenty unused, and counts the rest.
    unused = copies - 1
    check(code == 1 and err.splitlines()[-1].endswith(
        f": 1 recorded request used, {unused} left unused, 14 missing; unused: packets " +
        ", ".join(str(3 + 2 * i) for i in range(20)) + f" and {unused - 20} more"),
          f"the large replay's summary: {code} {err[-400:]}")


def add_number(records, record):
    return records.index(record) + 1


def largest_table(setup):
    entries = []
    for i in range(65536):
        mac = "02:%02x:%02x:%02x:00:01" % (i >> 16, (i >> 8) & 255, i & 255)
        entries.append({"value_a": 1, "addr_1": "00:00:00:00:00:00", "addr_2": mac,
                        "addr_3": "00:00:00:00:00:00", "value_b": 0, "value_c": 0, "value_d": 0,
                        "if_slots": [{"if_index": 1, "if_value": 0}] +
                        [{"if_index": 0, "if_value": 0}] * 2,
                        "value_e": i, "entry_flags": 0})
    state = setup.path("full.json")
    with open(state, "w") as f:
        json.dump({"bridges": {"lbr0": {"mode": 1, "ha": entries}}}, f)
    reader = (setup.args.read_table, ["lbr0", "65536"], True)
    capture, [(code, out, err)] = setup.record([reader], load=state)
    check(code == 0 and out.startswith("lbr0: 65536 HA entries"), f"read_ha_table: {code} {err}")
    started = time.monotonic()
    code, document, err = setup.compare(capture, ["--load", state])
    compare_time = time.monotonic() - started
    check(code == 0 and document is not None and document["cut"] >= 1,
          f"--compare of the largest table: exit {code} {err}")
    started = time.monotonic()
    code, err, [(ran, replayed, _)] = setup.replay(capture, [reader], ["--strict"])
    replay_time = time.monotonic() - started
    # The capture keeps 262 144 bytes of each packet: the first entries of
    # the reply, and zeros for the rest.
    check(code == 0 and ran == 0 and replayed.splitlines()[:2000] == out.splitlines()[:2000],
          f"read_ha_table against the replay: {ran}, replay exit {code}: {err}")
    print(f"largest table: --compare {compare_time:.2f} s, --replay and the read "
          f"{replay_time:.2f} s")


CASES = {"own_captures": own_captures, "golden_traffic": golden_traffic,
         "divergence": divergence_case, "bad_files": bad_files, "formats": formats,
         "edges": edges, "largest_table": largest_table, "names": names,
         "hostile_peers": hostile_peers, "large_capture": large_capture,
         "byte_orders": byte_orders}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("standin", "redirect", "scenario", "attach", "read-table", "tool",
                   "divergent", "fixtures"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--first-preload", default="")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="dravctl-replay-") as work:
        CASES[args.case](Setup(args, work))
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
