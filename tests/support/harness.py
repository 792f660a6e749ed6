"""What the Python checks of the build share: their command line, the
programs of the build behind the emulator with the preloads, the stand-in
started and stopped, and the report at the end.

A check names the programs it is given (each a required option). A check
that runs the target's programs takes --emulator (the command that runs
them, for the MIPS build, split as a shell would), and one that preloads
takes --first-preload (a library that must come first in LD_PRELOAD: a
sanitizer's runtime). The checks find this folder from their own place in
the source tree, so they run alike from any build directory.
"""
import argparse
import os
import shlex
import subprocess

from standin_ready import stop_standin, wait_until_serving


class _ListCases(argparse.Action):
    """--list-cases: prints the names of the cases, one a line in the order
    of their table, and ends (the build makes one test of each)."""

    def __init__(self, option_strings, dest, cases, **options):
        super().__init__(option_strings, dest, nargs=0, **options)
        self.cases = list(cases)

    def __call__(self, parser, namespace, values, option_string=None):
        print("\n".join(self.cases))
        parser.exit()


def parser(*programs, cases=None, emulator=True, first_preload=True, description=None):
    """The argument parser of a check: `--NAME` (required) for each of
    `programs`, CASE (one of `cases`) first when the check runs one case a
    run (with --list-cases), then --emulator and --first-preload unless the
    check runs no program of the target or preloads nothing."""
    out = argparse.ArgumentParser(description=description)
    if cases is not None:
        out.add_argument("case", choices=sorted(cases))
        out.add_argument("--list-cases", action=_ListCases, cases=cases,
                         help="print the names of the cases and end")
    for name in programs:
        out.add_argument("--" + name, required=True)
    if emulator:
        out.add_argument("--emulator", default="",
                         help="the command that runs the target's programs (qemu-mips -L ...)")
    if first_preload:
        out.add_argument("--first-preload", default="",
                         help="a library that must come first in LD_PRELOAD (a sanitizer's "
                              "runtime)")
    return out


class Programs:
    """Runs the programs of the build behind the emulator. The environment
    meant for a program alone (its LD_PRELOAD above all, which would
    otherwise load into the emulator) goes to the emulator as -E; without
    one, the program's environment is this process's with it."""

    def __init__(self, args):
        self.emulator = shlex.split(getattr(args, "emulator", ""))
        first = getattr(args, "first_preload", "")
        self.first = [first] if first else []

    def preload(self, *libraries):
        """The LD_PRELOAD value of `libraries`, after the first preload."""
        return " ".join(self.first + list(libraries))

    def command(self, program, arguments=(), env=None):
        """(command line, environment) of `program` with `arguments`, and
        `env` for it alone."""
        command = list(self.emulator)
        env = env or {}
        if self.emulator:
            for key, value in env.items():
                command += ["-E", f"{key}={value}"]
            return command + [program] + list(arguments), dict(os.environ)
        return command + [program] + list(arguments), dict(os.environ, **env)

    def run(self, program, arguments=(), env=None, timeout=120, **options):
        """Runs `program` to its end, its output captured as text."""
        command, run_env = self.command(program, arguments, env)
        return subprocess.run(command, env=run_env, capture_output=True, text=True,
                              check=False, timeout=timeout, **options)

    def start(self, program, arguments=(), env=None, **options):
        """Starts `program`: its Popen."""
        command, run_env = self.command(program, arguments, env)
        return subprocess.Popen(command, env=run_env, **options)

    def serve(self, standin, arguments, name, env=None, tries=400, timeout=60, **options):
        """Starts the stand-in `standin` with `arguments` and the address
        name `name`, and waits until a dump of `name` answers: (its Popen,
        whether it serves). Stopping it is the caller's."""
        process = self.start(standin, list(arguments) + [name], env, **options)
        dump, dump_env = self.command(standin, ["--dump", name])
        return process, wait_until_serving(dump, process, env=dump_env, tries=tries,
                                           timeout=timeout)


# The failures of a check that tells each as it finds it.
failures = []


def fail(message):
    """Records a failure and prints it at once."""
    failures.append(message)
    print("FAIL: " + message, flush=True)


def report(failures, what):
    """Prints each failure and the count under `what`: the exit code."""
    for failure in failures:
        print("FAIL: " + failure)
    print(f"{what}: {len(failures)} failures")
    return 1 if failures else 0


__all__ = ["fail", "failures", "parser", "Programs", "report", "stop_standin",
           "wait_until_serving"]
