#!/usr/bin/env python3
"""Lines of `ha show` and `hd show` whose every field is set, many at the ends
of their widths, as text and as JSON, and read back: each text line given
to `ha add BR` or `hd add BR` in a batch makes an entry equal to the one
shown, field by field in the model's state.

    round_trip_test.py --dravctl PATH --standin PATH --redirect PATH --scripted PATH
                       [--emulator "CMD ARGS"]

Runs as the tool's own test does (cli_test.py, whose driver it borrows): in
a network namespace of its own with a veth pair; without root it is
skipped (exit 77).
"""
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import cli_test  # noqa: E402
from harness import parser  # noqa: E402
from cli_test import Json, Tool, check, failures  # noqa: E402

# An interface index that no interface has: the tool shows it as if<index>.
NO_SUCH_INDEX = 4294967295


def ha_entry(value_a, addr_1, addr_2, addr_3, b, c, d, e, slots, flags):
    return {"value_a": value_a, "addr_1": addr_1, "addr_2": addr_2, "addr_3": addr_3,
            "value_b": b, "value_c": c, "value_d": d, "value_e": e,
            "if_slots": [{"if_index": index, "if_value": value} for index, value in slots],
            "entry_flags": flags}


def hd_entry(mac, ident, index_1, index_2, value):
    return {"mac_addr": mac, "id": ident, "if_index_1": index_1, "if_index_2": index_2,
            "entry_value": value}


def slot_json(index, name):
    return ({"ifname": name, "ifindex": index} if name else {"ifindex": index})


def cases(tool, workdir):
    d0, d1, lo = (socket.if_nametoindex(n) for n in ("d0", "d1", "lo"))
    names = {d0: "d0", d1: "d1", lo: "lo"}
    # Every field differs from its neighbours and from zero; the flags carry
    # local (0x10), aggr (0x04) and bits the tool names only as a number.
    ha = [
        ha_entry(-32768, "ff:ff:ff:ff:ff:fe", "02:00:00:00:00:01", "80:00:00:00:00:01",
                 65535, 1, 32767, -2147483648, [(d0, 255), (d1, 1), (lo, 128)], 0xFF),
        # An empty slot with a value of its own, before none: it keeps its place.
        ha_entry(32767, "01:02:03:04:05:06", "02:00:00:00:00:02", "0a:0b:0c:0d:0e:0f",
                 1, 65535, -32768, 2147483647, [(d1, 9), (0, 5), (0, 0)], 0x50),
        ha_entry(-1, "7f:ff:ff:ff:ff:ff", "02:00:00:00:00:03", "00:00:00:00:00:09",
                 0x8000, 0x7FFF, -1, -1, [(NO_SUCH_INDEX, 3), (0, 0), (d0, 200)], 0x84),
    ]
    hd = [
        hd_entry("02:00:00:00:01:01", "ff:ff:ff:ff:ff:ff", d0, d1, -2147483648),
        hd_entry("02:00:00:00:01:02", "80:00:00:00:00:01", d1, lo, 2147483647),
        hd_entry("02:00:00:00:01:03", "00:00:00:00:00:7f", lo, d0, -1),
        # An interface by an index that names none here is read back by it.
        hd_entry("02:00:00:00:01:04", "00:00:00:00:00:01", NO_SUCH_INDEX, d1, 1),
    ]
    state = {"bridges": {"brs": {"mode": 1, "ha": ha, "hd": hd}, "brr": {"mode": 0}}}
    path = os.path.join(workdir, "extremes.json")
    with open(path, "w") as out:
        json.dump(state, out)

    def name_of(index):
        return names.get(index, f"if{index}")

    def ha_text(e):
        line = " ".join(f"{word} {e[key]}" for word, key in (
            ("value-a", "value_a"), ("addr-2", "addr_2"), ("addr-1", "addr_1"),
            ("addr-3", "addr_3"), ("value-b", "value_b"), ("value-c", "value_c"),
            ("value-d", "value_d"), ("value-e", "value_e")))
        slots = e["if_slots"]
        last = max(i for i, s in enumerate(slots) if s["if_index"] or s["if_value"])
        for s in slots[:last + 1]:
            line += f" dev {name_of(s['if_index'])} {s['if_value']}"
        flags = e["entry_flags"]
        line += " local" if flags & 0x10 else ""
        line += " aggr" if flags & 0x04 else ""
        rest = flags & ~0x14
        return line + (f" flags 0x{rest:02x}" if rest else "") + "\n"

    def ha_shown(e):
        flags = e["entry_flags"]
        return {"value_a": e["value_a"], "addr_2": e["addr_2"], "addr_1": e["addr_1"],
                "addr_3": e["addr_3"], "value_b": e["value_b"], "value_c": e["value_c"],
                "value_d": e["value_d"], "value_e": e["value_e"],
                "slots": [dict(slot_json(s["if_index"], names.get(s["if_index"])),
                               value=s["if_value"]) for s in e["if_slots"]],
                "flags": [w for w, bit in (("local", 0x10), ("aggr", 0x04)) if flags & bit],
                "entry_flags": flags}

    def hd_text(e):
        return (f"mac {e['mac_addr']} id {e['id']} dev {name_of(e['if_index_1'])} "
                f"dev {name_of(e['if_index_2'])} value {e['entry_value']}\n")

    def hd_shown(e):
        return {"mac": e["mac_addr"], "id": e["id"],
                "slots": [slot_json(e[k], names.get(e[k])) for k in ("if_index_1", "if_index_2")],
                "value": e["entry_value"]}

    name = tool.env["DRAVCTL_STANDIN"]
    model = tool.serve(name, load=path)
    try:
        shown_and_read_back(tool, name, ha, hd, ha_text, ha_shown, hd_text, hd_shown)
    finally:
        model.terminate()
        model.wait()


