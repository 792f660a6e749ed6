#!/usr/bin/env python3
"""Each record field under its one word, and with the same value, in the four
places that show it: the stand-in's trace, the dissector (tshark's PDML),
the state file (--dump-to) and --compare's divergences.

The fields come from the wire description's rows (--description, the JSON
that describe_wire writes), so that a row added to a record is checked here
with no change to this file. What the test keeps of its own is which records
each place shows (PLACES) and the commands that make the traffic.

One run of the tool (-batch) against a stand-in that holds a state made
from the rows, with --trace, --pcap and --dump-to, sends a request of every
kind of payload; a table write carries one HA and one HD entry whose every
number has its top bit set, so that a signed field reads negative and an
unsigned one does not, in every place alike. --compare then reads the
capture against the same state with every field of its entries changed,
which names each field of a table read's entries as it diverges.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Programs, fail, failures, parser  # noqa: E402
from standin_ready import wait_until_serving  # noqa: E402
from tshark_complaints import complaints  # noqa: E402

BRIDGE = "wbr0"

# Which records each place shows, and the words of them that it shows by
# another means: the state file keys a setting by its interface index and
# keeps a delete by name as the name alone; the trace and the state file
# have no header, and --compare names what a table read returns.
PLACES = {
    "trace": {"records": ["ha_entry", "ha_if_slot", "hd_entry", "if_settings", "couple",
                          "fdb_name", "fdb_port"], "except": set(), "words": True},
    "dissector": {"records": ["header", "ha_entry", "ha_if_slot", "hd_entry", "if_settings",
                              "couple", "fdb_name", "fdb_port"], "except": set(),
                  "words": True},
    "state file": {"records": ["ha_entry", "ha_if_slot", "hd_entry", "if_settings", "couple",
                              "fdb_name", "fdb_port"],
                   "except": {("if_settings", "if_index"), ("fdb_name", "name_len")},
                   "words": True},
    "--compare": {"records": ["ha_entry", "ha_if_slot", "hd_entry"], "except": set(),
                  "words": False},
}

def check(condition, text):
    if not condition:
        fail(text)
    return condition


# ------------------------------------------------------------ the records

class Records:
    def __init__(self, description):
        self.records = description["records"]
        self.words = {m["word"]: m["signed"] for m in description["messages"] if "word" in m}

    def rows(self, record):
        return self.records[record]["rows"]

    def size(self, record):
        return self.records[record]["size"]


def number_bytes(value, size, order):
    return (value & ((1 << (8 * size)) - 1)).to_bytes(size, order)


def number_value(row, data, order):
    value = int.from_bytes(data, order)
    if row["show"] == "signed" and value >= 1 << (8 * row["size"] - 1):
        value -= 1 << (8 * row["size"])
    return value


def make_entry(records, record, order, seed, top_bit):
    """An entry of `record` with every field non-zero and its own: numbers
    `seed + i` (with the top bit set where `top_bit`), addresses and bytes
    from the same seed."""
    out = bytearray(records.size(record))
    for i, row in enumerate(records.rows(record)):
        at, size = row["offset"], row["size"]
        if row["show"] in ("signed", "unsigned", "hex"):
            value = seed + i
            if top_bit:
                value |= 1 << (8 * size - 1)
            out[at:at + size] = number_bytes(value, size, order)
        elif row["show"] == "slots":
            step = records.size(row["slot"])
            for slot in range(row["count"]):
                out[at + slot * step:at + (slot + 1) * step] = make_entry(
                    records, row["slot"], order, seed + 16 * (slot + 1), top_bit)
        elif row["show"] == "text":
            out[at:at + min(size, 4)] = b"wtxt"[:size]
        else:
            out[at:at + size] = bytes([0x02] + [(seed + i + k) & 0xFF for k in range(1, size)])
    return bytes(out)


def shown(row, data, order):
    """A field's value as the places agree to give it: a number as a
    number, an address and bytes as lowercase hex without separators."""
    if row["show"] in ("signed", "unsigned", "hex"):
        return number_value(row, data, order)
    return data.hex()


def fields_of(records, record, data, order, prefix=""):
    """{path: (record, row, value)} of an entry, its slots as
    word[i].slot_word."""
    out = {}
    for row in records.rows(record):
        at, size = row["offset"], row["size"]
        if row["show"] == "slots":
            step = records.size(row["slot"])
            for slot in range(row["count"]):
                out.update(fields_of(records, row["slot"], data[at + slot * step:at + (slot + 1) *
                                                             step], order,
                                     "%s%s[%d]." % (prefix, row["word"], slot)))
        else:
            out[prefix + row["word"]] = (record, row, shown(row, data[at:at + size], order))
    return out


def normal(text):
    """A value as one of the places prints it, made comparable: a number
    (decimal or 0x hex) as a number, anything else as lowercase hex
    digits."""
    text = str(text).strip().strip('"')
    try:
        return int(text, 0)
    except ValueError:
        return re.sub(r"[^0-9a-f]", "", text.lower())


def state_entry(records, record, data, order):
    """An entry as the state file holds it, made from the rows."""
    out = {}
    for row in records.rows(record):
        at, size = row["offset"], row["size"]
        part = data[at:at + size]
        if row["show"] in ("signed", "unsigned", "hex"):
            out[row["word"]] = number_value(row, part, order)
        elif row["show"] == "mac":
            out[row["word"]] = ":".join("%02x" % b for b in part)
        elif row["show"] == "reserved":
            out[row["word"]] = part.hex()
        elif row["show"] == "slots":
            step = records.size(row["slot"])
            out[row["word"]] = [state_entry(records, row["slot"], part[i * step:(i + 1) * step],
                                            order) for i in range(row["count"])]
    return out


# ------------------------------------------------------------ the places

def trace_fields(text):
    """{message: {path: value}} of the trace's request lines, a path's
    value from the first line of its message that has it."""
    found = {}
    for line in text.splitlines():
        if not line.startswith("-> "):
            continue
        parts = line.split(" ", 3)
        if len(parts) < 4:
            continue
        pairs = dict(re.findall(r'(?:^| )([a-z_0-9\[\].]+)=("(?:[^"\\]|\\.)*"|\S+)', parts[3]))
        for key, value in pairs.items():
            found.setdefault(parts[2], {}).setdefault(key, value)
    return found


def leaf(path):
    return re.sub(r"\[\d+\]", "", path).split(".")[-1]


def state_words(value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            if not key.isdigit():
                out.add(key)
            state_words(item, out)
    elif isinstance(value, list):
        for item in value:
            state_words(item, out)
    return out


def dissector_fields(tshark, dissector, capture, env):
    """[(message, [(word, show)])] of each packet, from tshark's PDML."""
    command = [tshark, "-n", "-X", "lua_script:" + dissector, "-r", capture, "-T", "pdml"]
    done = subprocess.run(command, capture_output=True, text=True, check=False, env=env,
                          timeout=300)
    said = complaints(done)
    check(not said, "tshark: %s" % "; ".join(said))
    packets = []
    for packet in ElementTree.fromstring(done.stdout).findall("packet"):
        fields = []
        for proto in packet.findall("proto"):
            if proto.get("name") != "dravctl":
                continue
            for field in proto.iter("field"):
                name = field.get("name", "")
                if name.startswith("dravctl."):
                    fields.append((name[len("dravctl."):], field.get("show")))
        message = next((show for name, show in fields if name == "type"), None)
        packets.append((message, fields))
    return packets


