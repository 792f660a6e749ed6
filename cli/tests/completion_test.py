#!/usr/bin/env python3
"""Drives the bash completion of dravctl as bash does: COMP_WORDS and
COMP_CWORD set, the completion function called, COMPREPLY read back.

    completion_test.py COMPLETION_FILE
"""
import subprocess
import sys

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
CASES = [
    ([""], OBJECTS),
    (["h"], ["ha", "hd", "help"]),
    (["-j", "-p", "f"], ["fdb"]),
    (["-"], ["-Version", "-help", "-json", "-pretty", "-batch", "-force"]),
    (["help", "t"], ["table"]),
    (["ha", ""], ["add", "set", "aggr", "del", "toggle-local", "aging", "flush", "show", "help"]),
    (["hd", "d"], ["del"]),
    # Abbreviated object and command, as the tool reads them.
    (["b", "s", "br0", "path"], ["path-switch", "path-switch-adv"]),
    (["ha", "add", "br0", "addr"], ["addr-1", "addr-2", "addr-3"]),
    (["ha", "set", "br0", "addr"], ["addr-1", "addr-2"]),
    (["ha", "add", "br0", "dev", "l"], ["lo"]),
    (["ha", "add", "br0", "value-a", ""], []),
    (["ha", "add", ""], []),
    (["ha", "show", "br0", ""], ["secondary"]),
    (["link", "set", ""], ["dev", "bridge", "group", "broadcast", "type", "compat", "class",
                           "path", "needha"]),
    (["link", "set", "dev", "lo", "bridge", "br0", "needha", ""], ["on", "off"]),
    (["hd", "del", "br0", ""], ["mac", "id"]),
    (["fdb", "del", "br0", ""], ["port", "name"]),
    (["table", "show", "br0", "h"], ["ha", "hd", "ha-secondary"]),
    (["frob", ""], []),
]


def main():
    completion = sys.argv[1]
    failures = 0
    for typed, expected in CASES:
        done = subprocess.run(["bash", "-c", DRIVER, "driver", completion, "dravctl"] + typed,
                              capture_output=True, text=True, timeout=30)
        offers = [line for line in done.stdout.splitlines() if line]
        if done.returncode != 0 or sorted(offers) != sorted(expected) or done.stderr:
            failures += 1
            print(f"FAILED: dravctl {' '.join(typed)!r}: {offers} (stderr {done.stderr!r}), "
                  f"expected {expected}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
