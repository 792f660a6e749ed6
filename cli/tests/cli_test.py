#!/usr/bin/env python3
"""Drives dravctl as a user does, against the model of the module.

    cli_test.py --dravctl PATH --standin PATH --redirect PATH [--emulator "CMD ARGS"]

Every case is a command line with the standard output, standard error and
exit code it must give. The cases run in order against one model, in a
network namespace of their own with a veth pair, so that the
interface names in the output are known. Needs root for the namespace;
without it the test is skipped (exit 77).
"""
import argparse
import json
import os
import re
import resource
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The shared helpers of tests/support, leaving no compiled copy in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from standin_ready import wait_until_serving  # noqa: E402

SKIP = 77
NAMESPACE_MARK = "DRAVCTL_CLI_TEST_IN_NAMESPACE"

M1, M2, M3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
MA, MB, MC = "02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c"


class Tool:
    def __init__(self, args, standin_name):
        self.emulator = shlex.split(args.emulator)
        self.dravctl = args.dravctl
        self.standin = args.standin
        self.scripted = args.scripted
        self.model = None
        self.env = {"LD_PRELOAD": args.redirect, "DRAVCTL_STANDIN": standin_name}
        # Every command line given to the tool, batch lines on its standard
        # input included, for the walk of the grammar at the end.
        self.given = []
        with open(args.dravctl, "rb") as elf:
            self.order = ">" if elf.read(6)[5] == 2 else "<"

    def command(self, program, argv, env=None):
        env = env or {}
        if self.emulator:
            sets = [item for key, value in env.items() for item in ("-E", f"{key}={value}")]
            return self.emulator + sets + [program] + argv, None
        full = dict(os.environ)
        full.update(env)
        return [program] + argv, full

    def start(self, argv, env=None):
        """Starts dravctl with `argv`, its standard input a pipe."""
        self.given.append(list(argv))
        command, env = self.command(self.dravctl, argv, dict(self.env, **(env or {})))
        return subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def scripted_module(self, name, answers):
        """The scripted module under `name`, answering `answers` in turn;
        it serves until its standard input is closed."""
        command, env = self.command(self.scripted, [name] + [str(a) for a in answers])
        process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        if process.stdout.readline() != "ready\n":
            raise SystemExit("the scripted module did not come up")
        return process

    def run(self, argv, stdin=None, unprivileged=None, env=None, stdout=None):
        """Runs dravctl; `unprivileged` runs it as nobody, without CAP_NET_ADMIN,
        with DRAVCTL_STANDIN_UNPRIVILEGED set to that value ("" for unset);
        `stdout` names a file for its standard output (then "" comes back).
        Bytes that are not UTF-8 (in interface names) come and go as
        surrogate escapes."""
        self.given.append(list(argv))
        if stdin and "-batch" in argv:
            self.given.extend(line.split() for line in stdin.splitlines())
        env = dict(self.env, **(env or {}))
        if unprivileged:
            env["DRAVCTL_STANDIN_UNPRIVILEGED"] = unprivileged
        command, env = self.command(self.dravctl, argv, env)
        if unprivileged is not None:
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        streams = dict(encoding="utf-8", errors="surrogateescape", timeout=60)
        if stdout is None:
            done = subprocess.run(command, env=env, input=stdin, capture_output=True, **streams)
            return done.stdout, done.stderr, done.returncode
        with open(stdout, "w") as out:
            done = subprocess.run(command, env=env, input=stdin, stdout=out,
                                  stderr=subprocess.PIPE, **streams)
        return "", done.stderr, done.returncode

    def dump(self, name):
        command, env = self.command(self.standin, ["--dump", name])
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        return json.loads(done.stdout) if done.returncode == 0 else None

    def serve(self, name, load=None):
        argv = (["--load", load] if load else []) + [name]
        command, env = self.command(self.standin, argv)
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
        dump, env = self.command(self.standin, ["--dump", name])
        if wait_until_serving(dump, process, env, tries=200):
            return process
        process.kill()
        process.wait()
        raise SystemExit(f"the model {name} did not come up")

    def word(self, value):
        return struct.pack(self.order + "i", value).hex()

    def hd_hex(self, mac, ident, index_1, index_2, value):
        raw = bytes.fromhex(mac.replace(":", "") + ident.replace(":", ""))
        return (raw + struct.pack(self.order + "IIi", index_1, index_2, value)).hex()


class Json:
    """Expected standard output: one JSON document equal to `value`."""

    def __init__(self, value, pretty=False):
        self.value = value
        self.pretty = pretty

    def check(self, text):
        text.encode("utf-8")  # JSON text is UTF-8: a raw byte of a name fails here
        value = json.loads(text)
        if value != self.value:
            return f"JSON {value!r}, expected {self.value!r}"
        if self.pretty and "\n    " not in text:
            return "not indented"
        return None


class Match:
    """Expected output matching a regular expression."""

    def __init__(self, pattern):
        self.pattern = pattern

    def check(self, text):
        return None if re.fullmatch(self.pattern, text, re.S) else f"{text!r} !~ {self.pattern!r}"


failures = []


def check(label, got, want):
    stdout, stderr, code = got
    want_out, want_err, want_code = want
    problems = []
    if code != want_code:
        problems.append(f"exit {code}, expected {want_code}")
    for stream, text, expected in (("stdout", stdout, want_out), ("stderr", stderr, want_err)):
        if isinstance(expected, (Json, Match)):
            try:
                why = expected.check(text)
            except ValueError as error:
                why = f"not JSON ({error}): {text!r}"
        else:
            why = None if text == expected else f"{text!r}, expected {expected!r}"
        if why:
            problems.append(f"{stream}: {why}")
    if problems:
        failures.append(f"{label}\n    " + "\n    ".join(problems))


def run_cases(tool, cases):
    for argv, *want in cases:
        check("dravctl " + " ".join(argv), tool.run(argv), want)


def usage(message, hint):
    return ("", f"dravctl: {message}\n{hint}\n", 1)


def refused(command, reason, bridge="br0", code=2):
    """A request that failed: one line with the command, the bridge and why."""
    return ("", f"dravctl: {command} {bridge}: {reason}\n", code)


def not_attached(bridge="br0"):
    return f'the module answered DRAV_STATUS_NOT_FOUND (bridge "{bridge}" is not attached)'


NO_ENTRY = "the module answered DRAV_STATUS_NOT_FOUND (no such entry)"
TIMEOUT = "no reply from the module within 2000 ms (it may still carry the request out)"
NO_CAP = "needs CAP_NET_ADMIN (Setsockopt SO_SNDBUF: Operation not permitted)"


def ha_line(value_a=0, addr_2=M2, addr_1="00:00:00:00:00:00", addr_3="00:00:00:00:00:00",
            b=0, c=0, d=0, e=0, slots=(("d0", 0),), flags=""):
    text = (f"value-a {value_a} addr-2 {addr_2} addr-1 {addr_1} addr-3 {addr_3} value-b {b} "
            f"value-c {c} value-d {d} value-e {e}")
    for name, value in slots:
        text += f" dev {name} {value}"
    return text + flags + "\n"


def slot_json(name):
    """An interface as iproute2's JSON gives it; "if0" is an empty slot."""
    if name == "if0":
        return {"ifindex": 0}
    return {"ifname": name, "ifindex": socket.if_nametoindex(name)}


def ha_json(value_a=0, addr_2=M2, addr_1="00:00:00:00:00:00", addr_3="00:00:00:00:00:00",
            b=0, c=0, d=0, e=0, slots=(("d0", 0),), flags=()):
    """Every slot is shown in its place, the empty ones too."""
    bits = {"local": 0x10, "aggr": 0x04}
    padded = list(slots) + [("if0", 0)] * (3 - len(slots))
    return {"value_a": value_a, "addr_2": addr_2, "addr_1": addr_1, "addr_3": addr_3,
            "value_b": b, "value_c": c, "value_d": d, "value_e": e,
            "slots": [dict(slot_json(n), value=v) for n, v in padded],
            "flags": list(flags), "entry_flags": sum(bits[f] for f in flags)}


def hd_json(mac, ident, dev_1, dev_2, value):
    return {"mac": mac, "id": ident, "slots": [slot_json(dev_1), slot_json(dev_2)],
            "value": value}


