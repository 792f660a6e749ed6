#!/usr/bin/env python3
"""Holds dravctl-standin's man page to the program's usage.

The program prints its usage (on a wrong command line, exit 2); the page,
set by groff without line breaks, must show the same lines in its SYNOPSIS,
in the same order, and give every option, mode word and fault-rule word of
the usage an entry of its own (the head of a .TP) in its sections. A line or
an entry that is missing or stale is printed as it must stand.

    standin_man_usage_test.py MAN_PAGE DRAVCTL_STANDIN [EMULATOR]
"""
import re
import shlex
import subprocess
import sys


def usage_lines(program):
    done = subprocess.run(program + ["--no-such-option"], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 2:
        sys.exit(f"a wrong command line exited {done.returncode}, not 2")
    lines = []
    for raw in done.stderr.splitlines():
        line = " ".join(raw.replace("usage:", "", 1).split()) if raw.startswith("usage:") \
            else " ".join(raw.split())
        if not line:
            continue
        # A line of its own starts with the program or a grammar word (RULE:);
        # any other continues the one before it.
        if line.startswith("dravctl-standin") or re.match(r"[A-Z]+:", line) or not lines:
            lines.append(line)
        else:
            lines[-1] += " " + line
    return lines


def rendered(page):
    """The page as text, each input line unbroken: no filling past the width."""
    done = subprocess.run(["groff", "-man", "-Tascii", "-rLL=1000n", "-rHY=0", "-P-c", "-P-b",
                           "-P-u", page], capture_output=True, text=True, timeout=60, check=True)
    return done.stdout


def sections(text):
    found, name = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            found[name] = []
        elif name is not None and line.strip():
            found[name].append(line)
    return found


def words_of(lines):
    """Options (--x), mode words (add, list, ...) and the rule's keywords."""
    options, keywords = [], []
    for line in lines:
        for word in re.findall(r"--[a-z-]+", line):
            if word not in options:
                options.append(word)
        if line.startswith(("RULE:", "ACTION:")) or "--fault" in line:
            for word in re.findall(r"(?<![-\w])[a-z][a-z-]*(?![-\w])", line):
                if word not in keywords and word != "dravctl-standin":
                    keywords.append(word)
    return options, keywords


def main():
    page, standin = sys.argv[1], sys.argv[2]
    program = (shlex.split(sys.argv[3]) if len(sys.argv) > 3 else []) + [standin]
    want = usage_lines(program)
    parts = sections(rendered(page))
    problems = []
    synopsis = [" ".join(l.split()) for l in parts.get("SYNOPSIS", [])]
    if synopsis != want:
        for line in want:
            if line not in synopsis:
                problems.append(f"SYNOPSIS lacks the usage line: {line}")
        for line in synopsis:
            if line not in want:
                problems.append(f"SYNOPSIS has a line the program does not print: {line}")
        if not problems:
            problems.append("SYNOPSIS has the usage's lines in another order:\n  " +
                            "\n  ".join(want))
    # The heads of the entries: a line indented as a .TP tag, then its text.
    heads = []
    for name in ("MODES", "OPTIONS", "FAULT RULES"):
        for line in parts.get(name, []):
            if re.match(r" {7}\S", line):
                heads.append(line.split()[0])
    options, keywords = words_of(want)
    for word in options + keywords:
        if word not in heads:
            problems.append(f"no entry for {word}: a .TP whose head begins with \\fB{word}\\fR")
    page_options = set(re.findall(r"--[a-z-]+", "\n".join(sum(parts.values(), []))))
    for word in sorted(page_options - set(options)):
        problems.append(f"the page names {word}, which the program's usage does not")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
