#!/usr/bin/env python3
"""Holds the man page to the tool's usage, which the tool writes from its
command tables: the page has a section (.SS) for each object, in the tool's
order, and in it the usage of each of the object's commands as the head of
its entry, with keywords in bold and placeholders in italics. A missing or
stale head is printed as it must stand.

    man_usage_test.py MAN_PAGE DRAVCTL [EMULATOR]   check the page
    man_usage_test.py --print DRAVCTL [EMULATOR]    print every head
"""
import re
import shlex
import subprocess
import sys


def help_of(tool, *words):
    done = subprocess.run(tool + list(words) + ["help"], capture_output=True, text=True,
                          timeout=60, check=True)
    return done.stdout


def objects(tool):
    line = next(l for l in help_of(tool).splitlines() if "OBJECT  := {" in l)
    return [w for w in line.split("{", 1)[1].rsplit("}", 1)[0].split() if w != "|"]


def usages(tool, obj):
    """Each command of `obj` with the words of its usage (the note left out)."""
    found = []
    for line in help_of(tool, obj).splitlines():
        if line.startswith("where"):
            break
        words = line.split()
        if words[:2] == ["Usage:", "dravctl"]:
            words = words[1:]
        if words[:1] == ["dravctl"]:
            found.append((words[2], words[3:]))
        elif words and not words[0].startswith("("):
            found[-1][1].extend(words)
    return found


def head(obj, command, words):
    """The man page's line for a usage: keywords bold, placeholders italic."""
    def font(word):
        if re.fullmatch(r"[a-z][a-z0-9-]*", word):
            return r"\fB" + word.replace("-", r"\-") + r"\fR"
        if re.fullmatch(r"[A-Z][A-Z0-9]*", word):
            return r"\fI" + word + r"\fR"
        return word
    return " ".join(font(w) for w in [obj, command] + words)


def main():
    args = sys.argv[1:]
    printing = args[0] == "--print"
    page = None if printing else open(args[0]).read()
    tool = (shlex.split(args[2]) if len(args) > 2 else []) + [args[1]]
    names = objects(tool)
    if printing:
        for obj in names:
            for command, words in usages(tool, obj):
                print(head(obj, command, words))
        return 0
    problems = []
    sections = re.findall(r"^\.SS (\S+)$", page, re.M)
    if sections != names:
        problems.append(f"sections {sections}, the tool's objects {names}")
    lines = page.splitlines()
    # The synopsis: OBJECT := { then the objects in bold, between quoted bars.
    at = lines.index('.IR OBJECT " := { "')
    synopsis = re.sub(r'"[^"]*"', " ", lines[at + 1].removeprefix(".BR ")).split()
    if synopsis != names:
        problems.append(f"synopsis objects {synopsis}, the tool's objects {names}")
    for obj in names:
        for command, words in usages(tool, obj):
            want = head(obj, command, words)
            # The head of an entry: the line after .TP (or .TQ, for a second one).
            at = [i for i, l in enumerate(lines) if l == want]
            if not at or lines[at[0] - 1] not in (".TP", ".TQ"):
                problems.append(f"{obj} {command}: no entry headed\n.TP\n{want}")
    for problem in problems:
        print("FAILED:", problem)
    return 1 if problems else 0 if names else 1


if __name__ == "__main__":
    sys.exit(main())