def main_cases(tool, d0, d1):
    full = ["value-a", "-7", "addr-1", M1, "addr-2", M2, "addr-3", M3, "value-b", "65535",
            "value-c", "3", "value-d", "-32768", "value-e", "-2147483648"]
    full_line = ha_line(-7, M2, M1, M3, 65535, 3, -32768, -2147483648)
    run_cases(tool, [
        # Before the bridge is attached, every request fails and says why.
        (["bridge", "mode", "br0", "1"], *refused("bridge mode", not_attached())),
        (["ha", "show", "br0"], *refused("ha show", not_attached())),
        (["bridge", "attach", "br0"], "", "", 0),
        # Abbreviations that begin one name.
        (["b", "mo", "br0", "1"], "", "", 0),
        (["ha", "show", "br0"], "", "", 0),
        (["-j", "ha", "show", "br0"], Json([]), "", 0),
        (["-p", "hd", "show", "br0"], Json([]), "", 0),
        (["--json", "fdb", "show", "br0"], Json([]), "", 0),
        # HA: add, read back as text and JSON, set, aggr, toggle, delete.
        (["ha", "add", "br0", "dev", "d0"] + full, "", "", 0),
        (["ha", "show", "br0"], full_line, "", 0),
        (["ha", "show", "br0", "secondary"], full_line, "", 0),
        (["-j", "ha", "show", "br0"],
         Json([ha_json(-7, M2, M1, M3, 65535, 3, -32768, -2147483648)]), "", 0),
        (["ha", "ad", "br0", "dev", "d1", "addr-2", M3], "", "", 0),
        # set reads the entry and changes what it names; the rest stays.
        (["ha", "set", "br0", "addr-2", M3, "value-b", "9"], "", "", 0),
        (["ha", "show", "br0"], full_line + ha_line(0, M3, b=9, slots=(("d1", 0),)), "", 0),
        (["ha", "set", "br0", "dev", "d1", "addr-2", M1],
         *refused("ha set", f"no entry with value-a 0 addr-2 {M1} (nothing sent)")),
        # aggr keeps the entry's other fields too.
        (["ha", "aggr", "br0", "addr-2", M3, "dev", "d0", "5", "dev", "d1", "dev", "lo", "255"],
         "", "", 0),
        (["ha", "aggr", "br0", "addr-2", M1, "dev", "d0"],
         *refused("ha aggr", f"no entry with value-a 0 addr-2 {M1} (nothing sent)")),
        (["ha", "toggle-local", "br0", "addr-2", M3], "", "", 0),
        (["ha", "show", "br0"],
         full_line + ha_line(0, M3, b=9, slots=(("d0", 5), ("d1", 0), ("lo", 255)),
                             flags=" local aggr"), "", 0),
        (["-p", "ha", "show", "br0"],
         Json([ha_json(-7, M2, M1, M3, 65535, 3, -32768, -2147483648),
               ha_json(0, M3, b=9, slots=(("d0", 5), ("d1", 0), ("lo", 255)),
                       flags=("local", "aggr"))], pretty=True), "", 0),
        (["ha", "t", "br0", "addr-2", M3], "", "", 0),
        (["ha", "toggle-local", "br0", "addr-2", M3, "value-a", "1"],
         *refused("ha toggle-local", f"no entry with value-a 1 addr-2 {M3} (nothing sent)")),
        # replace sends a whole entry: what it does not name is zero.
        (["ha", "replace", "br0", "addr-2", M3, "dev", "d1", "value-c", "4"], "", "", 0),
        (["ha", "del", "br0", "addr-2", M2, "value-a", "-7"], "", "", 0),
        (["ha", "del", "br0", "addr-2", M2, "value-a", "-7"], *refused("ha del", NO_ENTRY)),
        (["ha", "show", "br0"], ha_line(0, M3, c=4, slots=(("d1", 0),)), "", 0),
        (["ha", "aging", "br0", "300"], "", "", 0),
        (["ha", "flush", "br0"], "", "", 0),
        (["ha", "show", "br0"], "", "", 0),
        # HD: add, read back, set, delete by MAC and by id, flush.
        (["hd", "add", "br0", "mac", MA, "id", MB, "dev", "d0", "dev", "d1", "value", "-3"],
         "", "", 0),
        (["hd", "add", "br0", "mac", MC, "id", MB, "dev", "d1", "dev", "lo"], "", "", 0),
        (["hd", "show", "br0"],
         f"mac {MA} id {MB} dev d0 dev d1 value -3\nmac {MC} id {MB} dev d1 dev lo value 0\n",
         "", 0),
        (["-j", "hd", "show", "br0"],
         Json([hd_json(MA, MB, "d0", "d1", -3), hd_json(MC, MB, "d1", "lo", 0)]), "", 0),
        (["table", "show", "br0", "hd"],
         tool.hd_hex(MA, MB, d0, d1, -3) + "\n" + tool.hd_hex(MC, MB, d1, 1, 0) + "\n", "", 0),
        (["-j", "table", "show", "br0", "1"],
         Json([tool.hd_hex(MA, MB, d0, d1, -3), tool.hd_hex(MC, MB, d1, 1, 0)]), "", 0),
        (["hd", "set", "br0", "mac", MA, "id", MC, "dev", "d1", "dev", "d0"], "", "", 0),
        (["hd", "set", "br0", "mac", MB, "id", MC, "dev", "d1", "dev", "d0"],
         *refused("hd set", NO_ENTRY)),
        (["hd", "del", "br0", "mac", MC], "", "", 0),
        (["hd", "show", "br0"], f"mac {MA} id {MC} dev d1 dev d0 value 0\n", "", 0),
        (["hd", "del", "br0", "id", MB], *refused("hd del", NO_ENTRY)),
        (["hd", "del", "br0", "id", MC], "", "", 0),
        (["hd", "show", "br0"], "", "", 0),
        (["hd", "add", "br0", "mac", MA, "id", MB, "dev", "d0", "dev", "d1"], "", "", 0),
        (["hd", "flush", "br0"], "", "", 0),
        (["hd", "show", "br0"], "", "", 0),
        # The library's trace line is held back when the request succeeds.
        (["fdb", "del", "br0", "port", "3"], "", "", 0),
        (["fdb", "del", "br0", "name", "eth7"], "", "", 0),
        (["fdb", "hold-time", "br0", "45"], "", "", 0),
        # Bridge-wide and per-interface settings, checked in the model's state below.
        (["bridge", "set", "br0", "tcpsp", "7"], "", "", 0),
        (["bridge", "set", "br0", "followre", "-1"], "", "", 0),
        (["bridge", "set", "br0", "flood-limit", "0x10"], "", "", 0),
        (["bridge", "set", "br0", "couple", "sixteen-chars-ab", "b", "3"], "", "", 0),
        (["bridge", "set", "br0", "path-switch", "01:02:0a:ff"], "", "", 0),
        (["bridge", "set", "br0", "path-switch-adv", "1539", "9"], "", "", 0),
        (["bridge", "set", "br0", "end-marker-timeout", "12"], "", "", 0),
        (["bridge", "set", "br0", "event-info", "27", "600", "5"], "", "", 0),
        (["bridge", "set", "br0", "snooping", "700", "aabbcc"], "", "", 0),
        (["link", "set", "dev", "d0", "bridge", "br0", "group", "1", "2"], "", "", 0),
        (["link", "set", "bridge", "br0", "dev", "d0", "broadcast", "on"], "", "", 0),
        (["link", "set", "dev", "d0", "bridge", "br0", "type", "4"], "", "", 0),
        (["link", "set", "dev", "d0", "bridge", "br0", "compat", "5"], "", "", 0),
        (["link", "set", "dev", "d1", "bridge", "br0", "class", "6"], "", "", 0),
        (["link", "set", "dev", "d1", "bridge", "br0", "path", "7"], "", "", 0),
        (["link", "set", "dev", "d1", "bridge", "br0", "needha", "on"], "", "", 0),
    ])
    state = tool.dump(tool.env["DRAVCTL_STANDIN"])["bridges"]["br0"]
    expected = {
        "mode": 1, "tcp_sp": 7, "follow_re": -1, "flood_limit": 16, "ha_aging": 300,
        "fdb_hold_time": 45,
        "couple": {"name_1": "sixteen-chars-ab", "name_2": "b", "value": 3},
        "path_switch": "01020aff",
        "path_switch_advanced": {"1536": 12, "1539": 9},
        "snooping": {"600": tool.word(5), "700": "aabbcc"},
        "interfaces": {str(d0): {"group_1": 1, "group_2": 2, "broadcast": 1, "if_type": 4,
                                 "compat": 5},
                       str(d1): {"if_class": 6, "path": 7, "needha": 1}},
        "fdb_deletes": [{"port": 3}, {"name": "eth7"}],
    }
    for key, value in expected.items():
        if state.get(key) != value:
            failures.append(f"model state {key}: {state.get(key)!r}, expected {value!r}")
    run_cases(tool, [
        (["bridge", "detach", "br0"], "", "", 0),
        (["hd", "flush", "br0"], *refused("hd flush", not_attached())),
    ])