# ------------------------------------------------------------ running

class Setup(Programs):
    """The build's programs behind the emulator, and the files of the run."""

    def __init__(self, args, work):
        super().__init__(args)
        self.work = work

    def path(self, name):
        return os.path.join(self.work, name)


def tool_lines(table_ha, table_hd):
    """The tool's batch: a request of every payload that carries a record
    or a word (SENT_WORDS: the words' values), and the reads that --compare
    looks into. offered_words() adds the plain words that the tool offers
    under their word in bridge set."""
    return [
        "bridge mode %s 1" % BRIDGE,
        "bridge set %s tcpsp -5" % BRIDGE,
        "bridge set %s followre -6" % BRIDGE,
        "bridge set %s flood-limit 77" % BRIDGE,
        "bridge set %s end-marker-timeout -8" % BRIDGE,
        "bridge set %s path-switch-adv 1537 -9" % BRIDGE,
        "bridge set %s couple wa wb -10" % BRIDGE,
        "ha aging %s -11" % BRIDGE,
        "fdb hold-time %s -12" % BRIDGE,
        "link set dev lo bridge %s group -13 -14" % BRIDGE,
        "link set dev lo bridge %s broadcast on" % BRIDGE,
        "link set dev lo bridge %s type -15" % BRIDGE,
        "link set dev lo bridge %s compat -16" % BRIDGE,
        "link set dev lo bridge %s class -17" % BRIDGE,
        "link set dev lo bridge %s path -18" % BRIDGE,
        "link set dev lo bridge %s needha on" % BRIDGE,
        "fdb del %s port -19" % BRIDGE,
        "fdb del %s name weth1" % BRIDGE,
        "table set %s ha %s" % (BRIDGE, table_ha),
        "table set %s hd %s" % (BRIDGE, table_hd),
        "ha show %s" % BRIDGE,
        "hd show %s" % BRIDGE,
    ]


