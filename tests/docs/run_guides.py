#!/usr/bin/env python3
"""Runs the command blocks of the project's guides as printed.

    run_guides.py [--check | --list] [--clone DIR | --tree DIR] [--keep] [GUIDE...]

Without options: clones the committed tree (HEAD) into a fresh directory and
runs there, guide after guide (README.md, standin/README.md,
CONTRIBUTING.md unless GUIDE names others), every block fenced as `sh`, each
in a `bash -e -o pipefail` of its own from the top of the clone. A block
whose fence names a file (```c file=app.c) is written to that file when it
is reached. `<!-- not run: REASON -->` on the line above a block leaves it
out. Files and background processes stay for the blocks after; the
processes are stopped at the end of each guide, which runs in a network
namespace of its own when the runner is root (the model's names are
abstract addresses of the namespace). The blocks' output goes to DIR.log
beside the clone DIR; the end of it is printed when a block fails.

--check only reads the guides and fails on what would let a command escape
the runner: a fence that does not say what it holds, a block indented as
code, a marker without a reason or without a block under it. --list prints
every block and what is done with it. --clone DIR clones into DIR (which
must not exist) instead of a temporary directory; --keep leaves it behind.
--tree DIR runs in the tree DIR as it is, uncommitted changes included
(the test command always clones).

The clone is lent what the virtual machines boot that is Debian's (under
build/vm/: the kernels, the unpacked kernel source and busybox), built first
in the source tree where it is missing, since the guides' network
namespaces reach no package archive; everything of the project is built in
the clone.
"""

import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

GUIDES = ["README.md", "standin/README.md", "CONTRIBUTING.md"]
# Fences that hold something other than commands.
NOT_COMMANDS = {"text", "json", "c", "cmake", "lua", "console"}
MARKER = re.compile(r"^\s*<!--\s*not run:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)```(.*)$")
BLOCK_TIMEOUT_S = 3600


class Block:
    def __init__(self, guide, line, info, text, skip):
        self.guide, self.line, self.info, self.text, self.skip = guide, line, info, text, skip
        words = info.split()
        self.kind = words[0] if words else ""
        self.file = next((w[5:] for w in words[1:] if w.startswith("file=")), None)

    def where(self):
        return f"{self.guide}:{self.line}"


def parse(guide, text):
    """The blocks of a guide and the faults of its layout."""
    blocks, faults = [], []
    lines = text.split("\n")
    i, pending, previous_blank = 0, None, True
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence:
            indent, info = fence.group(1), fence.group(2).strip()
            # A block is named by the line of its opening fence.
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
                i += 1
            if i == len(lines):
                faults.append(f"{guide}:{start}: a fence that is never closed")
            block = Block(guide, start, info, "\n".join(body) + "\n", pending)
            if not block.kind:
                faults.append(f"{guide}:{start}: a fence that does not say what it holds")
            elif block.kind != "sh" and block.kind not in NOT_COMMANDS:
                faults.append(f"{guide}:{start}: a fence of unknown kind {block.kind!r}")
            if block.file is not None and (
                    not block.file or os.path.isabs(block.file)
                    or ".." in block.file.split("/")):
                faults.append(f"{guide}:{start}: a file name that leaves the tree: {block.file!r}")
            if pending is not None and block.kind != "sh":
                faults.append(f"{guide}:{start}: a not-run marker above a block that is not run anyway")
            blocks.append(block)
            pending, previous_blank = None, False
            i += 1
            continue
        marker = MARKER.match(line)
        if marker:
            if not marker.group(1):
                faults.append(f"{guide}:{i + 1}: a not-run marker without its reason")
            pending = marker.group(1) or "?"
        elif line.strip():
            if pending is not None:
                faults.append(f"{guide}:{i}: a not-run marker with no block under it")
                pending = None
            # Four spaces after a blank line open an indented code block in
            # Markdown; list items here continue with two.
            if previous_blank and line.startswith("    "):
                faults.append(f"{guide}:{i + 1}: a block indented as code: fence it with its kind")
        previous_blank = not line.strip()
        i += 1
    if pending is not None:
        faults.append(f"{guide}: a not-run marker at the end with no block under it")
    return blocks, faults


def read_guides(root, guides):
    blocks, faults = [], []
    for guide in guides:
        with open(os.path.join(root, guide), encoding="utf-8") as f:
            more, wrong = parse(guide, f.read())
        blocks += more
        faults += wrong
    return blocks, faults


def lend_vm_kernels(source, clone):
    """Lends the clone what the machines boot that is Debian's, built first in
    the source tree where it is missing: the guides run in network
    namespaces of their own, which reach no package archive."""
    for arch in ("x86_64", "mips"):
        for script in ("build-vm-kernel.sh", "build-vm-busybox.sh"):
            subprocess.run([os.path.join(source, "tools", script), arch], check=True)
    vm, into = os.path.join(source, "build", "vm"), os.path.join(clone, "build", "vm")
    tree = os.path.join(vm, "linux-source-6.1")
    if os.path.isfile(os.path.join(tree, "Makefile")):
        os.makedirs(into, exist_ok=True)
        os.symlink(tree, os.path.join(into, "linux-source-6.1"))
    for arch, kept in (("x86_64", ["kernel-", "busybox"]), ("mips", ["obj", "busybox"])):
        here = os.path.join(vm, arch)
        if not os.path.isdir(here):
            continue
        there = os.path.join(into, arch)
        os.makedirs(there, exist_ok=True)
        for name in os.listdir(here):
            if not any(name.startswith(k) for k in kept):
                continue
            path = os.path.join(here, name)
            # A copy, not links: the module's build writes beside the kernel.
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(there, name), symlinks=True)
            else:
                shutil.copy2(path, os.path.join(there, name))