def usage_cases(tool):
    try_top = 'Try "dravctl help".'
    run_cases(tool, [
        ([], *usage("missing object", try_top)),
        (["frobnicate"], *usage('unknown object "frobnicate"', try_top)),
        (["-x", "ha", "show", "br0"], *usage('unknown option "-x"', try_top)),
        (["-batch"], *usage('missing FILE after "-batch"', try_top)),
        (["ha"], *usage("ha: missing command", 'Try "dravctl ha help".')),
        (["ha", "frob", "br0"], *usage('ha: unknown command "frob"', 'Try "dravctl ha help".')),
    ] + [
        (argv, *usage(f"{argv[0]} {command}: {message}", f'Try "dravctl {argv[0]} {command} help".'))
        for command, argv, message in [
            ("add", ["ha", "add", "br0", "dev", "d0", "colour", "red"], 'unknown keyword "colour"'),
            ("add", ["ha", "add", "br0", "dev", "d0", "value-a"], 'missing value after "value-a"'),
            ("add", ["ha", "add", "br0", "dev", "d0", "value-a", "32768"],
             'value-a "32768" is out of range (-32768 to 32767)'),
            ("add", ["ha", "add", "br0", "dev", "d0", "value-b", "-1"],
             'value-b "-1" is out of range (0 to 65535)'),
            ("add", ["ha", "add", "br0", "dev", "d0", "value-e", "99999999999999999999"],
             'value-e "99999999999999999999" is out of range (-2147483648 to 2147483647)'),
            ("add", ["ha", "add", "br0", "dev", "d0", "value-c", "12x"],
             'value-c "12x" is not a number'),
            ("add", ["ha", "add", "br0", "dev", "d0", "addr-1", "02:00:00:00:00"],
             'addr-1 "02:00:00:00:00" is not a MAC address (aa:bb:cc:dd:ee:ff)'),
            ("add", ["ha", "add", "br0", "dev", "d0", "addr-3", "02:00:00:00:00:0g"],
             'addr-3 "02:00:00:00:00:0g" is not a MAC address (aa:bb:cc:dd:ee:ff)'),
            ("add", ["ha", "add", "br0", "dev", "d0"], 'missing "addr-2 MAC"'),
            ("add", ["ha", "add", "br0", "addr-2", M1], 'missing "dev IF"'),
            # The key is missed before every other keyword.
            ("add", ["ha", "add", "br0"], 'missing "addr-2 MAC"'),
            ("replace", ["ha", "replace", "br0", "value-a", "1"], 'missing "addr-2 MAC"'),
            ("set", ["link", "set", "bridge", "br0"], 'missing "dev IF"'),
            ("add", ["hd", "add", "br0"], 'missing "mac MAC"'),
            ("add", ["ha", "add", "br0", "addr-2", M1, "dev", "d0", "dev", "d1", "dev", "lo",
                     "dev", "d0"], "at most 3 interfaces"),
            ("replace", ["ha", "replace", "br0", "addr-2", M1, "dev", "d0", "dev", "d1"],
             '"dev" given twice'),
            ("replace", ["ha", "replace", "br0", "addr-2", M1, "dev", "d0", "addr-3", M3],
             'unknown keyword "addr-3"'),
            ("set", ["ha", "set", "br0", "value-b", "1"], 'missing "addr-2 MAC"'),
            ("add", ["ha", "add"], "missing bridge name"),
            ("add", ["ha", "add", "sixteen-chars-ab", "dev", "d0"],
             'bridge name "sixteen-chars-ab" is not 1 to 15 characters'),
            ("aggr", ["ha", "aggr", "br0", "addr-2", M2, "dev", "d0", "256"],
             'dev value "256" is out of range (0 to 255)'),
            ("aggr", ["ha", "aggr", "br0", "addr-2", M2, "dev", "d0", "dev", "d1", "dev", "d0",
                      "dev", "d1"], "at most 3 interfaces"),
            ("aggr", ["ha", "aggr", "br0", "dev", "d0"], 'missing "addr-2 MAC"'),
            ("del", ["ha", "del", "br0"], 'missing "addr-2 MAC"'),
            ("flush", ["ha", "flush", "br0", "now"], 'unexpected argument "now"'),
            ("show", ["ha", "show", "br0", "tertiary"], 'unknown keyword "tertiary"'),
            ("mode", ["bridge", "mode", "br0", "2"], 'mode "2" is out of range (0 to 1)'),
            ("set", ["bridge", "set", "br0", "tcpsp", "2147483648"],
             'tcpsp "2147483648" is out of range (-2147483648 to 2147483647)'),
            ("set", ["bridge", "set", "br0", "colour", "1"], 'unknown setting "colour"'),
            ("set", ["bridge", "set", "br0", "couple", "a", "b"], 'missing value after "couple"'),
            ("set", ["bridge", "set", "br0", "couple", "seventeen-chars-x", "b", "1"],
             'couple "seventeen-chars-x" is not 1 to 16 characters'),
            ("set", ["bridge", "set", "br0", "path-switch", "010203"],
             'path-switch "010203" is not 4 bytes of hex'),
            ("set", ["bridge", "set", "br0", "path-switch-adv", "1540", "1"],
             'path-switch-adv "1540" is out of range (1536 to 1539)'),
            ("set", ["bridge", "set", "br0", "event-info", "32", "1", "1"],
             'event-info "32" is out of range (0 to 31)'),
            ("set", ["bridge", "set", "br0", "snooping", "65536", "00"],
             'snooping "65536" is out of range (0 to 65535)'),
            ("set", ["bridge", "set", "br0", "snooping", "1", "abc"],
             'snooping "abc" is not 0 to 1024 bytes of hex'),
            ("set", ["link", "set", "dev", "d0", "bridge", "br0"], "missing setting"),
            ("set", ["link", "set", "bridge", "br0", "type", "1"], 'missing "dev IF"'),
            ("set", ["link", "set", "dev", "d0", "type", "1"], 'missing "bridge BR"'),
            ("set", ["link", "set", "dev", "d0", "bridge", "br0", "broadcast", "maybe"],
             'broadcast "maybe" is neither "on" nor "off"'),
            ("set", ["link", "set", "dev", "d0", "bridge", "br0", "type", "1", "path", "2"],
             "one setting at a time"),
            ("add", ["hd", "add", "br0", "mac", MA, "id", MB, "dev", "d0"],
             'missing "dev IF dev IF"'),
            ("set", ["hd", "set", "br0", "mac", MA, "id", MB], 'missing "dev IF dev IF"'),
            ("add", ["hd", "add", "br0", "id", MB, "dev", "d0", "dev", "d0"], 'missing "mac MAC"'),
            ("add", ["hd", "add", "br0", "mac", MA, "mac", MB, "id", MB, "dev", "d0", "dev", "d0"],
             '"mac" given twice'),
            ("set", ["hd", "set", "br0", "mac", MA, "id", MB, "id", MA, "dev", "d0", "dev", "d0"],
             '"id" given twice'),
            ("add", ["ha", "add", "br0", "addr-2", M1, "addr-2", M2, "dev", "d0"],
             '"addr-2" given twice'),
            ("set", ["hd", "set", "br0", "mac", MA, "id", MB, "dev", "d0", "dev", "d0", "value",
                     "1"], 'unknown keyword "value"'),
            ("del", ["hd", "del", "br0", "ip", MA], 'unknown keyword "ip"'),
            ("del", ["fdb", "del", "br0", "name", "sixteen-chars-ab"],
             'name "sixteen-chars-ab" is not 1 to 15 characters'),
            ("del", ["fdb", "del", "br0"], 'missing "port N" or "name NAME"'),
            ("show", ["table", "show", "br0", "9"], 'table kind "9" is out of range (0 to 8)'),
            ("set", ["table", "set", "br0", "hd"], "missing FILE"),
        ]
    ])


def help_cases(tool):
    run_cases(tool, [
        (["help"], Match(r"Usage: dravctl \[OPTIONS\] OBJECT .*"), "", 0),
        (["-h"], Match(r"Usage: dravctl \[OPTIONS\] OBJECT .*"), "", 0),
        (["help", "hd"], Match(r"Usage: dravctl hd add .*dravctl hd show BR\n.*"), "", 0),
        (["ha", "help"], Match(r"Usage: dravctl ha add .*dravctl ha show BR \[ secondary \]\n.*"),
         "", 0),
        (["fdb", "del", "help"], Match(r"Usage: dravctl fdb del BR \{ port N \| name NAME \}\nwhere.*"),
         "", 0),
        (["-V"], Match(r"dravctl \d+\.\d+\.\d+\n"), "", 0),
        # The usage as the rows make it: the key, the required keywords, the
        # optional ones in brackets, a repeatable one with "...", the settings
        # as a choice, the lines wrapped under the first argument, the note.
        (["ha", "set", "help"], Match(
            r"Usage: dravctl ha set BR addr-2 MAC \[ dev IF \[ VALUE \] \[ dev IF \[ VALUE \]\n"
            r" {21}\[ dev IF \[ VALUE \] \] \] \] \[ value-a N \] \[ addr-1 MAC \]\n"
            r" {21}\[ addr-3 MAC \] \[ value-b N \] \[ value-c N \] \[ value-d N \]\n"
            r" {21}\[ value-e N \]\n"
            r" {21}\(reads the entry and changes only the fields named\)\nwhere .*"), "", 0),
        (["ha", "aggr", "help"], Match(
            r"Usage: dravctl ha aggr BR addr-2 MAC dev IF \[ VALUE \] \[ dev IF \[ VALUE \]\n"
            r" {22}\[ dev IF \[ VALUE \] \] \] \[ value-a N \] .*"), "", 0),
        (["link", "set", "help"], Match(
            r"Usage: dravctl link set dev IF bridge BR \{ group N N \| broadcast \{ on \| off \} \|\n"
            r" {23}type N \| compat N \| class N \| path N \|\n {23}needha \{ on \| off \} \}\n"
            r"where .*"), "", 0),
        (["hd", "add", "help"],
         Match(r"Usage: dravctl hd add BR mac MAC id MAC dev IF dev IF \[ value N \]\nwhere .*"),
         "", 0),
        (["fdb", "help"], Match(r"Usage: dravctl fdb del BR \{ port N \| name NAME \}\n"
                                r" {7}dravctl fdb hold-time BR N\n {7}dravctl fdb show BR\nwhere .*"),
         "", 0),
    ])


