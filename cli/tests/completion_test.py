#!/usr/bin/env python3
"""Drives the bash completion of dravctl as bash does: COMP_WORDS and
COMP_CWORD set, the completion function called, COMPREPLY read back. The
completion reads the words it offers from the tool's help, so the tool is
on the PATH as "dravctl" (under the emulator where there is one).

    completion_test.py COMPLETION_FILE DRAVCTL [EMULATOR]
"""
import os
import shlex
import stat
import subprocess
import sys
import tempfile

DRIVER = r'''
[ -r /usr/share/bash-completion/bash_completion ] && source /usr/share/bash-completion/bash_completion
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_dravctl
printf '%s\n' "${COMPREPLY[@]}"
'''

OBJECTS = ["bridge", "link", "ha", "hd", "fdb", "table", "help"]

# The words typed so far (the last one is being completed) and the offers.
M = "02:00:00:00:00:01"

# The words typed so far (the last one is being completed) and the offers.
# The bridge dvbr0 is the only one in the test's network namespace.
CASES = [
    ([""], OBJECTS),
    (["h"], ["ha", "hd", "help"]),
    (["-j", "-p", "f"], ["fdb"]),
    (["-"], ["-Version", "-help", "-json", "-pretty", "-batch", "-force"]),
    (["help", "t"], ["table"]),
    (["help", "ha", "r"], ["replace"]),
    (["help", "hd", ""], ["add", "set", "del", "flush", "show"]),
    (["ha", ""], ["add", "set", "replace", "aggr", "del", "toggle-local", "aging", "flush", "show",
                  "help"]),
    (["hd", "d"], ["del"]),
    # An abbreviation that begins several names stands for none of them.
    (["ha", "a", "br0", ""], []),
    # Abbreviated object and command, as the tool reads them.
    (["b", "s", "br0", "path"], ["path-switch", "path-switch-adv"]),
    (["ha", "add", "br0", "addr"], ["addr-1", "addr-2", "addr-3"]),
    (["ha", "set", "br0", "addr"], ["addr-1", "addr-2", "addr-3"]),
    (["ha", "replace", "br0", "addr"], ["addr-1", "addr-2"]),
    # Keywords already given are not offered again; dev as often as it is taken.
    (["ha", "add", "br0", "addr-2", M, "addr"], ["addr-1", "addr-3"]),
    (["ha", "add", "br0", "addr-2", M, "dev", "lo", "local", "l"], []),
    (["ha", "aggr", "br0", "addr-2", M, "dev", "lo", "1", "dev", "lo", "d"], ["dev"]),
    (["ha", "aggr", "br0", "addr-2", M, "dev", "lo", "dev", "lo", "dev", "lo", "d"], []),
    (["hd", "add", "br0", "mac", M, "dev", "lo", "dev", "lo", ""], ["id", "value"]),
    (["ha", "add", "br0", "dev", "l"], ["lo"]),
    (["ha", "add", "br0", "value-a", ""], []),
    (["ha", "show", "br0", ""], ["secondary"]),
    # The note under a usage holds no keywords.
    (["ha", "set", "br0", ""], ["addr-2", "dev", "value-a", "addr-1", "addr-3", "value-b",
                                "value-c", "value-d", "value-e"]),
    (["bridge", "set", "br0", "couple", ""], []),
    (["ha", "show", "br0", "secondary", ""], []),
    (["link", "set", ""], ["dev", "bridge", "group", "broadcast", "type", "compat", "class",
                           "path", "needha"]),
    (["link", "set", "dev", "lo", "bridge", "br0", "needha", ""], ["on", "off"]),
    (["link", "set", "dev", "lo", ""], ["bridge", "group", "broadcast", "type", "compat", "class",
                                        "path", "needha"]),
    (["hd", "del", "br0", ""], ["mac", "id"]),
    (["fdb", "del", "br0", ""], ["port", "name"]),
    (["table", "show", "br0", "h"], ["ha", "hd", "ha-secondary"]),
    (["table", "show", "br0", ""], ["ha", "hd", "fdb", "ha-secondary", "0", "1", "2", "3", "4",
                                    "7", "8"]),
    (["table", "set", "br0", ""], ["ha", "hd", "0", "1", "5", "6"]),
    (["frob", ""], []),
]

# Bridge names come from the system's bridges.
BRIDGE_CASES = [
    (["ha", "add", ""], ["dvbr0"]),
    (["bridge", "detach", "dv"], ["dvbr0"]),
    (["link", "set", "dev", "lo", "bridge", ""], ["dvbr0"]),
]

NAMESPACE_MARK = "DRAVCTL_COMPLETION_TEST_IN_NAMESPACE"


def tool_on_path(directory, dravctl, emulator):
    """A "dravctl" in `directory` that runs the tool under test."""
    path = os.path.join(directory, "dravctl")
    with open(path, "w") as out:
        out.write("#!/bin/sh\nexec " + " ".join(shlex.quote(w) for w in emulator + [dravctl]) +
                  ' "$@"\n')
    os.chmod(path, stat.S_IRWXU)
    return dict(os.environ, PATH=directory + os.pathsep + os.environ["PATH"])


def main():
    completion, dravctl = sys.argv[1], sys.argv[2]
    emulator = shlex.split(sys.argv[3]) if len(sys.argv) > 3 else []
    cases = list(CASES)
    if os.geteuid() == 0:
        if os.environ.get(NAMESPACE_MARK) != "1":
            env = dict(os.environ, **{NAMESPACE_MARK: "1"})
            return subprocess.call(["unshare", "--net", "--", sys.executable] + sys.argv, env=env)
        subprocess.run(["ip", "link", "add", "dvbr0", "type", "bridge"], check=True)
        cases += BRIDGE_CASES
    else:
        print("the bridge names are not checked: needs root for a bridge in a namespace")
    failures = 0
    directory = tempfile.mkdtemp()
    env = tool_on_path(directory, dravctl, emulator)
    for typed, expected in cases:
        done = subprocess.run(["bash", "-c", DRIVER, "driver", completion, "dravctl"] + typed,
                              capture_output=True, text=True, timeout=60, env=env)
        offers = [line for line in done.stdout.splitlines() if line]
        if done.returncode != 0 or sorted(offers) != sorted(expected) or done.stderr:
            failures += 1
            print(f"FAILED: dravctl {' '.join(typed)!r}: {offers} (stderr {done.stderr!r}), "
                  f"expected {expected}")
    os.unlink(os.path.join(directory, "dravctl"))
    os.rmdir(directory)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