# The word requests that tool_lines() sends, with their values, as the
# trace and the state file must give them back.
SENT_WORDS = (("mode", 1), ("tcp_sp", -5), ("flood_limit", 77), ("ha_aging", -11),
              ("fdb_hold_time", -12))


def offered_words(description, usage, lines):
    """A line of the batch and a value for every plain word of the
    description that tool_lines() does not send and that the tool's usage of
    bridge set offers under its word (an underscore as a hyphen, or left
    out: "storm-hold N", "tcpsp N"), so that such a request is checked here
    with no line of its own. A word that the tool offers otherwise needs its
    line in tool_lines(), or the checks below name it."""
    given = {line.split()[3] for line in lines if line.startswith("bridge set ")}
    out = []
    for m in description["messages"]:
        word = m.get("word")
        if not word or "call" not in m:
            continue
        for keyword in (word.replace("_", "-"), word.replace("_", "")):
            if keyword not in given and re.search(r"(?<![\w-])%s N\b" % re.escape(keyword),
                                                  usage):
                value = -(20 + len(out)) if m["signed"] else 20 + len(out)
                out.append(("bridge set %s %s %d" % (BRIDGE, keyword, value), word, value))
                given.add(keyword)
                break
    return out


def main():
    options = parser("standin", "redirect", "tool", "description", "dissector",
                     description=__doc__.splitlines()[0])
    options.add_argument("--tshark", default="tshark")
    options.add_argument("--order", choices=("little", "big"), required=True,
                         help="the byte order of the programs' target")
    args = options.parse_args()
    with open(args.description) as f:
        description = json.load(f)
    records = Records(description)
    order = args.order

    with tempfile.TemporaryDirectory() as work:
        setup = Setup(args, work)
        home = setup.path("home")
        os.mkdir(home)
        tshark_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        tshark_env.pop("WIRESHARK_CONFIG_DIR", None)

        # The state that the stand-in holds first, and the same state with
        # every field of its entries changed, for --compare.
        held = {"ha_entry": make_entry(records, "ha_entry", order, 0x21, False),
                "hd_entry": make_entry(records, "hd_entry", order, 0x31, False)}
        changed = {record: bytes((b + 1) & 0xFF for b in data) for record, data in held.items()}

        def state(entries):
            return {"bridges": {BRIDGE: {
                "mode": 0,
                "ha": [state_entry(records, "ha_entry", entries["ha_entry"], order)],
                "hd": [state_entry(records, "hd_entry", entries["hd_entry"], order)]}}}
        with open(setup.path("held.json"), "w") as f:
            json.dump(state(held), f)
        with open(setup.path("changed.json"), "w") as f:
            json.dump(state(changed), f)

        # The entries that the table writes carry: every number with its top
        # bit set.
        written = {"ha_entry": make_entry(records, "ha_entry", order, 0x41, True),
                   "hd_entry": make_entry(records, "hd_entry", order, 0x51, True)}
        for record, data in written.items():
            with open(setup.path(record + ".hex"), "w") as f:
                f.write(data.hex() + "\n")
        lines = tool_lines(setup.path("ha_entry.hex"), setup.path("hd_entry.hex"))
        help_command, help_env = setup.command(args.tool, ["help", "bridge"], {})
        usage = subprocess.run(help_command, env=help_env, capture_output=True, text=True,
                               check=False, timeout=120)
        check(usage.returncode == 0, "dravctl help bridge: exit %d, %s" % (usage.returncode,
                                                                          usage.stderr))
        offered = offered_words(description, usage.stdout, lines)
        with open(setup.path("batch"), "w") as f:
            f.write("\n".join(lines + [line for line, _, _ in offered]) + "\n")

        capture, trace, dumped = setup.path("words.pcap"), setup.path("trace"), setup.path(
            "dumped.json")
        preload = setup.preload(args.redirect)
        name = "words%d" % os.getpid()
        command, env = setup.command(args.standin, ["--trace", "--load", setup.path("held.json"),
                                                    "--pcap", capture, name], {})
        with open(trace, "w") as out:
            served = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.PIPE,
                                      text=True)
            dump, dump_env = setup.command(args.standin, ["--dump", name], {})
            if not wait_until_serving(dump, served, env=dump_env, tries=3000):
                served.kill()
                fail("the stand-in did not serve: %s" % served.communicate()[1])
                return 1
            try:
                tool, tool_env = setup.command(args.tool, ["-batch", setup.path("batch")], {
                    "DRAVCTL_STANDIN": name, "DRAVCTL_STANDIN_UNPRIVILEGED": "1",
                    "LD_PRELOAD": preload})
                done = subprocess.run(tool, env=tool_env, capture_output=True, text=True,
                                      check=False, timeout=300)
                check(done.returncode == 0, "the tool's batch: exit %d, %s" %
                      (done.returncode, done.stderr))
                with open(dumped, "w") as f:
                    got = subprocess.run(dump, env=dump_env, stdout=f, check=False, timeout=120)
                check(got.returncode == 0, "--dump of the stand-in")
            finally:
                served.send_signal(signal.SIGINT)
                served.communicate(timeout=120)

        with open(trace) as f:
            traced = trace_fields(f.read())
        with open(dumped) as f:
            bridge = json.load(f)["bridges"][BRIDGE]
        packets = dissector_fields(args.tshark, args.dissector, capture, tshark_env)
        command, env = setup.command(args.standin, ["--compare", capture, "--load",
                                                    setup.path("changed.json"), "--json"], {})
        compared = subprocess.run(command, env=env, capture_output=True, text=True, check=False,
                                  timeout=300)
        divergences = json.loads(compared.stdout)["divergences"] if compared.stdout else []
        check(compared.returncode == 1 and divergences,
              "--compare against the changed state: exit %d, %s" % (compared.returncode,
                                                                  compared.stderr))

        # Every word that each place uses.
        used = {
            "trace": {leaf(path) for pairs in traced.values() for path in pairs},
            "dissector": {name for _, fields in packets for name, _ in fields},
            "state file": state_words(bridge, set()),
            "--compare": {leaf(d["field"]) for d in divergences},
        }
        for place, what in PLACES.items():
            for record in what["records"]:
                for row in records.rows(record):
                    if row["show"] == "slots" or (record, row["word"]) in what["except"]:
                        continue
                    check(row["word"] in used[place],
                          "%s: %s.%s is not shown under its word" % (place, record, row["word"]))
            if what["words"]:
                for word in records.words:
                    check(word in used[place],
                          "%s: the word request's %s is not shown under its word" %
                          (place, word))

        # The written entries' values, field by field, in each place: signed
        # where the row says, unsigned where it does not.
        for record, message in (("ha_entry", "HA_ADD"), ("hd_entry", "HD_ADD")):
            expected = fields_of(records, record, written[record], order)
            pairs = traced.get(message, {})
            stored = next((e for e in bridge[record[:2]]
                           if e == state_entry(records, record, written[record], order)), None)
            check(stored is not None, "state file: the written %s as its rows give it, in %s" %
                  (record, bridge[record[:2]]))
            dissected = next((fields for name, fields in packets if name == message), [])
            for path, (_, row, value) in expected.items():
                if row["show"] == "text":
                    continue
                check(path in pairs and normal(pairs[path].split(" ")[0]) == value,
                      "trace: %s %s is %r, the rows give %r" % (message, path, pairs.get(path),
                                                                 value))
                shows = [normal(show) for name, show in dissected if name == leaf(path)]
                check(value in shows, "dissector: %s %s shows %s, the rows give %r" %
                      (message, path, shows, value))
            # --compare names the held entry's fields as they diverge, with
            # the recorded value as the rows read it.
            read = {d["field"].split(".", 1)[1]: d for d in divergences
                    if d["field"].startswith("entry[0].") and
                    d["message"] == ("HA_GET_TABLE" if record == "ha_entry" else "HD_GET_TABLE")}
            for path, (_, row, value) in fields_of(records, record, held[record], order).items():
                if row["show"] == "text":
                    continue
                check(path in read and normal(read[path]["recorded"]) == value,
                      "--compare: %s entry[0].%s is %r, the rows give %r" %
                      (record, path, read.get(path), value))

        # The word requests' values, signed or unsigned as the module takes
        # them, in the trace and in the state file.
        for word, value in SENT_WORDS + tuple((word, value) for _, word, value in offered):
            check(any(pairs.get(word) == str(value) for pairs in traced.values()),
                  "trace: %s=%d" % (word, value))
            check(bridge.get(word) == value, "state file: %s is %r, sent %d" %
                  (word, bridge.get(word), value))

    print("%d failures" % len(failures) if failures else "every field agrees")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