def batch_cases(tool, workdir):
    path = os.path.join(workdir, "setup.batch")
    lines = [
        "bridge attach br1",
        "   # a comment, then an empty line",
        "",
        f"ha add br1 dev d0 addr-2 {M1}",
        f"hd set br1 mac {MA} id {MB} dev d0 dev d1",
        "ha frobnicate",
        f'ha add "br1" dev d1 addr-2 {M2}  # the last line',
    ]
    with open(path, "w") as batch:
        batch.write("\n".join(lines) + "\n")
    hd_failed = f"dravctl: hd set br1: {NO_ENTRY}\n"
    # Without -force the batch stops at the first failure (here from standard input).
    check("-batch - (stops)", tool.run(["-batch", "-"], stdin="\n".join(lines) + "\n"),
          ("", hd_failed + "Command failed -:5\n", 2))
    check("after -batch", tool.run(["ha", "show", "br1"]), (ha_line(0, M1), "", 0))
    tool.run(["bridge", "detach", "br1"])
    # With -force every line runs; the exit code is the worst one seen.
    check("-force -batch FILE", tool.run(["-force", "-batch", path]),
          ("", hd_failed + f"Command failed {path}:5\n"
           'dravctl: ha: unknown command "frobnicate"\nTry "dravctl ha help".\n'
           f"Command failed {path}:6\n", 2))
    check("after -force -batch", tool.run(["ha", "show", "br1"]),
          (ha_line(0, M1) + ha_line(0, M2, slots=(("d1", 0),)), "", 0))
    check("-batch with a command", tool.run(["-batch", path, "ha", "show", "br1"]),
          usage('-batch takes no command, found "ha"', 'Try "dravctl help".'))
    check("-batch of a missing file", tool.run(["-batch", path + ".missing"]),
          ("", f'dravctl: cannot open batch file "{path}.missing": No such file or directory\n', 1))

    # More entries than the first read has room for: the tool grows its buffer.
    many = ["bridge attach br2"] + [f"ha add br2 dev d0 value-a {i} addr-2 {M3}"
                                    for i in range(40)]
    check("-batch of 40 adds", tool.run(["-batch", "-"], stdin="\n".join(many)), ("", "", 0))
    check("-j ha show of 40", tool.run(["-j", "ha", "show", "br2"]),
          (Json([ha_json(i, M3) for i in range(40)]), "", 0))
    check("ha show of 40", tool.run(["ha", "show", "br2"]),
          ("".join(ha_line(i, M3) for i in range(40)), "", 0))
    check("toggle the last of 40", tool.run(["ha", "toggle-local", "br2", "value-a", "39",
                                             "addr-2", M3]), ("", "", 0))
    check("the last of 40, local", tool.run(["-j", "ha", "show", "br2"]),
          (Json([ha_json(i, M3) for i in range(39)] + [ha_json(39, M3, flags=("local",))]),
           "", 0))

    # table set: a file of entries, one a line, and a file with a bad line.
    d0, d1 = socket.if_nametoindex("d0"), socket.if_nametoindex("d1")
    entries = os.path.join(workdir, "hd.entries")
    with open(entries, "w") as out:
        out.write("# two HD entries\n" + tool.hd_hex(MA, MB, d0, d1, 1) + "\n\n" +
                  tool.hd_hex(MC, MB, d1, d0, 2) + "\n")
    check("table set", tool.run(["table", "set", "br2", "hd", entries]), ("", "", 0))
    check("after table set", tool.run(["hd", "show", "br2"]),
          (f"mac {MA} id {MB} dev d0 dev d1 value 1\nmac {MC} id {MB} dev d1 dev d0 value 2\n",
           "", 0))
    # A kind that only takes writes, checked in the model's state.
    kind_6 = os.path.join(workdir, "kind6.entries")
    blocks = [bytes(range(88)).hex(), "ff" * 88]
    with open(kind_6, "w") as out:
        out.write(blocks[0] + "\n" + ":".join(blocks[1][i:i + 2] for i in range(0, 176, 2)) + "\n")
    check("table set of kind 6", tool.run(["table", "set", "br2", "6", kind_6]), ("", "", 0))
    state = tool.dump(tool.env["DRAVCTL_STANDIN"])["bridges"]["br2"]
    if state.get("kind_6") != blocks:
        failures.append(f"model state kind_6: {state.get('kind_6')!r}, expected {blocks!r}")
    with open(entries, "a") as out:
        out.write("0011\n")
    check("table set, short line", tool.run(["table", "set", "br2", "hd", entries]),
          ("", f"dravctl: table set: {entries}:5: 2 bytes, an entry of kind 1 has 24\n", 1))


def loaded_cases(tool, workdir):
    """A model started from a state file: forwarding-database entries and a table
    bigger than the first read."""
    fdb = [bytes([i]) * 16 for i in range(12)]
    state = {"bridges": {"br9": {"mode": 0, "fdb": [e.hex() for e in fdb]}}}
    path = os.path.join(workdir, "state.json")
    with open(path, "w") as out:
        json.dump(state, out)
    name = tool.env["DRAVCTL_STANDIN"] + "-loaded"
    model = tool.serve(name, load=path)
    try:
        saved = tool.env["DRAVCTL_STANDIN"]
        tool.env["DRAVCTL_STANDIN"] = name
        check("fdb show, loaded", tool.run(["fdb", "show", "br9"]),
              ("".join(e.hex() + "\n" for e in fdb), "", 0))
        check("-j fdb show, loaded", tool.run(["-j", "fdb", "show", "br9"]),
              (Json([e.hex() for e in fdb]), "", 0))
        tool.env["DRAVCTL_STANDIN"] = saved
    finally:
        model.terminate()
        model.wait()


def unprivileged_cases(tool):
    """A user without CAP_NET_ADMIN: refused, unless the redirect's setting
    lets the forcing buffer options fall back."""
    # The library's own line is folded into the tool's.
    check("attach as nobody", tool.run(["bridge", "attach", "br3"], unprivileged=""),
          refused("bridge attach", NO_CAP, "br3"))
    for argv, *want in [(["bridge", "attach", "br3"], "", "", 0),
                        (["ha", "add", "br3", "dev", "lo", "addr-2", M1], "", "", 0),
                        (["-j", "ha", "show", "br3"], Json([ha_json(0, M1, slots=(("lo", 0),))]),
                         "", 0)]:
        check("as nobody with the setting: dravctl " + " ".join(argv),
              tool.run(argv, unprivileged="1"), want)


STATUS_LINES = [
    (1, "the module answered DRAV_STATUS_NOT_SUPPORTED (not supported)"),
    (2, "the module answered DRAV_STATUS_RESOURCES (no room for it)"),
    (3, "the module answered DRAV_STATUS_INVALID_PARAMETER (a value was refused)"),
    (4, "the module answered DRAV_STATUS_BUFFER_OVERFLOW (the answer does not fit)"),
    (5, "the module answered DRAV_STATUS_FAILURE (it could not carry the request out)"),
    (6, not_attached("br4")),
    (7, "the module answered status 7, which has no name"),
    (0x80000000, "the module answered status 2147483648, which has no name"),
]


def cause_cases(tool):
    """Each cause of a failure, made real, and its own line."""
    name = tool.env["DRAVCTL_STANDIN"] + "-scripted"
    module = tool.scripted_module(name, [status for status, _ in STATUS_LINES] + [6, 6])
    try:
        for status, line in STATUS_LINES:
            check(f"status {status}", tool.run(["bridge", "attach", "br4"],
                                               env={"DRAVCTL_STANDIN": name}),
                  refused("bridge attach", line, "br4"))
        # The same status says what is missing where the request names an entry.
        check("status 6 of a delete", tool.run(["ha", "del", "br4", "addr-2", M1],
                                                env={"DRAVCTL_STANDIN": name}),
              refused("ha del", NO_ENTRY, "br4"))
        # A table read that the module refuses: the library's line is folded in.
        check("status 6 of a read", tool.run(["hd", "show", "br4"], env={"DRAVCTL_STANDIN": name}),
              refused("hd show", not_attached("br4"), "br4"))
    finally:
        module.stdin.close()
        module.wait()
    # No stand-in: the kernel has no module behind protocols 25 and 27.
    check("no module", tool.run(["bridge", "attach", "br4"], env={"DRAVCTL_STANDIN": ""}),
          refused("bridge attach",
                  "the module is not loaded (netlink protocol 25: Protocol not supported)", "br4"))
    check("no module, snooping", tool.run(["bridge", "set", "br4", "snooping", "1", "00"],
                                          env={"DRAVCTL_STANDIN": ""}),
          refused("bridge set",
                  "the module is not loaded (netlink protocol 27: Protocol not supported)", "br4"))
    # A table goes on the protocol of its kind: kinds 3 to 6 on 27, the others on 25.
    for kind, protocol in (("3", 27), ("4", 27), ("7", 25), ("ha-secondary", 25)):
        check(f"no module, table kind {kind}",
              tool.run(["table", "show", "br4", kind], env={"DRAVCTL_STANDIN": ""}),
              refused("table show", f"the module is not loaded (netlink protocol {protocol}: "
                      "Protocol not supported)", "br4"))
    # A stalled model.
    tool.model.send_signal(signal.SIGSTOP)
    try:
        check("stalled model", tool.run(["bridge", "attach", "br4"]),
              refused("bridge attach", TIMEOUT, "br4"))
    finally:
        tool.model.send_signal(signal.SIGCONT)
    tool.run(["bridge", "detach", "br4"])
    # An interface that is not there is named, as ip names it.
    for argv in (["ha", "add", "br4", "addr-2", M1, "dev", "nosuch0"],
                 ["hd", "add", "br4", "mac", MA, "id", MB, "dev", "lo", "dev", "nosuch0"],
                 ["link", "set", "dev", "nosuch0", "bridge", "br4", "type", "1"]):
        check(" ".join(argv), tool.run(argv),
              refused(" ".join(argv[:2]), 'cannot find device "nosuch0"', "br4", 1))


