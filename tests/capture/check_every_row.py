#!/usr/bin/env python3
"""Walks every message row of the wire description and fails for each one
that is not carried through the whole stack:

  - the capture scenario (every_message) sends it: it is run against the
    stand-in, and its records name the protocol, the type and the call of
    every request;
  - each library function that sent it there has a frame test: a suite of
    tests/ on the scripted module (it includes standin_test.hpp) that calls
    the function and builds the frame it expects with wire::request();
  - the tool offers it: one of those functions is called by the tool's
    sources (cli/);

and for each function of the public header that makes a request and that
the scenario never calls (one whose message has no row, say).

The rows come from the description as the build writes it for the programs
that cannot read a C header (wireshark/wire_description.json).

  check_every_row.py --description JSON --standin STANDIN --scenario SCENARIO
                     --source-dir DIR [--emulator "qemu-mips -L ..."]
"""
import argparse
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin_ready import stop_standin, wait_until_serving  # noqa: E402


# The header's functions and data that make no request of their own.
NO_REQUEST = {
    "bridgeInitBuf",  # prepares a frame for netlink_msg()
    "bridgeAllocTableBuf",
    "bridgeFreeTableBuf",
    "dravctl_last_cause",
    "dravctl_status_debug",
}


def api_names(header):
    """The names that the public header declares as DRAVCTL_API."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    return set(re.findall(r"^DRAVCTL_API [^(;\n\[]*?([A-Za-z_]\w*)\s*[(\[]", text, re.M))


def sources(pattern_list):
    found = {}
    for pattern in pattern_list:
        for path in sorted(glob.glob(pattern)):
            with open(path, encoding="utf-8") as f:
                found[path] = f.read()
    return found


def calls(text, function):
    return re.search(r"\b%s\s*\(" % re.escape(function), text) is not None


def scenario_records(args, emulator):
    """The records of one every_message run against a stand-in of its own."""
    with tempfile.TemporaryDirectory(prefix="dravctl-rows-") as work:
        out = os.path.join(work, "records.jsonl")
        name = "rows-%d" % os.getpid()
        standin = subprocess.Popen(emulator + [args.standin, name], stderr=subprocess.PIPE,
                                   text=True)
        try:
            if not wait_until_serving(emulator + [args.standin, "--dump", name], standin,
                                      tries=200, timeout=10):
                sys.exit("the stand-in does not serve: %s" % standin.stderr.read())
            run = subprocess.run(emulator + [args.scenario, out],
                                 env=dict(os.environ, DRAVCTL_STANDIN=name,
                                          DRAVCTL_STANDIN_UNPRIVILEGED="1"),
                                 capture_output=True, text=True, timeout=120, check=False)
            if run.returncode != 0:
                sys.exit("every_message: exit %d: %s" % (run.returncode, run.stderr))
        finally:
            stop_standin(standin)
        with open(out, encoding="utf-8") as lines:
            return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--description", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    root = args.source_dir

    with open(args.description, encoding="utf-8") as f:
        rows = json.load(f)["messages"]
    api = api_names(os.path.join(root, "include", "dravctl.h"))
    frame_tests = {path: text for path, text in
                   sources([os.path.join(root, "tests", "*_test.cpp")]).items()
                   if '#include "standin_test.hpp"' in text and "wire::request(" in text}
    tool = sources([os.path.join(root, "cli", "*.cpp")])

    sent_by = {}
    for record in scenario_records(args, shlex.split(args.emulator)):
        # A call is named by its function, and some by a word or two more
        # ("bridgeTableAction get").
        function = record["call"].split()[0]
        sent_by.setdefault((record["protocol"], record["type"]), set()).add(function)

    problems = []
    for row in rows:
        what = "%s (protocol %d, type %d)" % (row["name"], row["protocol"], row["type"])
        functions = sorted(c for c in sent_by.get((row["protocol"], row["type"]), ()) if c in api)
        if not functions:
            problems.append("%s: the capture scenario (tests/capture/every_message.c) sends it "
                            "through no library function" % what)
            continue
        for function in functions:
            if not any(calls(text, function) for text in frame_tests.values()):
                problems.append("%s: %s has no frame test (a suite of tests/ on standin_test.hpp "
                                "that expects its frame from wire::request())" % (what, function))
        if not any(calls(text, f) for text in tool.values() for f in functions):
            problems.append("%s: the tool (cli/) calls none of %s" % (what, ", ".join(functions)))

    # The other way round: every function of the header that makes a
    # request has made one in the scenario. A function whose message has no
    # row (the model would answer it DRAV_STATUS_NOT_SUPPORTED) is caught
    # here, since the scenario calls a plain word by its row.
    called = set().union(*sent_by.values())
    for function in sorted(api - called - NO_REQUEST):
        problems.append("%s: the capture scenario makes no request through it (a plain word "
                        "needs its row, with a state key and the function's name)" % function)

    for problem in problems:
        print(problem)
    print("%d rows walked, %d problems" % (len(rows), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