def shown_and_read_back(tool, name, ha, hd, ha_text, ha_shown, hd_text, hd_shown):
    ha_lines = "".join(ha_text(e) for e in ha)
    hd_lines = "".join(hd_text(e) for e in hd)
    check("ha show", tool.run(["ha", "show", "brs"]), (ha_lines, "", 0))
    check("-j ha show", tool.run(["-j", "ha", "show", "brs"]),
          (Json([ha_shown(e) for e in ha]), "", 0))
    check("hd show", tool.run(["hd", "show", "brs"]), (hd_lines, "", 0))
    check("-j hd show", tool.run(["-j", "hd", "show", "brs"]),
          (Json([hd_shown(e) for e in hd]), "", 0))

    # Read back: each line after "ha add brr" / "hd add brr".
    batch = "".join("ha add brr " + line for line in ha_lines.splitlines(keepends=True))
    batch += "".join("hd add brr " + line for line in hd_lines.splitlines(keepends=True))
    check("-batch of the lines shown", tool.run(["-batch", "-"], stdin=batch), ("", "", 0))
    check("ha show of the lines read back", tool.run(["ha", "show", "brr"]), (ha_lines, "", 0))
    check("hd show of the lines read back", tool.run(["hd", "show", "brr"]), (hd_lines, "", 0))
    bridges = tool.dump(name)["bridges"]
    for table in ("ha", "hd"):
        if bridges["brr"].get(table) != bridges["brs"].get(table):
            failures.append(f"{table} read back: {bridges['brr'].get(table)!r}, "
                            f"shown from {bridges['brs'].get(table)!r}")


def main():
    args = parser("dravctl", "standin", "redirect", "scripted", first_preload=False).parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root for a network namespace with a veth pair")
        return cli_test.SKIP
    code = cli_test.in_namespace(sys.argv)
    if code is not None:
        return code
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"], check=True)
    name = f"cli-round-trip-{os.getpid()}"
    tool = Tool(args, name)
    with tempfile.TemporaryDirectory() as workdir:
        cases(tool, workdir)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