def shape_cases(tool, workdir):
    """Abbreviations, batch lines, JSON and text that replays: command lines
    with their exact output."""
    no_dir = os.path.join(workdir, "a-directory")
    os.mkdir(no_dir)
    run_cases(tool, [
        (["bridge", "attach", "br7"], "", "", 0),
        # A word that begins several names is refused with them all.
        (["h", "show", "br7"], *usage('"h" is ambiguous: ha, hd', 'Try "dravctl help".')),
        (["ha", "a", "br7"], *usage('ha: "a" is ambiguous: add, aggr, aging',
                                    'Try "dravctl ha help".')),
        (["help", "ha", "a"], *usage('help: "a" is ambiguous: add, aggr, aging',
                                     'Try "dravctl help".')),
        (["ha", "add", "br7", "addr", M1, "dev", "d0"],
         *usage('ha add: "addr" is ambiguous: addr-1, addr-2, addr-3',
                'Try "dravctl ha add help".')),
        (["ha", "del", "br7", "value", "1", "addr-2", M1],
         *usage('ha del: "value" is ambiguous: value-a, value-d, value-e',
                'Try "dravctl ha del help".')),
        (["bridge", "set", "br7", "path", "01020304"],
         *usage('bridge set: "path" is ambiguous: path-switch, path-switch-adv',
                'Try "dravctl bridge set help".')),
        (["table", "show", "br7", "h"],
         *usage('table show: "h" is ambiguous: ha, hd, ha-secondary',
                'Try "dravctl table show help".')),
        # A name that is whole wins over the longer ones it begins.
        (["table", "show", "br7", "ha"], "", "", 0),
        (["bridge", "set", "br7", "path-switch", "01020304"], "", "", 0),
        # The directions that each kind has.
        (["table", "show", "br7", "5"],
         *usage("table show: table kind 5 cannot be read, only written",
                'Try "dravctl table show help".')),
        (["table", "set", "br7", "fdb", "-"],
         *usage("table set: table kind 2 cannot be written, only read",
                'Try "dravctl table set help".')),
        (["table", "set", "help"], Match(r".*adds the entries.*replaces the whole table.*"), "", 0),
        (["bridge", "help"], Match(r".*The module reads no setting back.*"), "", 0),
        (["link", "help"], Match(r".*The module reads no setting back.*"), "", 0),
        # Bytes that are not printable are escaped in every message.
        (["ha", "frob\x1b[2J"],
         *usage('ha: unknown command "frob\\x1b[2J"', 'Try "dravctl ha help".')),
        (["bridge", "set", "br7", "event-info", "-1", "1", "1"],
         *usage('bridge set: event-info "-1" is out of range (0 to 31)',
                'Try "dravctl bridge set help".')),
        (["bridge", "set", "br7", "event-info", "31", "1", "1"],
         *refused("bridge set",
                  "the module is not loaded (netlink protocol 31: Protocol not supported)", "br7")),
        # An empty slot keeps its place, in the text and in JSON.
        (["ha", "add", "br7", "addr-2", M1, "dev", "d0", "dev", "if0", "dev", "d1", "3",
          "flags", "0x41"], "", "", 0),
        (["ha", "show", "br7"],
         ha_line(0, M1, slots=(("d0", 0), ("if0", 0), ("d1", 3)), flags=" flags 0x41"), "", 0),
        (["-j", "ha", "show", "br7"],
         Json([dict(ha_json(0, M1, slots=(("d0", 0), ("if0", 0), ("d1", 3))), entry_flags=0x41)]),
         "", 0),
    ])
    # Refused batch lines: nothing of them reaches the module.
    for label, text, message in [
        ("an unterminated quote", 'fdb del br7 name "eth0\n', "dravctl: Unterminated quoted string"),
        ("a NUL byte", "# a comment\0bridge detach br7\n", "dravctl: a NUL byte in the line"),
    ]:
        check(f"-batch with {label}", tool.run(["-batch", "-"], stdin=text),
              ("", f"{message}\nCommand failed -:1\n", 1))
    state = tool.dump(tool.env["DRAVCTL_STANDIN"])["bridges"]
    if "br7" not in state or state["br7"].get("fdb_deletes"):
        failures.append(f"a refused batch line reached the module: {state.get('br7')!r}")
    check("-batch DIRECTORY", tool.run(["-batch", no_dir]),
          ("", f'dravctl: cannot read batch file "{no_dir}": Is a directory\n', 1))
    # A table saved as text replays through -batch.
    run_cases(tool, [
        (["ha", "add", "br7", "value-a", "-2", "addr-2", M2, "addr-1", M3, "addr-3", M1, "value-b",
          "1", "value-c", "2", "value-d", "3", "value-e", "4", "dev", "lo", "8", "local", "aggr"],
         "", "", 0),
        (["hd", "add", "br7", "mac", MA, "id", MB, "dev", "d0", "dev", "d1", "value", "9"],
         "", "", 0),
    ])
    ha_saved, _, _ = tool.run(["ha", "show", "br7"])
    hd_saved, _, _ = tool.run(["hd", "show", "br7"])
    replay = "".join(f"ha add br7 {line}\n" for line in ha_saved.splitlines()) + \
        "".join(f"hd add br7 {line}\n" for line in hd_saved.splitlines())
    run_cases(tool, [(["ha", "flush", "br7"], "", "", 0), (["hd", "flush", "br7"], "", "", 0)])
    check("replay of the saved tables", tool.run(["-batch", "-"], stdin=replay), ("", "", 0))
    check("ha show after the replay", tool.run(["ha", "show", "br7"]), (ha_saved, "", 0))
    check("hd show after the replay", tool.run(["hd", "show", "br7"]), (hd_saved, "", 0))
    if len(ha_saved.splitlines()) != 2 or len(hd_saved.splitlines()) != 1:
        failures.append(f"saved tables: {ha_saved!r} {hd_saved!r}")
    tool.run(["bridge", "detach", "br7"])


def late_reply_case(tool):
    """The model stalls while a request waits; it carries the request out
    late, while the next request of the same process waits. The first time,
    the late reply went out with 0 as every request before a timeout does,
    and the next request takes it (success). The second time the requests
    are numbered, and the one after the late reply must get its own answer
    (no such entry), not the late one."""
    batch = tool.start(["-force", "-batch", "-"])
    try:
        for _ in range(2):
            tool.model.send_signal(signal.SIGSTOP)
            batch.stdin.write("bridge attach br6\n")
            batch.stdin.flush()
            time.sleep(2.5)
            batch.stdin.write(f"ha del br6 addr-2 {M1}\n")
            batch.stdin.flush()
            time.sleep(0.5)
            tool.model.send_signal(signal.SIGCONT)
            time.sleep(0.5)
    finally:
        tool.model.send_signal(signal.SIGCONT)
    out, err = batch.communicate(timeout=60)
    check("a late reply and the next request", (out, err, batch.returncode),
          ("", f"dravctl: bridge attach br6: {TIMEOUT}\nCommand failed -:1\n"
               f"dravctl: bridge attach br6: {TIMEOUT}\nCommand failed -:3\n"
               f"dravctl: ha del br6: {NO_ENTRY}\nCommand failed -:4\n", 2))
    tool.run(["bridge", "detach", "br6"])


def edge_cases(tool):
    """Every numeric keyword at both ends of its range, every command refused
    by the module with its exit code, and every field of a set read back."""
    i16, u16, i32 = (-32768, 32767), (0, 65535), (-2147483648, 2147483647)
    # The words before and after the number, the label of its message, its range.
    numbers = [
        (["bridge", "mode", "br5"], [], "mode", (0, 1)),
        (["bridge", "set", "br5", "tcpsp"], [], "tcpsp", i32),
        (["bridge", "set", "br5", "followre"], [], "followre", i32),
        (["bridge", "set", "br5", "flood-limit"], [], "flood-limit", i32),
        (["bridge", "set", "br5", "couple", "a", "b"], [], "couple", i32),
        (["bridge", "set", "br5", "path-switch-adv"], ["1"], "path-switch-adv", (1536, 1539)),
        (["bridge", "set", "br5", "path-switch-adv", "1536"], [], "path-switch-adv", i32),
        (["bridge", "set", "br5", "end-marker-timeout"], [], "end-marker-timeout", i32),
        (["bridge", "set", "br5", "event-info", "27"], ["1"], "event-info", (0, 65535)),
        (["bridge", "set", "br5", "event-info", "27", "600"], [], "event-info", i32),
        (["bridge", "set", "br5", "snooping"], ["00"], "snooping", (0, 65535)),
        (["link", "set", "dev", "d0", "bridge", "br5", "group"], ["0"], "group", i32),
        (["link", "set", "dev", "d0", "bridge", "br5", "group", "0"], [], "group", i32),
        (["link", "set", "dev", "d0", "bridge", "br5", "type"], [], "type", i32),
        (["link", "set", "dev", "d0", "bridge", "br5", "compat"], [], "compat", i32),
        (["link", "set", "dev", "d0", "bridge", "br5", "class"], [], "class", i32),
        (["link", "set", "dev", "d0", "bridge", "br5", "path"], [], "path", i32),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0", "value-a"], [], "value-a", i16),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0", "value-b"], [], "value-b", u16),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0", "value-c"], [], "value-c", u16),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0", "value-d"], [], "value-d", i16),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0", "value-e"], [], "value-e", i32),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0"], [], "dev value", (0, 255)),
        (["ha", "add", "br5", "addr-2", M1, "dev", "d0", "flags"], [], "flags", (0, 255)),
        (["ha", "aging", "br5"], [], "aging", i32),
        (["hd", "add", "br5", "mac", MA, "id", MB, "dev", "d0", "dev", "d1", "value"], [],
         "value", i32),
        (["fdb", "del", "br5", "port"], [], "port", i32),
        (["fdb", "hold-time", "br5"], [], "hold-time", i32),
    ]
    tool.run(["bridge", "attach", "br5"])
    # Type 65535 on protocol 27 is the one that the model does not take.
    unsupported = refused("bridge set", STATUS_LINES[0][1], "br5")
    for before, after, label, (low, high) in numbers:
        command = f"{before[0]} {before[1]}"
        for value in (low, high):
            argv = before + [str(value)] + after
            at_the_model = unsupported if label in ("event-info", "snooping") and value == 65535 \
                else ("", "", 0)
            check(" ".join(argv), tool.run(argv), at_the_model)
        for value in (low - 1, high + 1):
            argv = before + [str(value)] + after
            check(" ".join(argv), tool.run(argv),
                  usage(f'{command}: {label} "{value}" is out of range ({low} to {high})',
                        f'Try "dravctl {command} help".'))
    # The ends of the ranges reached the module as they were given.
    state = tool.dump(tool.env["DRAVCTL_STANDIN"])["bridges"]["br5"]
    for key, value in (("mode", 1), ("tcp_sp", i32[1]), ("follow_re", i32[1]),
                       ("flood_limit", i32[1]), ("ha_aging", i32[1]), ("fdb_hold_time", i32[1])):
        if state.get(key) != value:
            failures.append(f"edge: model state {key}: {state.get(key)!r}, expected {value!r}")
    if state.get("snooping", {}).get("0") != "00":
        failures.append(f"edge: snooping of type 0: {state.get('snooping')!r}")
    # Every field of a set, read back with values that are all different.
    fields = ["value-b", "11", "value-c", "22", "value-d", "-33", "value-e", "44",
              "addr-1", M2, "addr-3", M3]
    run_cases(tool, [
        (["ha", "flush", "br5"], "", "", 0),
        (["ha", "add", "br5", "value-a", "5", "addr-2", M1, "dev", "d0", "7", "local"], "", "", 0),
        (["ha", "set", "br5", "value-a", "5", "addr-2", M1] + fields, "", "", 0),
        (["-j", "ha", "show", "br5"],
         Json([ha_json(5, M1, M2, M3, 11, 22, -33, 44, slots=(("d0", 7),), flags=("local",))]),
         "", 0),
        (["ha", "set", "br5", "value-a", "5", "addr-2", M1, "dev", "d1", "dev", "lo", "9"],
         "", "", 0),
        (["ha", "show", "br5"],
         ha_line(5, M1, M2, M3, 11, 22, -33, 44, slots=(("d1", 0), ("lo", 9)), flags=" local"),
         "", 0),
    ])
    # Every command that sends, against a bridge that is not attached.
    tool.run(["bridge", "detach", "br5"])
    entries = "# one HD entry\n" + "00" * 24 + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".entries", delete=False) as out:
        out.write(entries)
    refusals = [
        ["bridge", "detach"], ["bridge", "mode", "br5", "0"], ["bridge", "set", "br5", "tcpsp", "1"],
        ["bridge", "set", "br5", "followre", "1"], ["bridge", "set", "br5", "flood-limit", "1"],
        ["bridge", "set", "br5", "couple", "a", "b", "1"],
        ["bridge", "set", "br5", "path-switch", "00000000"],
        ["bridge", "set", "br5", "path-switch-adv", "1536", "1"],
        ["bridge", "set", "br5", "end-marker-timeout", "1"],
        ["link", "set", "dev", "d0", "bridge", "br5", "needha", "on"],
        ["ha", "add", "br5", "addr-2", M1, "dev", "d0"],
        ["ha", "add", "br5", "addr-2", M1, "dev", "d0", "1"],
        ["ha", "set", "br5", "addr-2", M1], ["ha", "replace", "br5", "addr-2", M1, "dev", "d0"],
        ["ha", "aggr", "br5", "addr-2", M1, "dev", "d0"], ["ha", "del", "br5", "addr-2", M1],
        ["ha", "toggle-local", "br5", "addr-2", M1], ["ha", "aging", "br5", "1"],
        ["ha", "flush", "br5"], ["ha", "show", "br5"],
        ["hd", "add", "br5", "mac", MA, "id", MB, "dev", "d0", "dev", "d1"],
        ["hd", "set", "br5", "mac", MA, "id", MB, "dev", "d0", "dev", "d1"],
        ["hd", "del", "br5", "mac", MA], ["hd", "del", "br5", "id", MB], ["hd", "flush", "br5"],
        ["hd", "show", "br5"], ["fdb", "del", "br5", "port", "1"],
        ["fdb", "del", "br5", "name", "x"], ["fdb", "hold-time", "br5", "1"],
        ["fdb", "show", "br5"], ["table", "show", "br5", "7"], ["table", "set", "br5", "hd", out.name],
    ]
    sent = {"ha del", "hd set", "hd del"}
    try:
        for argv in refusals:
            if argv[:2] == ["bridge", "detach"]:
                argv = argv + ["br5"]
            command = " ".join(argv[:2])
            reason = NO_ENTRY if command in sent or argv[:2] == ["ha", "replace"] else not_attached("br5")
            check(" ".join(argv), tool.run(argv), refused(command, reason, "br5"))
    finally:
        os.unlink(out.name)


