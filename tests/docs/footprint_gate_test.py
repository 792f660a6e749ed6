#!/usr/bin/env python3
"""The footprint gate (tools/check-footprint.sh) as the test command and a
contributor run it: its bounds, exactly at them and one byte above, and the
README's size table, which it writes between two markers and refuses when
the table does not say what it measured.

    footprint_gate_test.py --cc CC --strip STRIP

The binaries are shared objects made here with CC to the stripped size a
case needs; STRIP is the strip of the same target. The README is a copy.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GATE = os.path.join(ROOT, "tools", "check-footprint.sh")
BEGIN = "<!-- footprint table: written by tools/check-footprint.sh --write-readme -->"
END = "<!-- end of the footprint table -->"
LIBRARY_BOUND, TOOL_BOUND, CAPTURE_BOUND = 13316, 40 * 1024, 16 * 1024
README = ("# Device\n\nText before the table.\n\n" + BEGIN + "\n| stale |\n" + END +
          "\n\nText after it, | with a bar |.\n")
ARGS = None


def grouped(n):
    return f"{n:,}".replace(",", " ")


class Gate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="footprint-gate-")
        cls.sizes = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def stripped_size(self, path):
        out = os.path.join(self.work, "stripped")
        subprocess.run([ARGS.strip, "-o", out, path], check=True)
        return os.path.getsize(out)

    def binary(self, name, low=None, high=None):
        """A shared object named `name` whose stripped size is from `low` to
        `high` (or as small as it comes). Its padding is changed by what the
        last try missed; the section headers behind it are aligned (4 bytes
        on 32-bit targets, 8 on 64-bit), so not every size can be made."""
        path = os.path.join(self.work, f"{low}-{high}", name)
        if path in self.sizes:
            return path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        pad = 1
        for _ in range(8):
            source = path + ".c"
            with open(source, "w") as f:
                # Bytes that strip keeps, in a section that nothing loads:
                # they lie behind the loaded ones, so the size follows them.
                f.write(f'__asm__(".section .pad,\\"\\",@progbits\\n.fill {pad},1,1\\n");\n')
            subprocess.run([ARGS.cc, "-shared", "-fPIC", "-nostdlib", "-o", path, source],
                           check=True)
            got = self.stripped_size(path)
            if low is None or low <= got <= high:
                self.sizes[path] = got
                return path
            pad = max(1, pad + (low if got > high else high) - got)
        self.fail(f"no object of {low} to {high} bytes stripped came out of {ARGS.cc}")

    def readme(self, text=README):
        path = os.path.join(self.work, "README.md")
        with open(path, "w") as f:
            f.write(text)
        return path

    def gate(self, files, *options):
        done = subprocess.run([GATE, *options, *files], capture_output=True, text=True,
                              env=dict(os.environ, STRIP=ARGS.strip), timeout=120)
        return done.stdout, done.stderr, done.returncode

    def small(self):
        return [self.binary("libdravctl.so.1"), self.binary("dravctl"),
                self.binary("libdravctl_capture.so")]

    def table(self, files, bounds=("13 316 bytes", "40 KiB", "16 KiB")):
        rows = [f"| `{os.path.basename(f)}` | {b} | {grouped(self.sizes[f])} bytes |"
                for f, b in zip(files, bounds)]
        return ["| binary (stripped, MIPS) | bound | measured |"] + rows

    @staticmethod
    def written(text):
        """The table's rows, blanks around the cells and the rule left out."""
        inner = text.split(BEGIN + "\n", 1)[1].split(END, 1)[0].splitlines()
        return [re.sub(r"\s*\|\s*", " | ", line).strip() for line in inner
                if not re.fullmatch(r"\|[-|]+\|", line)]

    def test_write_then_check(self):
        files = self.small()
        readme = self.readme()
        out, err, code = self.gate(files, "--write-readme", "--readme", readme)
        self.assertEqual((err, code), ("", 0))
        self.assertIn(f"{readme}: wrote the size table", out)
        with open(readme) as f:
            text = f.read()
        self.assertEqual(self.written(text), self.table(files))
        # Only what is between the markers changes.
        before, after = README.split(BEGIN)[0], README.split(END)[1]
        self.assertTrue(text.startswith(before + BEGIN + "\n"), text)
        self.assertTrue(text.endswith(END + after), text)
        self.assertEqual(self.gate(files, "--readme", readme)[1:], ("", 0))
        # Written once more, the table is the same.
        self.gate(files, "--write-readme", "--readme", readme)
        with open(readme) as f:
            self.assertEqual(f.read(), text)

    def test_a_table_that_says_otherwise_fails_and_names_the_command(self):
        files = self.small()
        readme = self.readme()
        self.gate(files, "--write-readme", "--readme", readme)
        with open(readme) as f:
            good = f.read()
        library = grouped(self.sizes[files[0]]) + " bytes"
        one_more = grouped(self.sizes[files[0]] + 1) + " bytes"
        capture_row = next(l for l in good.splitlines() if "libdravctl_capture.so" in l)
        cases = [
            ("a measured size one byte off", good.replace(library, one_more, 1)),
            ("a bound one byte off", good.replace("13 316 bytes", "13 317 bytes", 1)),
            ("a row missing", good.replace(capture_row + "\n", "", 1)),
            ("a row too many", good.replace(END, capture_row + "\n" + END, 1)),
            ("the rows in another order", good.replace(capture_row + "\n", "", 1)
             .replace(BEGIN + "\n", BEGIN + "\n" + capture_row + "\n", 1)),
        ]
        command = ("tools/check-footprint.sh --write-readme --readme " + readme + " " +
                   " ".join(files))
        for label, text in cases:
            with self.subTest(label):
                self.assertNotEqual(text, good)
                self.readme(text)
                out, err, code = self.gate(files, "--readme", readme)
                self.assertEqual(code, 1)
                self.assertIn("the size table is not what was measured; rewrite it with:\n  " +
                              command + "\n", err)
                # The sizes are printed all the same.
                self.assertEqual(len(out.splitlines()), 3, out)

    def test_markers_missing_or_doubled_refuse_both_ways(self):
        files = self.small()
        cases = [
            ("no beginning", README.replace(BEGIN + "\n", "")),
            ("no end", README.replace(END + "\n", "")),
            ("neither", "# Device\n\n| binary | bound | measured |\n"),
            ("the beginning twice", README.replace(END, BEGIN + "\n" + END)),
            ("the end first", README.replace(BEGIN, "@").replace(END, BEGIN).replace("@", END)),
            ("a marker inside a line", README.replace(BEGIN, "see " + BEGIN)),
        ]
        for label, text in cases:
            for options in ([], ["--write-readme"]):
                with self.subTest(label, options=options):
                    readme = self.readme(text)
                    _, err, code = self.gate(files, *options, "--readme", readme)
                    self.assertEqual(code, 1)
                    self.assertIn(f'{readme}: the size table needs the line "{BEGIN}" above it '
                                  f'and "{END}" below it, each once', err)
                    with open(readme) as f:
                        self.assertEqual(f.read(), text, "the README is left as it was")

    def test_each_bound_holds_at_its_value_and_fails_above_it(self):
        """At the bound itself, or as near below it as the target's alignment
        allows, and at the next size above it that can be made."""
        bounds = [("libdravctl.so.1", LIBRARY_BOUND), ("dravctl", TOOL_BOUND),
                  ("libdravctl_capture.so", CAPTURE_BOUND)]
        for at, (name, bound) in enumerate(bounds):
            for low, high, fails in ((bound - 7, bound, False), (bound + 1, bound + 8, True)):
                with self.subTest(name, above=fails):
                    files = self.small()
                    files[at] = self.binary(name, low, high)
                    size = self.sizes[files[at]]
                    readme = self.readme()
                    out, err, code = self.gate(files, "--write-readme", "--readme", readme)
                    # The table is written either way; the bound fails the gate.
                    with open(readme) as f:
                        self.assertIn(f"| {grouped(size)} bytes", f.read())
                    line = next(l for l in out.splitlines() if l.startswith(name + " "))
                    if fails:
                        self.assertEqual(code, 1, out)
                        self.assertIn(f"{size} bytes stripped: ABOVE the bound of {bound}", line)
                    else:
                        self.assertEqual(code, 0, out + err)
                        self.assertIn(f"{size} bytes stripped (bound {bound})", line)
                    self.assertEqual(self.gate(files, "--readme", readme)[2], code)

    def test_usage(self):
        files = self.small()
        for argv in (files[:2], files + files[:1], ["--width", *files], ["--readme"]):
            with self.subTest(argv=argv):
                _, err, code = self.gate(argv)
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith(("usage: tools/check-footprint.sh",
                                                "check-footprint.sh: unknown option",
                                                "check-footprint.sh: --readme needs")), err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--strip", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
