#!/usr/bin/env python3
"""dravctl-standin run and --stop as their users drive them.

    run_test.py --standin PATH --dravctl PATH --redirect PATH --installed-redirect-dir DIR
                [--emulator "CMD ARGS"] [--capture] [--mips-dravctl PATH]

Command lines in; exit statuses, standard error, the files that run writes
and what is left behind (processes, addresses, names) out. Under a cross
build dravctl-standin runs under the emulator, and dravctl is then a program
of the device, which run starts under qemu-mips itself.
"""
import argparse
import json
import os
import pty
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin_ready import wait_until_serving  # noqa: E402

NOBODY = 65534
failures = []


def check(what, ok, detail=""):
    if ok:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}: {detail}")
        failures.append(what)


class Tool:
    def __init__(self, args, work):
        self.emulator = shlex.split(args.emulator)
        self.standin = args.standin
        self.dravctl = args.dravctl
        self.work = work
        # The sanitizer's runtime of a sanitized build is preloaded ahead of
        # the redirect; leaks of the shell and of sleep are none of ours.
        self.env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
        self.env.pop("LD_PRELOAD", None)
        self.env.pop("DRAVCTL_STANDIN", None)
        self.env.pop("DRAVCTL_STANDIN_UNPRIVILEGED", None)

    def command(self, argv, user=None):
        command = self.emulator + [self.standin] + argv
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        return command

    def run(self, argv, env=None, user=None, timeout=120):
        done = subprocess.run(self.command(argv, user), env=dict(self.env, **(env or {})),
                              capture_output=True, text=True, timeout=timeout, cwd=self.work)
        return done.returncode, done.stdout, done.stderr

    def start(self, argv, env=None, user=None):
        return subprocess.Popen(self.command(argv, user), env=dict(self.env, **(env or {})),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd=self.work)

    def file(self, name):
        return os.path.join(self.work, name)


def served_addresses(name):
    """The abstract addresses of the model NAME that the kernel still holds."""
    with open("/proc/net/unix") as table:
        return [line for line in table if f"@dravctl-standin/{name}/" in line]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as about:
            return about.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.02)
    return False


# A program that says which model it was given, its own process id and the
# processes of the run that started it (the model and itself), then does
# what it is told.
def reporting(report, then):
    return ["sh", "-c", 'echo "$DRAVCTL_STANDIN $$ $(cat /proc/$PPID/task/*/children)" '
            f"> {report}; " + then]


def read_report(path):
    """The model's name, the program's process id and the model's, from a
    report."""
    with open(path) as text:
        words = text.read().split()
    program = int(words[1])
    return words[0], program, [int(word) for word in words[2:] if int(word) != program]


def model_gone(what, name, pids):
    """Nothing of the model NAME left: no process, no address."""
    left = [pid for pid in pids if alive(pid)]
    check(f"{what}: no model process left", not left, f"alive: {left}")
    check(f"{what}: no address of the model left", not served_addresses(name),
          "".join(served_addresses(name)))