def entry_word_cases(tool):
    """The words of an entry that replace, aggr and del send beside its key,
    read back from the model, and a setting's other value."""
    d0, d1 = socket.if_nametoindex("d0"), socket.if_nametoindex("d1")
    run_cases(tool, [
        (["bridge", "attach", "brk"], "", "", 0),
        (["ha", "add", "brk", "addr-2", M1, "dev", "d0", "value-a", "1", "value-b", "2"],
         "", "", 0),
        # replace: what it names, at the ends of their ranges; the rest is zero.
        (["ha", "replace", "brk", "addr-2", M1, "dev", "d1", "value-a", "1", "addr-1", M2,
          "value-d", "-32768", "value-e", "2147483647"], "", "", 0),
        (["ha", "show", "brk"], ha_line(1, M1, M2, d=-32768, e=2147483647, slots=(("d1", 0),)),
         "", 0),
        # aggr: the entry found by its key, its value-d and value-e replaced.
        (["ha", "aggr", "brk", "addr-2", M1, "dev", "d0", "3", "value-a", "1", "value-d", "32767",
          "value-e", "-2147483648"], "", "", 0),
        (["ha", "show", "brk"],
         ha_line(1, M1, M2, d=32767, e=-2147483648, slots=(("d0", 3),), flags=" aggr"), "", 0),
        # del: value-d and value-e beside the key leave it a delete.
        (["ha", "del", "brk", "addr-2", M1, "value-d", "32768"],
         *usage('ha del: value-d "32768" is out of range (-32768 to 32767)',
                'Try "dravctl ha del help".')),
        (["ha", "del", "brk", "addr-2", M1, "value-a", "1", "value-d", "5", "value-e", "6"],
         "", "", 0),
        (["ha", "show", "brk"], "", "", 0),
        (["link", "set", "dev", "d0", "bridge", "brk", "broadcast", "on"], "", "", 0),
        (["link", "set", "dev", "d1", "bridge", "brk", "broadcast", "off"], "", "", 0),
    ])
    interfaces = tool.dump(tool.env["DRAVCTL_STANDIN"])["bridges"]["brk"].get("interfaces")
    if interfaces != {str(d0): {"broadcast": 1}, str(d1): {"broadcast": 0}}:
        failures.append(f"entry words: broadcast on d0 and off d1 kept as {interfaces!r}")
    tool.run(["bridge", "detach", "brk"])


def trace_cases(tool, workdir):
    """Which message each command sends, as the stand-in's trace names it: the
    model answers several of them alike (a set and a delete, a delete by MAC
    and by id), so only the trace tells them apart. One batch, one trace."""
    empty = os.path.join(workdir, "no.entries")
    open(empty, "w").close()
    sends = [
        ("bridge attach br8", ["25 ATTACH"]),
        ("bridge mode br8 1", ["25 SET_BRIDGE_MODE"]),
        ("bridge set br8 tcpsp 1", ["25 SET_TCPSP"]),
        ("bridge set br8 followre 1", ["25 SET_FOLLOWRE"]),
        ("bridge set br8 flood-limit 1", ["25 SET_FLOOD_LIMIT"]),
        ("bridge set br8 couple a b 1", ["25 SET_COUPLE"]),
        ("bridge set br8 path-switch 00000000", ["25 PATH_SWITCH"]),
        ("bridge set br8 path-switch-adv 1537 1", ["25 PATH_SWITCH_ADVANCED"]),
        ("bridge set br8 end-marker-timeout 1", ["25 PATH_SWITCH_END_MARKER_TIMEOUT"]),
        ("bridge set br8 event-info 27 5 1", ["27 SNOOPING_OR_EVENT_INFO type=5"]),
        ("bridge set br8 snooping 7 00", ["27 SNOOPING_OR_EVENT_INFO type=7"]),
        ("link set dev lo bridge br8 group 1 2", ["25 SET_IF_GROUP"]),
        ("link set dev lo bridge br8 broadcast on", ["25 SET_IF_BROADCAST"]),
        ("link set dev lo bridge br8 type 1", ["25 SET_IF_TYPE"]),
        ("link set dev lo bridge br8 compat 1", ["25 SET_IF_COMPAT"]),
        ("link set dev lo bridge br8 class 1", ["25 SET_IF_CLASS"]),
        ("link set dev lo bridge br8 path 1", ["25 SET_IF_PATH"]),
        ("link set dev lo bridge br8 needha on", ["25 SET_IF_NEEDHA"]),
        (f"ha add br8 addr-2 {M1} dev lo", ["25 HA_ADD"]),
        (f"ha add br8 addr-2 {M2} dev lo local", ["25 HA_ADD"]),
        (f"ha set br8 addr-2 {M1} value-b 1", ["25 HA_GET_TABLE", "25 HA_SET set"]),
        (f"ha aggr br8 addr-2 {M1} dev lo", ["25 HA_GET_TABLE", "25 HA_SET aggr"]),
        (f"ha toggle-local br8 addr-2 {M1}", ["25 HA_GET_TABLE", "25 HA_TOGGLE_LOCAL"]),
        (f"ha replace br8 addr-2 {M1} dev lo value-b 2", ["25 HA_SET set"]),
        (f"ha del br8 addr-2 {M1}", ["25 HA_SET delete"]),
        ("ha aging br8 1", ["25 HA_SET_AGING"]),
        ("ha show br8", ["25 HA_GET_TABLE"]),
        ("ha show br8 secondary", ["25 HA_GET_TABLE_SECONDARY"]),
        ("ha flush br8", ["25 HA_FLUSH"]),
        (f"hd add br8 mac {MA} id {MB} dev lo dev lo", ["25 HD_ADD"]),
        (f"hd set br8 mac {MA} id {MB} dev lo dev lo", ["25 HD_SET"]),
        (f"hd del br8 id {MB}", ["25 HD_DEL_BY_ID"]),
        (f"hd add br8 mac {MA} id {MB} dev lo dev lo", ["25 HD_ADD"]),
        (f"hd del br8 mac {MA}", ["25 HD_DEL_BY_MAC"]),
        ("hd show br8", ["25 HD_GET_TABLE"]),
        ("hd flush br8", ["25 HD_FLUSH"]),
        ("fdb del br8 port 1", ["25 FDB_DELETE"]),
        ("fdb del br8 name x", ["25 FDB_DELETE"]),
        ("fdb hold-time br8 1", ["25 FDB_SET_HOLD_TIME"]),
        ("fdb show br8", ["25 FDB_GET_TABLE"]),
        ("table show br8 ha", ["25 HA_GET_TABLE"]),
        ("table show br8 hd", ["25 HD_GET_TABLE"]),
        ("table show br8 fdb", ["25 FDB_GET_TABLE"]),
        ("table show br8 3", ["27 GET_TABLE_KIND_3"]),
        ("table show br8 4", ["27 GET_TABLE_KIND_4"]),
        ("table show br8 7", ["25 GET_TABLE_KIND_7"]),
        ("table show br8 ha-secondary", ["25 HA_GET_TABLE_SECONDARY"]),
        (f"table set br8 ha {empty}", ["25 HA_ADD"]),
        (f"table set br8 hd {empty}", ["25 HD_ADD"]),
        (f"table set br8 5 {empty}", ["27 SET_TABLE_KIND_5"]),
        (f"table set br8 6 {empty}", ["27 SET_TABLE_KIND_6"]),
        ("bridge detach br8", ["25 DETACH"]),
    ]
    name = tool.env["DRAVCTL_STANDIN"] + "-traced"
    command, env = tool.command(tool.standin, ["--trace", name])
    model = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(model.stdout), daemon=True)
    reader.start()
    expected = [sig for _, sigs in sends for sig in sigs]
    try:
        dump, env = tool.command(tool.standin, ["--dump", name])
        if not wait_until_serving(dump, model, env, tries=200):
            raise SystemExit(f"the model {name} did not come up")
        batch = "".join(line + "\n" for line, _ in sends)
        check("-force -batch of every sending command",
              tool.run(["-force", "-batch", "-"], stdin=batch, env={"DRAVCTL_STANDIN": name}),
              (Match(r".*"), "", 0))
        deadline = time.monotonic() + 20
        while sum(line.startswith("-> ") for line in lines) < len(expected) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        model.terminate()
        model.wait()
        reader.join(timeout=10)

    def signature(line):
        words = line.split()
        sig = " ".join(words[1:3])
        after = words[4] if len(words) > 4 else ""
        if words[2] in ("HA_SET", "SNOOPING_OR_EVENT_INFO") and \
                ("=" not in after or after.startswith("type=")):
            sig += " " + after
        return sig
    sent = [signature(line) for line in lines if line.startswith("-> ")]
    if sent != expected:
        at = next((i for i, (a, b) in enumerate(zip(sent, expected)) if a != b),
                  min(len(sent), len(expected)))
        failures.append(f"messages sent: from request {at} on {sent[at:at + 3]!r}, "
                        f"expected {expected[at:at + 3]!r}")


