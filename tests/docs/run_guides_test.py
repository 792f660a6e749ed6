#!/usr/bin/env python3
"""The guides' runner: what it runs, writes and leaves out, and the layouts
that it refuses because a command would escape it. Then the guides
themselves must pass its check."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_guides  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def actions(text):
    blocks, faults = run_guides.parse("g.md", text)
    return [(b.line, b.kind, b.file, b.skip) for b in blocks], faults


class Parse(unittest.TestCase):
    def test_blocks_and_what_becomes_of_them(self):
        text = ("Intro\n\n```sh\necho one\n```\n\n"
                "<!-- not run: needs the device -->\n```sh\nreboot\n```\n\n"
                "```c file=app.c\nint main(void) { return 0; }\n```\n\n"
                "- a list item\n\n  ```text\n  output\n  ```\n")
        blocks, faults = actions(text)
        self.assertEqual(faults, [])
        self.assertEqual(blocks, [(3, "sh", None, None), (8, "sh", None, "needs the device"),
                                  (12, "c", "app.c", None), (18, "text", None, None)])
        parsed, _ = run_guides.parse("g.md", text)
        self.assertEqual(parsed[0].text, "echo one\n")
        self.assertEqual(parsed[3].text, "output\n", "a fence's indentation is not the block's")

    def test_layouts_that_let_a_command_escape(self):
        cases = [
            ("indented code", "Text\n\n    rm -rf build\n", "g.md:3: a block indented as code"),
            ("fence without a kind", "```\nmake\n```\n", "g.md:1: a fence that does not say"),
            ("unknown kind", "```bash\nmake\n```\n", "g.md:1: a fence of unknown kind 'bash'"),
            ("marker without reason", "<!-- not run: -->\n```sh\nmake\n```\n",
             "g.md:1: a not-run marker without its reason"),
            ("marker over text", "<!-- not run: x -->\nSome words.\n", "a not-run marker with no block"),
            ("marker over output", "<!-- not run: x -->\n```text\nout\n```\n",
             "a not-run marker above a block that is not run anyway"),
            ("marker at the end", "<!-- not run: x -->\n", "a not-run marker at the end"),
            ("unclosed fence", "```sh\nmake\n", "a fence that is never closed"),
            ("file above the tree", "```c file=../x.c\nint x;\n```\n", "a file name that leaves the tree"),
            ("file from the root", "```c file=/tmp/x.c\nint x;\n```\n", "a file name that leaves the tree"),
        ]
        for name, text, fault in cases:
            with self.subTest(name):
                _, faults = actions(text)
                self.assertTrue(any(fault in f for f in faults), faults)

    def test_list_continuations_are_not_code(self):
        _, faults = actions("- item\n\n  more of the item, two spaces in\n")
        self.assertEqual(faults, [])


class Run(unittest.TestCase):
    def test_blocks_run_in_order_and_the_first_failure_stops_the_guide(self):
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            os.mkdir(tree)
            guide = ("```c file=notes/note.txt\nwritten\n```\n\n"
                     "```sh\ncat notes/note.txt > seen.txt\necho quiet-when-passing\n```\n\n"
                     "<!-- not run: on purpose -->\n```sh\ntouch skipped.txt\n```\n\n"
                     "```sh\necho shown-when-failing\nfalse\ntouch after-false.txt\n```\n\n"
                     "```sh\ntouch never.txt\n```\n")
            with open(os.path.join(tree, "g.md"), "w") as f:
                f.write(guide)
            done = subprocess.run([sys.executable, run_guides.__file__, "--guide-here", tree, "g.md"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("FAILED: the block at g.md:15", done.stdout)
            self.assertIn("\nshown-when-failing\n", done.stdout)
            self.assertNotIn("\nquiet-when-passing\n", done.stdout)
            with open(os.path.join(tree, "seen.txt")) as f:
                self.assertEqual(f.read(), "written\n")
            for name in ("skipped.txt", "after-false.txt", "never.txt"):
                self.assertFalse(os.path.exists(os.path.join(tree, name)), name)

    def test_the_host_builds_programs_answer_to_their_installed_names(self):
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            for folder, program in (("build/host/standin", "dravctl-standin"),
                                    ("build/host/cli", "dravctl")):
                os.makedirs(os.path.join(tree, folder))
                path = os.path.join(tree, folder, program)
                with open(path, "w") as f:
                    f.write(f"#!/bin/sh\necho {folder}\n")
                os.chmod(path, 0o755)
            with open(os.path.join(tree, "g.md"), "w") as f:
                f.write("```sh\n(dravctl-standin; dravctl) > seen.txt\n```\n")
            done = subprocess.run([sys.executable, run_guides.__file__, "--guide-here", tree, "g.md"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout)
            with open(os.path.join(tree, "seen.txt")) as f:
                self.assertEqual(f.read(), "build/host/standin\nbuild/host/cli\n")


class CloneFolder(unittest.TestCase):
    def test_the_clones_folder_gains_read_bits_and_keeps_its_own(self):
        for mode, expected in ((0o1777, 0o1777), (0o700, 0o755), (0o2770, 0o2775)):
            with self.subTest(mode=oct(mode)), tempfile.TemporaryDirectory() as work:
                os.chmod(work, mode)
                run_guides.open_to_every_user(work)
                self.assertEqual(stat.S_IMODE(os.stat(work).st_mode), expected)


class Guides(unittest.TestCase):
    def test_the_guides_pass_the_check(self):
        done = subprocess.run([sys.executable, run_guides.__file__, "--check"], capture_output=True,
                              text=True, cwd=ROOT)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