def exit_statuses(tool):
    # The program's own status, or 128 and the signal's number; and the
    # shell's statuses for a program that cannot run.
    os.makedirs(tool.file("adir"), exist_ok=True)
    with open(tool.file("plain"), "w") as plain:
        plain.write("not a program\n")
    with open(tool.file("garbage"), "wb") as garbage:
        garbage.write(b"\0\1\2\3 no format at all")
    os.chmod(tool.file("garbage"), 0o755)
    cases = [
        ("success", ["sh", "-c", "exit 0"], 0, ""),
        ("a failing status", ["sh", "-c", "exit 3"], 3, ""),
        ("the highest status", ["sh", "-c", "exit 255"], 255, ""),
        ("ended by SIGTERM", ["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM, ""),
        ("ended by SIGKILL", ["sh", "-c", "kill -KILL $$"], 128 + signal.SIGKILL, ""),
        ("ended by SIGALRM", ["sh", "-c", "kill -ALRM $$"], 128 + signal.SIGALRM, ""),
        ("a program not on PATH", ["no-such-program-here"], 127, "command not found"),
        ("a path that is not there", ["./no/such/program"], 127, "No such file"),
        ("a file that is not executable", ["./plain"], 126, "Permission denied"),
        ("a directory", ["./adir"], 126, "Is a directory"),
        ("a file of no format the system runs", ["./garbage"], 126, "Exec format error"),
    ]
    for what, program, want, said in cases:
        status, _, err = tool.run(["run", "--"] + program)
        check(f"exit status: {what}", status == want and said in err,
              f"status {status}, want {want}; stderr {err!r}")
    for what, argv in [("no --", ["run", "sh"]), ("nothing after --", ["run", "--"]),
                       ("an unknown option", ["run", "--frobnicate", "x", "--", "true"]),
                       ("an option twice", ["run", "--load", "a", "--load", "b", "--", "true"]),
                       ("an option without its value", ["run", "--dump-to"]),
                       ("--stop without a name", ["--stop"]),
                       ("--stop with two names", ["--stop", "a", "b"])]:
        status, _, err = tool.run(argv)
        check(f"usage: {what}", status == 2 and "usage:" in err, f"status {status}, {err!r}")


def environment(tool):
    # The redirect comes first, the caller's preloads after it; the name
    # and the setting of an ordinary user are set.
    # A script: its programs are those of the machine that the build is for.
    report, script = tool.file("env"), tool.file("env.sh")
    with open(script, "w") as out:
        out.write('#!/bin/sh\nprintf "%s\\n" "$DRAVCTL_STANDIN" "$DRAVCTL_STANDIN_UNPRIVILEGED" '
                  f'"$LD_PRELOAD" > {report}\n')
    os.chmod(script, 0o755)
    status, _, err = tool.run(["run", "--", script],
                              env={"LD_PRELOAD": "libm.so.6", "DRAVCTL_STANDIN": "not-this-one"})
    lines = open(report).read().splitlines() if status == 0 else ["", "", ""]
    name, setting, preload = lines[:3]
    entries = preload.split(":")
    redirect = [i for i, entry in enumerate(entries) if entry.endswith("libdravctl_redirect.so")]
    check("environment: a name of its own", name.startswith("run-") and name != "not-this-one",
          f"{name!r}; {err!r}")
    check("environment: the setting of an ordinary user", setting == "1", repr(setting))
    check("environment: the redirect ahead of the caller's preload",
          len(redirect) == 1 and entries[-1] == "libm.so.6" and redirect[0] < len(entries) - 1
          and os.path.isabs(entries[redirect[0]]), repr(preload))


def program_against_model(tool, capture):
    # The library reaches the private model, which starts from --load and
    # ends as --dump-to, --trace and --pcap tell.
    state = tool.file("state.json")
    with open(state, "w") as out:
        json.dump({"bridges": {"brL": {"mode": 1, "ha": [], "hd": []}}}, out)
    dumped, traced, captured = tool.file("dumped.json"), tool.file("trace"), tool.file("cap")
    argv = ["run", "--load", state, "--trace", traced, "--dump-to", dumped]
    if capture:
        argv += ["--pcap", captured]
    status, out, err = tool.run(argv + ["--", tool.dravctl, "bridge", "mode", "brL", "0"])
    check("through the redirect: the program succeeds", status == 0, f"{status} {out!r} {err!r}")
    final = json.load(open(dumped)) if os.path.exists(dumped) else {}
    check("--load and --dump-to: the loaded bridge as the program left it",
          final == {"bridges": {"brL": {"mode": 0, "ha": [], "hd": []}}}, repr(final))
    lines = open(traced).read().splitlines() if os.path.exists(traced) else []
    check("--trace: the request and its answer",
          any(line.startswith("->") and 'SET_BRIDGE_MODE "brL" mode=0' in line for line in lines)
          and any(line.startswith("<-") and "DRAV_STATUS_SUCCESS" in line for line in lines),
          repr(lines))
    if capture:
        data = open(captured, "rb").read() if os.path.exists(captured) else b""
        # A pcap header and two packets: the request and the answer.
        check("--pcap: a capture of the exchange",
              data[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4") and len(data) > 24 + 2 * 16,
              f"{len(data)} bytes")

    # A program that fails keeps its status, and the state is still written.
    os.unlink(dumped)
    with open(tool.file("batch"), "w") as batch:
        batch.write("bridge attach brF\nbridge mode not-attached 0\n")
    status, _, err = tool.run(["run", "--dump-to", dumped, "--", tool.dravctl, "-batch", "batch"])
    final = json.load(open(dumped)) if os.path.exists(dumped) else {}
    check("--dump-to after a failing program: its status and its state",
          status == 2 and "brF" in final.get("bridges", {}), f"{status} {final!r} {err!r}")

    # A --dump-to that cannot be written fails a program that succeeded.
    status, _, err = tool.run(["run", "--dump-to", tool.file("adir"), "--", "true"])
    check("--dump-to that cannot be written: 1", status == 1 and "--dump-to" in err,
          f"{status} {err!r}")
    # An output of the model that fails later fails a program that succeeded.
    if os.path.exists("/dev/full"):
        status, _, err = tool.run(["run", "--trace", "/dev/full", "--", tool.dravctl, "bridge",
                                   "attach", "brT"])
        check("a trace that cannot be written: 1, said", status == 1 and "--trace" in err,
              f"{status} {err!r}")
    # A model that does not start: the program is never run.
    with open(tool.file("bad.json"), "w") as bad:
        bad.write('{"bridges": {"b": {"mode": 7}}}')
    ran = tool.file("ran")
    status, _, err = tool.run(["run", "--load", "bad.json", "--", "sh", "-c", f"touch {ran}"])
    check("a model that does not start: 125, the program not run",
          status == 125 and not os.path.exists(ran) and "bad.json" in err, f"{status} {err!r}")
    status, _, err = tool.run(["run", "--trace", tool.file("adir"), "--", "sh", "-c",
                               f"touch {ran}"])
    check("a trace file that cannot be written: 125, the program not run",
          status == 125 and not os.path.exists(ran) and "--trace" in err, f"{status} {err!r}")


def faults_pass_through(tool):
    # --faults reaches the private model: its rule refuses the first mode
    # change, which the trace names, and a bad rules file starts nothing.
    rules, traced, dumped = tool.file("rules"), tool.file("faults-trace"), tool.file("faults.json")
    with open(rules, "w") as out:
        out.write("# the first mode change is refused\nSET_BRIDGE_MODE nth 1 status RESOURCES\n")
    with open(tool.file("faults-batch"), "w") as batch:
        batch.write("bridge attach brR\nbridge mode brR 1\n")
    status, _, err = tool.run(["run", "--faults", rules, "--trace", traced, "--dump-to", dumped,
                               "--", tool.dravctl, "-batch", "faults-batch"])
    final = json.load(open(dumped)) if os.path.exists(dumped) else {}
    trace = open(traced).read() if os.path.exists(traced) else ""
    check("--faults: the rule refuses the request, nothing stored",
          status != 0 and "DRAV_STATUS_RESOURCES" in err
          and final.get("bridges", {}).get("brR", {}).get("mode") == 0, f"{status} {err!r} {final}")
    check("--faults: the trace names the rule", "SET_BRIDGE_MODE nth 1 status RESOURCES" in trace,
          repr(trace))
    with open(rules, "w") as out:
        out.write("HA_ADD nth 1 status RESOURCES\nHA_ADD nth one no-reply\n")
    ran = tool.file("ran")
    status, _, err = tool.run(["run", "--faults", rules, "--", "sh", "-c", f"touch {ran}"])
    check("--faults with a bad line: 125, the line named, the program not run",
          status == 125 and "line 2" in err and not os.path.exists(ran), f"{status} {err!r}")


def cleanup(tool):
    # However the program ends, and whatever ends run, no model stays.
    report = tool.file("report")
    for what, then, want in [("success", "exit 0", 0), ("failure", "exit 9", 9),
                             ("a signal", "kill -KILL $$", 128 + signal.SIGKILL)]:
        status, _, err = tool.run(["run", "--"] + reporting(report, then))
        name, _, pids = read_report(report)
        check(f"cleanup after {what}: the program's status", status == want, f"{status} {err!r}")
        model_gone(f"cleanup after {what}", name, pids)
        # The name is free again: a model starts under it and serves.
        model = tool.start([name])
        dump = tool.emulator + [tool.standin, "--dump", name]
        check(f"cleanup after {what}: the name is free", wait_until_serving(dump, model, tool.env),
              model.stderr.read() if model.poll() is not None else "")
        model.terminate()
        model.wait()

    # A signal that a process sends run goes on to the program, whose own
    # status then comes back; the model goes.
    for what, sent, then, want in [
            ("SIGTERM", signal.SIGTERM, "exec sleep 60", 128 + signal.SIGTERM),
            ("SIGINT", signal.SIGINT, "exec sleep 60", 128 + signal.SIGINT),
            ("SIGHUP", signal.SIGHUP, "exec sleep 60", 128 + signal.SIGHUP),
            ("SIGTERM, handled", signal.SIGTERM, "trap 'kill $!; exit 7' TERM; sleep 60 & wait", 7)]:
        os.unlink(report)
        running = tool.start(["run", "--"] + reporting(report, then))
        if not wait_for_file(report):
            running.kill()
            check(f"run sent {what}: the program started", False, running.communicate()[1])
            continue
        name, _, pids = read_report(report)
        running.send_signal(sent)
        try:
            status = running.wait(timeout=30)
        except subprocess.TimeoutExpired:
            running.kill()
            status = running.wait()
        check(f"run sent {what}: the program's status", status == want,
              f"{status}, want {want}: {running.stderr.read()!r}")
        model_gone(f"run sent {what}", name, pids)

    # Killed itself, run cannot clean up: the model ends with it all the same.
    os.unlink(report)
    running = tool.start(["run", "--"] + reporting(report, "exec sleep 60"))
    if wait_for_file(report):
        name, program, pids = read_report(report)
        running.kill()
        running.wait()
        # The model ends on its own once run is gone: give it the time.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (served_addresses(name)
                                               or any(alive(pid) for pid in pids)):
            time.sleep(0.02)
        model_gone("run killed", name, pids)
        os.kill(program, signal.SIGKILL)
    else:
        running.kill()
        check("run killed: the program started", False, running.communicate()[1])


def terminal_interrupt(tool):
    # Ctrl-C at a terminal reaches the program, whose handler still finds
    # the model serving: the model is out of the terminal's reach.
    report, dumped = tool.file("tty-report"), tool.file("tty-dump.json")
    dump = " ".join(shlex.quote(word) for word in tool.emulator + [tool.standin, "--dump"])
    handler = (f'trap \'{dump} "$DRAVCTL_STANDIN" > {dumped}; exit 5\' INT; '
               f'echo "$DRAVCTL_STANDIN" > {report}; sleep 60 & wait; kill $!')
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(tool.work)
        command = tool.command(["run", "--", "sh", "-c", handler])
        os.execvpe(command[0], command, tool.env)
    started = wait_for_file(report)
    if started:
        os.write(terminal, b"\x03")
    output = b""
    try:
        while True:
            chunk = os.read(terminal, 4096)
            if not chunk:
                break
            output += chunk
    except OSError:
        pass  # the terminal's other side has closed
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    os.close(terminal)
    try:
        state = json.load(open(dumped))
    except (OSError, ValueError):
        state = None
    check("Ctrl-C at a terminal: the program's handler finds the model, its status comes back",
          started and status == 5 and state is not None, f"{status} {state!r} {output!r}")


def parallel_runs(tool):
    # Two runs at the same time, each with a bridge of its own, each
    # ending with only its own.
    # Each program reads its commands from run's standard input, so both
    # runs, and their models, live until both have been given theirs.
    runs = []
    for mine in ["brA", "brB"]:
        dumped = tool.file(f"parallel-{mine}.json")
        process = subprocess.Popen(
            tool.command(["run", "--dump-to", dumped, "--", tool.dravctl, "-batch", "/dev/stdin"]),
            env=tool.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, cwd=tool.work)
        runs.append((mine, dumped, process))
    for mine, _, process in runs:
        process.stdin.write(f"bridge attach {mine}\n")
        process.stdin.flush()
    for _, _, process in runs:
        process.stdin.close()
    for mine, dumped, process in runs:
        try:
            status = process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        bridges = json.load(open(dumped)).get("bridges", {}) if os.path.exists(dumped) else None
        check(f"parallel runs: {mine} alone in its model",
              status == 0 and bridges is not None and list(bridges) == [mine],
              f"{status} {bridges!r} {process.stderr.read()!r}")


def ordinary_user(tool):
    # As nobody, without CAP_NET_ADMIN and with nothing set, the library
    # reaches the model (the setting that run gives lets its forcing buffer
    # options fall back).
    if os.geteuid() != 0:
        print("skip ordinary user as nobody: not root (the suite's own runs are an ordinary user's)")
        return
    if not os.access(tool.standin, os.X_OK) or any(
            not (os.stat(part).st_mode & stat.S_IXOTH)
            for part in [os.path.dirname(tool.standin), os.path.dirname(tool.dravctl)]):
        print("skip ordinary user as nobody: the build tree is closed to other users")
        return
    shared = tempfile.mkdtemp(prefix="run-nobody-")
    os.chmod(shared, 0o777)
    dumped = os.path.join(shared, "state.json")
    status, out, err = tool.run(["run", "--dump-to", dumped, "--", tool.dravctl, "bridge",
                                 "attach", "brN"], user=NOBODY)
    bridges = json.load(open(dumped)).get("bridges", {}) if os.path.exists(dumped) else {}
    check("ordinary user: the program reaches the model", status == 0 and "brN" in bridges,
          f"{status} {out!r} {err!r} {bridges!r}")


def stop(tool):
    name = f"stop-test-{os.getpid()}"
    dump = tool.emulator + [tool.standin, "--dump", name]
    model = tool.start([name])
    if not wait_until_serving(dump, model, tool.env):
        check("--stop: a model to stop", False, model.communicate()[1])
        return
    status, _, err = tool.run(["--stop", name])
    try:
        ended = model.wait(timeout=10)
    except subprocess.TimeoutExpired:
        model.kill()
        ended = model.wait()
    check("--stop: the model ends as on SIGTERM", status == 0 and ended == 0, f"{status} {err!r}")
    check("--stop: the name is free", not served_addresses(name), "".join(served_addresses(name)))
    status, _, err = tool.run(["--stop", name])
    check("--stop: nothing serves the name", status == 1 and "no stand-in serves" in err,
          f"{status} {err!r}")
    status, _, err = tool.run(["--stop", "x" * 200])
    check("--stop: a name too long for any model", status == 1 and "no stand-in serves" in err,
          f"{status} {err!r}")

    if os.geteuid() != 0:
        print("skip --stop of another user's model: not root")
        return
    # Another user's model: an ordinary user may not stop it, root may.
    model = tool.start([name], user=NOBODY)
    if not wait_until_serving(dump, model, tool.env):
        check("--stop: nobody's model to stop", False, model.communicate()[1])
        return
    status, _, err = tool.run(["--stop", name], user=NOBODY - 1)
    check("--stop: another ordinary user is refused", status == 1 and "only that user" in err
          and model.poll() is None, f"{status} {err!r}")
    status, _, err = tool.run(["--stop", name])
    try:
        model.wait(timeout=10)
    except subprocess.TimeoutExpired:
        model.kill()
        model.wait()
        status = "still running"
    check("--stop: root stops another user's model", status == 0, f"{status} {err!r}")


def foreign_program(tool, mips_dravctl):
    # A big-endian MIPS program runs under qemu-mips with the MIPS build's
    # redirect where the build names one; where it does not, or qemu-mips
    # is missing, what is missing is said and nothing runs. (The device
    # build's suite starts its own MIPS dravctl in every case above.)
    if tool.emulator:
        return
    if mips_dravctl:
        dumped = tool.file("mips.json")
        status, _, err = tool.run(["run", "--dump-to", dumped, "--", mips_dravctl, "bridge",
                                   "attach", "brM"])
        bridges = json.load(open(dumped)).get("bridges", {}) if os.path.exists(dumped) else {}
        check("a MIPS program: under qemu-mips, through the MIPS redirect",
              status == 0 and "brM" in bridges, f"{status} {err!r} {bridges!r}")
        status, _, err = tool.run(["run", "--", mips_dravctl, "bridge", "attach", "brM"],
                                  env={"PATH": "/nonexistent"})
        check("a MIPS program without qemu-mips: said, not run",
              status == 125 and "qemu-mips is not on PATH" in err, f"{status} {err!r}")
        return
    mips = tool.file("mips-program")
    header = bytearray(52)
    header[:7] = b"\x7fELF\x01\x02\x01"  # 32-bit, big-endian, version 1
    header[16:20] = (2).to_bytes(2, "big") + (8).to_bytes(2, "big")  # ET_EXEC, EM_MIPS
    with open(mips, "wb") as out:
        out.write(header)
    os.chmod(mips, 0o755)
    status, _, err = tool.run(["run", "--", mips])
    check("a MIPS program without a MIPS redirect: said, not run",
          status == 125 and "big-endian MIPS" in err and "-DDRAVCTL_MIPS_REDIRECT" in err,
          f"{status} {err!r}")


def installed(tool, redirect, relative):
    # Installed, dravctl-standin finds the redirect where the install puts
    # it, seen from its own directory; gone from there, run says so.
    root = tool.file("installed")
    os.makedirs(os.path.join(root, "bin"))
    standin = os.path.join(root, "bin", os.path.basename(tool.standin))
    shutil.copy2(tool.standin, standin)
    libs = os.path.normpath(os.path.join(root, "bin", relative))
    os.makedirs(libs)
    shutil.copy2(redirect, libs)
    dumped = tool.file("installed.json")
    done = subprocess.run(tool.emulator + [standin, "run", "--dump-to", dumped, "--", tool.dravctl,
                                           "bridge", "attach", "brI"],
                          env=tool.env, capture_output=True, text=True, timeout=120)
    bridges = json.load(open(dumped)).get("bridges", {}) if os.path.exists(dumped) else {}
    check("installed: the redirect found in its place", done.returncode == 0 and "brI" in bridges,
          f"{done.returncode} {done.stderr!r} {bridges!r}")
    os.unlink(os.path.join(libs, os.path.basename(redirect)))
    done = subprocess.run(tool.emulator + [standin, "run", "--", "true"], env=tool.env,
                          capture_output=True, text=True, timeout=120)
    check("installed: a redirect that is gone is said",
          done.returncode == 125 and "redirect" in done.stderr, f"{done.returncode} {done.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--dravctl", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--capture", action="store_true")
    parser.add_argument("--redirect", required=True)
    parser.add_argument("--installed-redirect-dir", required=True,
                        help="where an install puts the redirect, from dravctl-standin's directory")
    parser.add_argument("--mips-dravctl", default="",
                        help="the dravctl of the MIPS build whose redirect the build names")
    args = parser.parse_args()
    args.standin = os.path.abspath(args.standin)
    args.dravctl = os.path.abspath(args.dravctl)
    with tempfile.TemporaryDirectory(prefix="run-test-") as work:
        os.chmod(work, 0o755)
        tool = Tool(args, work)
        exit_statuses(tool)
        environment(tool)
        program_against_model(tool, args.capture)
        faults_pass_through(tool)
        cleanup(tool)
        terminal_interrupt(tool)
        parallel_runs(tool)
        ordinary_user(tool)
        stop(tool)
        foreign_program(tool, args.mips_dravctl)
        installed(tool, os.path.abspath(args.redirect), args.installed_redirect_dir)
    if failures:
        print(f"{len(failures)} failed: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