def name_cases(tool):
    """Interface names that a batch line would read otherwise (a comment, a
    quote, a backslash in quotes) print quoted, so that a saved table replays;
    a name's byte that is not UTF-8 keeps the JSON valid (as \\u00ff)."""
    hash_name, quote_name, byte_name, mid_name = "#h0", '"q\\1', "\udcff0", 'd"2'
    lines = [
        (f"addr-2 {M1}", f' dev "{hash_name}" 0'),
        (f"addr-2 {M2}", ' dev "\\"q\\\\1" 0'),
        (f"addr-2 {M3}", f" dev {byte_name} 0 dev {mid_name} 4"),
    ]
    run_cases(tool, [(["bridge", "attach", "brq"], "", "", 0)])
    for argv in (["dev", hash_name, "addr-2", M1], ["dev", quote_name, "addr-2", M2],
                 ["dev", byte_name, "dev", mid_name, "4", "addr-2", M3]):
        check("ha add on " + " ".join(argv), tool.run(["ha", "add", "brq"] + argv), ("", "", 0))
    check("hd add on names to quote",
          tool.run(["hd", "add", "brq", "mac", MA, "id", MB, "dev", hash_name, "dev", quote_name]),
          ("", "", 0))
    ha_text = "".join(ha_line(0, key.split()[1], slots=()).rstrip("\n") + devs + "\n"
                      for key, devs in lines)
    hd_text = f'mac {MA} id {MB} dev "{hash_name}" dev "\\"q\\\\1" value 0\n'
    # The byte 0xff of a name is the character U+00FF in the JSON.
    with_byte = ha_json(0, M3, slots=((byte_name, 0), (mid_name, 4)))
    with_byte["slots"][0]["ifname"] = "\u00ff0"
    run_cases(tool, [
        (["ha", "show", "brq"], ha_text, "", 0),
        (["hd", "show", "brq"], hd_text, "", 0),
        (["-j", "ha", "show", "brq"],
         Json([ha_json(0, M1, slots=((hash_name, 0),)), ha_json(0, M2, slots=((quote_name, 0),)),
               with_byte]), "", 0),
    ])
    replay = "".join(f"ha add brq {line}\n" for line in ha_text.splitlines()) + \
        "".join(f"hd add brq {line}\n" for line in hd_text.splitlines())
    run_cases(tool, [(["ha", "flush", "brq"], "", "", 0), (["hd", "flush", "brq"], "", "", 0)])
    check("replay of names to quote", tool.run(["-batch", "-"], stdin=replay), ("", "", 0))
    run_cases(tool, [
        (["ha", "show", "brq"], ha_text, "", 0),
        (["hd", "show", "brq"], hd_text, "", 0),
        (["hd", "flush", "brq"], "", "", 0),
    ])
    # A surrogate's bytes, a sequence beyond U+10FFFF and one cut short are
    # bytes each; the well-formed sequence before them is kept.
    broken_1 = os.fsdecode(b"\xc3\xa9\xed\xbf\xbf")
    broken_2 = os.fsdecode(b"\xf4\x90\x80\x80\xc2")
    entry = hd_json(MA, MB, broken_1, broken_2, 0)
    entry["slots"][0]["ifname"] = "\u00e9\u00ed\u00bf\u00bf"
    entry["slots"][1]["ifname"] = "\u00f4\u0090\u0080\u0080\u00c2"
    # Overlong forms of two, three and four bytes.
    overlong_1 = os.fsdecode(b"\xc1\xbfo")
    overlong_2 = os.fsdecode(b"\xe0\x9f\xbf\xf0\x8f\xbf\xbf")
    overlong = hd_json(MC, MB, overlong_1, overlong_2, 0)
    overlong["slots"][0]["ifname"] = "\u00c1\u00bfo"
    overlong["slots"][1]["ifname"] = "\u00e0\u009f\u00bf\u00f0\u008f\u00bf\u00bf"
    run_cases(tool, [
        (["hd", "add", "brq", "mac", MA, "id", MB, "dev", broken_1, "dev", broken_2], "", "", 0),
        (["hd", "add", "brq", "mac", MC, "id", MB, "dev", overlong_1, "dev", overlong_2], "", "", 0),
        (["-j", "hd", "show", "brq"], Json([entry, overlong]), "", 0),
        (["bridge", "detach", "brq"], "", "", 0),
    ])


def syntax_cases(tool):
    """Numbers and MAC addresses whose sign, prefix or digits are wrong, and
    batch lines at the length limit and one past it."""
    number_label = 'ha add: value-a "{0}" is not a number'
    for word in ("-", "0x", "-0x", "+", "+1", "0x-1", "--1", "1-", "0xg", " 1", ""):
        check(f"value-a {word!r}", tool.run(["ha", "add", "br5", "dev", "d0", "addr-2", M1,
                                             "value-a", word]),
              usage(number_label.format(word), 'Try "dravctl ha add help".'))
    mac_label = 'ha add: addr-1 "{0}" is not a MAC address (aa:bb:cc:dd:ee:ff)'
    for word in ("02::00:00:00:00", "+2:00:00:00:00:01", "-2:00:00:00:00:01",
                 "0x2:00:00:00:00:01", "002:00:00:00:00:01", "02:00:00:00:00:001",
                 "02:00:00:000:00:01", "02:00:00:00:00:01:", ":02:00:00:00:00:01",
                 "02:00:00:00:00", "02:00:00:00:00:01:02", "02-00-00-00-00-01"):
        check(f"addr-1 {word!r}", tool.run(["ha", "add", "br5", "dev", "d0", "addr-2", M1,
                                            "addr-1", word]),
              usage(mac_label.format(word), 'Try "dravctl ha add help".'))
    # What is well-formed: one digit a group, upper case, hex and negative hex.
    run_cases(tool, [
        (["bridge", "attach", "br5"], "", "", 0),
        (["ha", "add", "br5", "dev", "d0", "addr-2", "2:A:0:0:0:1", "value-a", "-0x8000",
          "value-e", "0X7fffffff"], "", "", 0),
        (["ha", "show", "br5"], ha_line(-32768, "02:0a:00:00:00:01", e=2147483647), "", 0),
        (["ha", "flush", "br5"], "", "", 0),
    ])
    # A line of 4095 bytes (blanks after the command) runs; one of 4096 does
    # not, with or without its newline, and nothing of it is sent.
    command = "ha add br5 dev d0 addr-2 " + M1
    at_limit = command + " " * (4095 - len(command))
    for label, text, want in [
        ("a line of 4095 bytes", at_limit + "\n", ("", "", 0)),
        ("a last line of 4095 bytes", at_limit, ("", "", 0)),
        ("a line of 4096 bytes", at_limit + " \n",
         ("", "dravctl: line longer than 4095 characters\nCommand failed -:1\n", 1)),
        ("a last line of 4096 bytes", at_limit + " ",
         ("", "dravctl: line longer than 4095 characters\nCommand failed -:1\n", 1)),
    ]:
        run_cases(tool, [(["ha", "flush", "br5"], "", "", 0)])
        check(f"-batch with {label}", tool.run(["-batch", "-"], stdin=text), want)
        check(f"after -batch with {label}", tool.run(["ha", "show", "br5"]),
              (ha_line(0, M1) if want[2] == 0 else "", "", 0))
    tool.run(["bridge", "detach", "br5"])