# The folders of the host build whose programs the packages put on a
# user's PATH: the guides call those programs by their installed names.
INSTALLED_NAMES = ("build/host/standin", "build/host/cli")


def guide_environment(clone):
    """The environment of a guide's blocks: the caller's, with the clone's
    host build standing in for the installed programs."""
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.join(clone, d) for d in INSTALLED_NAMES]
                                  + [env.get("PATH", os.defpath)])
    return env


def run_guide(clone, blocks):
    """Runs one guide's blocks; the first that fails ends it."""
    if os.geteuid() == 0:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    env = guide_environment(clone)
    for block in blocks:
        if block.file:
            path = os.path.join(clone, block.file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(block.text)
            print(f"=== {block.where()}: written to {block.file}", flush=True)
            continue
        if block.kind != "sh":
            continue
        if block.skip is not None:
            print(f"=== {block.where()}: not run: {block.skip}", flush=True)
            continue
        print(f"=== {block.where()}\n" + "".join("$ " + l + "\n" for l in block.text.rstrip("\n").split("\n")),
              end="", flush=True)
        start = time.monotonic()
        # The output goes to a log beside the clone, its end shown when the
        # block fails; what the block leaves running writes there too.
        log_path = clone.rstrip("/") + ".log"
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(f"=== {block.where()}\n")
            log.flush()
            offset = log.tell()
            try:
                status = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block.text], cwd=clone,
                                        env=env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT_S).returncode
            except subprocess.TimeoutExpired:
                status = "a timeout"
        print(f"--- {block.where()}: {time.monotonic() - start:.0f} s", flush=True)
        if status != 0:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                log.seek(offset)
                print("".join(log.readlines()[-60:]), end="")
            print(f"FAILED: the block at {block.where()} (exit {status}); its output is in {log_path}",
                  flush=True)
            return False
    return True


def in_namespace(clone, guide):
    """Runs one guide in a process group (and, as root, a network namespace)
    of its own, and stops whatever its blocks left running."""
    me = os.path.abspath(__file__)
    command = [sys.executable, me, "--guide-here", clone, guide]
    if os.geteuid() == 0:
        command = ["unshare", "--net", "--"] + command
    child = subprocess.Popen(command, start_new_session=True)
    status = child.wait()
    try:
        os.killpg(child.pid, signal.SIGTERM)
        time.sleep(0.5)
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return status == 0


def open_to_every_user(folder):
    """Makes the clone's folder readable by every user: the README's suite runs
    once more as another one. Bits are only added: the folder may be the
    caller's own, such as /tmp, whose sticky, world-writable mode others rely
    on."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, stat.S_IMODE(os.stat(folder).st_mode) | 0o755)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--clone")
    parser.add_argument("--tree")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--guide-here", nargs=2, metavar=("CLONE", "GUIDE"), help=argparse.SUPPRESS)
    parser.add_argument("guides", nargs="*")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    if args.guide_here:
        clone, guide = args.guide_here
        blocks, _ = read_guides(clone, [guide])
        return 0 if run_guide(clone, blocks) else 1

    guides = args.guides or GUIDES
    absent = [g for g in guides if not os.path.isfile(os.path.join(root, g))]
    if absent:
        print("no such guide: " + ", ".join(absent), file=sys.stderr)
        return 2
    blocks, faults = read_guides(root, guides)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if args.list:
        for block in blocks:
            what = ("written to " + block.file if block.file else
                    "runs" if block.kind == "sh" and block.skip is None else
                    "not run: " + block.skip if block.kind == "sh" else block.kind)
            print(f"{block.where()}: {what}")
        return 0
    if args.check:
        return 0

    if args.tree:
        clone = os.path.abspath(args.tree)
    else:
        clone = os.path.abspath(args.clone or os.path.join(tempfile.mkdtemp(prefix="dravctl-guides-"),
                                                           "tree"))
        open_to_every_user(os.path.dirname(clone))
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", root, clone], check=True)
        lend_vm_kernels(root, clone)
    ok = True
    for guide in guides:
        print(f"=== guide {guide}", flush=True)
        if not in_namespace(clone, guide):
            ok = False
            break
    if args.tree:
        pass
    elif args.keep or not ok:
        print(f"the clone is left in {clone}, the blocks' output in {clone.rstrip('/')}.log")
    elif args.clone:
        shutil.rmtree(clone)
        if os.path.exists(clone.rstrip("/") + ".log"):
            os.remove(clone.rstrip("/") + ".log")
    else:
        shutil.rmtree(os.path.dirname(clone))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
