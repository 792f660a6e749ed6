#!/usr/bin/env python3
"""Drives dravctl-standin's bash completion as bash does (COMP_WORDS and
COMP_CWORD set, the function called, COMPREPLY read back), with the program
on the PATH as "dravctl-standin", since the completion reads its options
and the fault rules' words from the program's usage. A model serves under
a name of the test's own, which the completion offers after --dump and
--fault.

    standin_completion_test.py COMPLETION_FILE DRAVCTL_STANDIN [EMULATOR]
"""
import os
import shlex
import subprocess
import sys
import tempfile
import time

DRIVER = r'''
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_dravctl_standin
printf '%s\n' "${COMPREPLY[@]}"
'''

NAME = f"completion-{os.getpid()}"

# The words typed so far (the last one is being completed) and the offers.
CASES = [
    (["--f"], ["--fallback-model", "--fault", "--faults"]),
    (["--pe"], ["--peer-pid"]),
    (["--dump", NAME[:-2]], [NAME]),
    (["--fault", NAME[:-2]], [NAME]),
    (["--fault", NAME, ""], ["add", "list", "del", "clear"]),
    (["--fault", NAME, "list", ""], ["--json"]),
    (["--fault", NAME, "add", "HA_ADD", ""],
     ["bridge", "nth", "every", "after", "times", "chance", "seed", "status", "no-reply",
      "lost-reply", "delay", "short"]),
    (["--fault", NAME, "add", "HA_ADD", "nth", "2", "s"], ["seed", "status", "short"]),
    # A word that takes a value: nothing to offer but what the user types.
    (["--fault", NAME, "add", "HA_ADD", "delay", ""], []),
    (["--fault", NAME, "add", "HA_ADD", "bridge", ""], []),
    (["--load", "sta"], ["state.json"]),
    (["--replay", "cap"], ["capture.pcap"]),
]


def main():
    completion, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    emulator = shlex.split(sys.argv[3]) if len(sys.argv) > 3 else []
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        bindir = os.path.join(scratch, "bin")
        os.mkdir(bindir)
        wrapper = os.path.join(bindir, "dravctl-standin")
        with open(wrapper, "w") as out:
            out.write("#!/bin/sh\nexec " + " ".join(shlex.quote(w) for w in emulator + [standin])
                      + ' "$@"\n')
        os.chmod(wrapper, 0o755)
        for name in ("state.json", "capture.pcap"):
            open(os.path.join(scratch, name), "w").close()
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
        model = subprocess.Popen(emulator + [standin, NAME], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while subprocess.run(emulator + [standin, "--dump", NAME], capture_output=True)\
                    .returncode != 0:
                if time.monotonic() > deadline:
                    sys.exit("the model did not start")
                time.sleep(0.1)
            for words, want in CASES:
                done = subprocess.run(["bash", "-c", DRIVER, "driver", completion,
                                       "dravctl-standin"] + words, capture_output=True,
                                      text=True, cwd=scratch, env=env, timeout=60)
                got = [w for w in done.stdout.splitlines() if w]
                if sorted(got) != sorted(want) or done.returncode != 0:
                    failures += 1
                    print(f"{' '.join(words)!r}: offered {got}, want {want} {done.stderr}")
        finally:
            model.terminate()
            model.wait()
    print(f"{len(CASES) - failures} of {len(CASES)} completions as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