def long_line_cases(tool):
    """A batch line far longer than the limit costs no more memory than one
    at it: it is refused as too long and, with -force, the lines after it
    run. Where the build lets the test cap the tool's memory (the
    sanitizer's allocation limit, or an address space limit on the host), a
    reader that kept the whole line would run out of memory part way."""
    with open(tool.dravctl, "rb") as elf:
        program = elf.read()
        sanitized = b"libasan" in program or b"AddressSanitizer" in program
    env = dict(tool.env)
    limit = None
    if sanitized:
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                          "allocator_may_return_null=1", "max_allocation_size_mb=8"]))
    elif not tool.emulator:
        limit = 64 << 20

    def capped():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    text = "bridge attach br8\n" + "x" * (96 << 20) + "\nbridge detach br8\nbridge attach br8\n"
    command, run_env = tool.command(tool.dravctl, ["-force", "-batch", "-"], env)
    done = subprocess.run(command, env=run_env, input=text.encode(), capture_output=True,
                          preexec_fn=capped, timeout=120, check=False)
    check("-force -batch with a line of 96 MiB",
          (done.stdout.decode(), done.stderr.decode(errors="replace"), done.returncode),
          ("", "dravctl: line longer than 4095 characters\nCommand failed -:2\n", 1))
    # The lines after the long one ran: detached, then attached again.
    check("after the line of 96 MiB", tool.run(["bridge", "detach", "br8"]), ("", "", 0))


def whole_entry_cases(tool, workdir):
    """An HA add on one interface that the library's add cannot carry (a slot
    value, a flag, an interface by index) is sent whole; and a table write of
    more entries than the tool's first buffer holds."""
    lo = socket.if_nametoindex("lo")
    run_cases(tool, [(["bridge", "attach", "brw"], "", "", 0)])
    for extra, slots, flags, show in [
        (["local"], (("d0", 0),), ("local",), " local"),
        (["aggr"], (("d0", 0),), ("aggr",), " aggr"),
        (["flags", "0x40"], (("d0", 0),), (), " flags 0x40"),
        (["7"], (("d0", 7),), (), ""),
    ]:
        check("ha add dev d0 " + " ".join(extra),
              tool.run(["ha", "add", "brw", "addr-2", M1, "dev", "d0"] + extra), ("", "", 0))
        entry = ha_json(0, M1, slots=slots, flags=flags)
        if show == " flags 0x40":
            entry["entry_flags"] = 0x40
        check("-j ha show after dev d0 " + " ".join(extra), tool.run(["-j", "ha", "show", "brw"]),
              (Json([entry]), "", 0))
        check("ha show after dev d0 " + " ".join(extra), tool.run(["ha", "show", "brw"]),
              (ha_line(0, M1, slots=slots, flags=show), "", 0))
    check("ha add dev ifN", tool.run(["ha", "add", "brw", "addr-2", M1, "dev", f"if{lo}"]),
          ("", "", 0))
    check("ha show after dev ifN", tool.run(["ha", "show", "brw"]),
          (ha_line(0, M1, slots=(("lo", 0),)), "", 0))
    # 17 entries: the buffer of 8 grows twice, and every entry keeps its bytes.
    d0, d1 = socket.if_nametoindex("d0"), socket.if_nametoindex("d1")
    macs = [f"02:00:00:00:01:{i:02x}" for i in range(17)]
    path = os.path.join(workdir, "many.entries")
    with open(path, "w") as out:
        out.write("".join(tool.hd_hex(mac, MB, d0, d1, i) + "\n" for i, mac in enumerate(macs)))
    run_cases(tool, [
        (["table", "set", "brw", "hd", path], "", "", 0),
        (["hd", "show", "brw"],
         "".join(f"mac {mac} id {MB} dev d0 dev d1 value {i}\n" for i, mac in enumerate(macs)),
         "", 0),
        (["bridge", "detach", "brw"], "", "", 0),
    ])


def full_device_cases(tool):
    """Output that cannot be written is a failure with its reason, as ip has
    it: a command, help, -V and each line of a batch."""
    full = "dravctl: writing standard output failed: No space left on device\n"
    run_cases(tool, [(["bridge", "attach", "brf"], "", "", 0),
                     (["ha", "add", "brf", "dev", "d0", "addr-2", M1], "", "", 0)])
    for argv, stdin, err, code in [
        (["ha", "show", "brf"], None, full, 2),
        (["-j", "ha", "show", "brf"], None, full, 2),
        (["-j", "hd", "show", "brf"], None, full, 2),
        (["help"], None, full, 2),
        (["ha", "help"], None, full, 2),
        (["-V"], None, full, 2),
        # Nothing to write: nothing fails.
        (["bridge", "mode", "brf", "0"], None, "", 0),
        (["-batch", "-"], "ha show brf\nbridge mode brf 1\n", full + "Command failed -:1\n", 2),
        (["-force", "-batch", "-"], "ha show brf\nha show brf\nbridge mode brf 1\n",
         full + "Command failed -:1\nCommand failed -:2\n", 2),
    ]:
        check(f"dravctl {' '.join(argv)} > /dev/full",
              tool.run(argv, stdin=stdin, stdout="/dev/full"), ("", err, code))
    state = tool.dump(tool.env["DRAVCTL_STANDIN"])["bridges"]["brf"]
    if state.get("mode") != 1:
        failures.append(f"-force ran past the failed output: mode {state.get('mode')!r}")
    tool.run(["bridge", "detach", "brf"])


def in_namespace(argv):
    """Re-runs this script in a network namespace with the interfaces it needs."""
    if os.environ.get(NAMESPACE_MARK) != "1":
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        return subprocess.call(["unshare", "--net", "--", sys.executable] + argv, env=env)
    return None


def grammar_walk(tool):
    """Walks the grammar as the tool's help gives it (each object, each of
    its commands, each word of the command's usage) and fails for every
    word that no command line of this suite gave to that command: a new
    keyword, or a new value word such as "on", comes with a case here.
    Objects and commands may be abbreviated, as the tool reads them."""
    def resolve(word, names):
        exact = [n for n in names if n == word]
        begun = [n for n in names if n.startswith(word)]
        return exact[0] if exact else begun[0] if len(begun) == 1 else None

    def help_of(*words):
        return tool.run(list(words) + ["help"])[0]

    line = next(l for l in help_of().splitlines() if "OBJECT  := {" in l)
    objects = [w for w in line.split("{", 1)[1].rsplit("}", 1)[0].split() if w not in ("|", "help")]
    usage = {}
    for obj in objects:
        command = None
        for text in help_of(obj).splitlines():
            if text.startswith("where"):
                break
            words = text.split()
            if words[:1] == ["Usage:"]:
                words = words[1:]
            if words[:2] == ["dravctl", obj]:
                command = words[2]
                usage[(obj, command)] = set()
                words = words[3:]
            elif words[:1] and words[0].startswith("("):
                continue
            usage[(obj, command)].update(w for w in words if re.fullmatch(r"[a-z][a-z0-9-]*", w))
    commands = {}
    for obj, command in usage:
        commands.setdefault(obj, []).append(command)

    given = {key: set() for key in usage}
    for argv in tool.given:
        for at in range(len(argv) - 1):
            obj = resolve(argv[at], objects)
            command = obj and resolve(argv[at + 1], commands[obj])
            if command:
                given[(obj, command)].update(argv[at + 2:])
                break
    for (obj, command), words in usage.items():
        for word in sorted(words - given[(obj, command)]):
            failures.append(f"grammar: no command line of cli_test.py gives {obj} {command} "
                            f"the word {word!r} of its usage")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dravctl", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--redirect", required=True)
    parser.add_argument("--scripted", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root for a network namespace with a veth pair")
        return SKIP
    code = in_namespace(sys.argv)
    if code is not None:
        return code
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"], check=True)
    # Names that a batch line would read otherwise, and one that is not UTF-8.
    subprocess.run(["ip", "link", "add", "#h0", "type", "veth", "peer", "name", '"q\\1'],
                   check=True)
    subprocess.run([b"ip", b"link", b"add", b"\xff0", b"type", b"veth", b"peer", b"name", b'd"2'],
                   check=True)
    subprocess.run([b"ip", b"link", b"add", b"\xc3\xa9\xed\xbf\xbf", b"type", b"veth", b"peer",
                    b"name", b"\xf4\x90\x80\x80\xc2"], check=True)
    subprocess.run([b"ip", b"link", b"add", b"\xc1\xbfo", b"type", b"veth", b"peer", b"name",
                    b"\xe0\x9f\xbf\xf0\x8f\xbf\xbf"], check=True)
    d0, d1 = socket.if_nametoindex("d0"), socket.if_nametoindex("d1")

    name = f"cli-test-{os.getpid()}"
    tool = Tool(args, name)
    model = tool.serve(name)
    tool.model = model
    try:
        with tempfile.TemporaryDirectory() as workdir:
            main_cases(tool, d0, d1)
            usage_cases(tool)
            help_cases(tool)
            batch_cases(tool, workdir)
            loaded_cases(tool, workdir)
            unprivileged_cases(tool)
            cause_cases(tool)
            shape_cases(tool, workdir)
            edge_cases(tool)
            entry_word_cases(tool)
            trace_cases(tool, workdir)
            name_cases(tool)
            syntax_cases(tool)
            whole_entry_cases(tool, workdir)
            long_line_cases(tool)
            full_device_cases(tool)
            late_reply_case(tool)
            grammar_walk(tool)
    finally:
        model.terminate()
        model.wait()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
