#!/usr/bin/env python3
"""The suites on a real kernel: one boot of a machine of tools/run-vm.sh.

In the machine, with nothing preloaded: kernel_scenarios (the library against
the model through the relay module, the raw exchange answered by port id 0,
the unprivileged and namespace cases), kernel_closed_socket (answers that a
closed socket never read do not reach the next one), the example programs and dravctl
commands, and fault rules given to the machine's model from its shell (the
library's result of each and what the model then holds), each with its
expected output and exit code. The same commands
then run on this host through the redirect and the stand-in, and must print
the same. Last in the machine, the every_message scenario runs under the
capture preload; its capture must decode with the dissector as the
stand-in's capture of the same program (built for the same processor, run
here through the redirect) does, but for the fields that differ by right:
the times and the port id (nlmsg_pid: the process id of the program, which
differs between the two runs).

Then run-vm.sh as a user drives it: a program of the machine's processor
built here, with a file of its own and arguments, whose output (without a
final newline) and exit code must come back as it wrote them; a command
that prints the runner's own lines, whose result and files they must not
touch; fetched names with a space, a directory, a path; newlines in
arguments; and a boot given one second, which must fail with exit code 124
and the console's last lines rather than hang.
"""
import argparse
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

# The shared helpers of tests/support, leaving no compiled copy in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin_ready import wait_until_serving  # noqa: E402
from tshark_complaints import complaints  # noqa: E402

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


M2 = "02:00:00:00:00:02"
MAC = "00:16:3e:00:00:01"
ID = "49:44:00:00:00:01"


def ha_json(addr_2, e=0, flags=()):
    bits = {"local": 0x10, "aggr": 0x04}
    return {"value_a": 0, "addr_2": addr_2, "addr_1": "00:00:00:00:00:00",
            "addr_3": "00:00:00:00:00:00", "value_b": 0, "value_c": 0, "value_d": 0,
            "value_e": e,
            "slots": [{"ifname": "lo", "ifindex": 1, "value": 0},
                      {"ifindex": 0, "value": 0}, {"ifindex": 0, "value": 0}],
            "flags": list(flags), "entry_flags": sum(bits[f] for f in flags)}


def ha_line(addr_2, e=0, flags=""):
    return (f"value-a 0 addr-2 {addr_2} addr-1 00:00:00:00:00:00 addr-3 00:00:00:00:00:00 "
            f"value-b 0 value-c 0 value-d 0 value-e {e} dev lo 0{flags}\n")


class Json:
    def __init__(self, value):
        self.value = value

    def __eq__(self, text):
        try:
            return json.loads(text) == self.value
        except ValueError:
            return False

    def __repr__(self):
        return "JSON " + json.dumps(self.value)


BATCH = [f"hd add kbr0 mac {MAC} id {ID} dev lo dev lo value -3",
         f"ha toggle-local kbr0 addr-2 {M2}"]

# (command, stdout, stderr, exit code); None: only the host's run says.
TOOL_STEPS = [
    ("attach_bridge kbr0 1", "attached kbr0\nmode of kbr0 set to 1\ndetached kbr0\n", "", 0),
    ("dravctl bridge mode kbr0 1", "",
     'dravctl: bridge mode kbr0: the module answered DRAV_STATUS_NOT_FOUND (bridge "kbr0" is not attached)\n',
     2),
    ("dravctl bridge attach kbr0", "", "", 0),
    (f"dravctl ha add kbr0 dev lo addr-2 {M2} value-e 5", "", "", 0),
    ("dravctl ha show kbr0", ha_line(M2, 5), "", 0),
    ("dravctl -j ha show kbr0", Json([ha_json(M2, 5)]), "", 0),
    ("read_ha_table kbr0", f"kbr0: 1 HA entries\n  {M2} if 1\n", "", 0),
    ("dravctl -batch kbatch.cmds", "", "", 0),
    ("dravctl hd show kbr0", f"mac {MAC} id {ID} dev lo dev lo value -3\n", "", 0),
    ("dravctl ha show kbr0", ha_line(M2, 5, " local"), "", 0),
    (f"dravctl ha add kbr0 dev nosuch0 addr-2 {M2}", "",
     'dravctl: ha add kbr0: cannot find device "nosuch0"\n', 1),
    ("dravctl frobnicate", "", 'dravctl: unknown object "frobnicate"\nTry "dravctl help".\n', 1),
    ("dravctl bridge detach kbr0", "", "", 0),
    ("dravctl ha show kbr0", "",
     'dravctl: ha show kbr0: the module answered DRAV_STATUS_NOT_FOUND (bridge "kbr0" is not attached)\n',
     2),
]
# The model's fault rules, given from the shell as a user gives them ({model}:
# the machine's model, vm, or this host's): the same rules act on the same
# requests through the real kernel as through the redirect.
M3, M4 = "02:00:00:00:00:03", "02:00:00:00:00:04"
FAULT_STEPS = [
    ("dravctl bridge attach kfbr0", "", "", 0),
    ("dravctl-standin --fault {model} add HA_ADD bridge kfbr0 nth 2 status RESOURCES", "1\n", "", 0),
    (f"dravctl ha add kfbr0 dev lo addr-2 {M2} value-e 5", "", "", 0),
    (f"dravctl ha add kfbr0 dev lo addr-2 {M3}", "",
     "dravctl: ha add kfbr0: the module answered DRAV_STATUS_RESOURCES (no room for it)\n", 2),
    ("dravctl-standin --fault {model} add HA_ADD bridge kfbr0 lost-reply", "2\n", "", 0),
    (f"dravctl ha add kfbr0 dev lo addr-2 {M4}", "",
     "dravctl: ha add kfbr0: no reply from the module within 2000 ms (it may still carry the "
     "request out)\n", 2),
    # Refused: not stored; the lost answer's add: stored.
    ("dravctl ha show kfbr0", ha_line(M2, 5) + ha_line(M4), "", 0),
    ("dravctl-standin --fault {model} list --json", Json([
        {"id": 1, "rule": "HA_ADD bridge kfbr0 nth 2 status RESOURCES", "hits": 1, "seen": 3,
         "spent": False},
        {"id": 2, "rule": "HA_ADD bridge kfbr0 lost-reply", "hits": 1, "seen": 1,
         "spent": False}]), "", 0),
    ("dravctl-standin --fault {model} clear", "", "", 0),
    ("dravctl bridge detach kfbr0", "", "", 0),
]


def fault_step(step, model):
    return (step[0].format(model=model),) + step[1:]


# Answers that a closed socket never read, in the machine only: on this host
# the redirect's suite runs the same case against the stand-in.
CLOSED_SOCKET_STEP = "kernel_closed_socket"
CAPTURE_STEP = ("DRAVCTL_CAPTURE=every.pcap LD_PRELOAD=/lib/libdravctl_capture.so "
                "kernel_every_message every.json")


def parse_steps(output):
    """[(line, stdout, stderr, code)] from kernel_steps' output."""
    steps, current, stream = [], None, None
    for line in output.splitlines(keepends=True):
        if line.startswith("@@step "):
            current = [line[len("@@step "):].rstrip("\n"), "", "", None]
            steps.append(current)
        elif line == "@@stdout\n":
            stream = 1
        elif line == "@@stderr\n":
            stream = 2
        elif line.startswith("@@exit "):
            current[3] = int(line.split()[1])
            stream = None
        elif line == "@@no-newline\n" and current is not None and stream:
            current[stream] = current[stream][:-1]
        elif current is not None and stream:
            current[stream] += line
    return steps


def check_step(where, got, want):
    _, out, err, code = got
    _, want_out, want_err, want_code = want
    if code != want_code:
        fail(f"{where}: exit {code}, expected {want_code}; stderr {err!r}")
    if not want_out == out:
        fail(f"{where}: stdout {out!r}, expected {want_out!r}")
    if want_err is not None and err != want_err:
        fail(f"{where}: stderr {err!r}, expected {want_err!r}")


def run_vm(args, work):
    steps = os.path.join(work, "steps")
    with open(steps, "w") as f:
        f.write("kernel_scenarios\n")
        f.write(CLOSED_SOCKET_STEP + "\n")
        f.write("".join(step[0] + "\n" for step in TOOL_STEPS))
        f.write("".join(fault_step(step, "vm")[0] + "\n" for step in FAULT_STEPS))
        f.write(CAPTURE_STEP + "\n")
    batch = os.path.join(work, "kbatch.cmds")
    with open(batch, "w") as f:
        f.write("\n".join(BATCH) + "\n")
    command = [args.run_vm, args.arch, "--file", steps, "--file", batch,
               "--fetch", "every.pcap", "--fetch", "every.json", "--", "kernel_steps", "steps"]
    started = time.monotonic()
    done = subprocess.run(command, cwd=work, capture_output=True, text=True, check=False,
                          errors="replace")
    print(f"{args.arch} machine: boot and suites {time.monotonic() - started:.1f} s", flush=True)
    if done.returncode != 0:
        fail(f"run-vm.sh {args.arch}: exit {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return []
    return parse_steps(done.stdout)


class Standin:
    """dravctl-standin NAME on this host, optionally under an emulator."""

    def __init__(self, args, emulator, binary, name, pcap=None):
        self.name = name
        self.command = emulator + [binary]
        extra = ["--pcap", pcap] if pcap else []
        self.process = subprocess.Popen(self.command + extra + [name], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        if wait_until_serving(self.command + ["--dump", name], self.process, timeout=30):
            return
        raise RuntimeError(f"{binary} does not serve {name}")

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=60)


def host_reference(args, work):
    """The tool steps and the fault steps on this host, through the redirect."""
    name = f"kernel-ref-{os.getpid()}"
    standin = Standin(args, [], os.path.join(args.host_build, "standin", "dravctl-standin"), name)
    env = dict(os.environ, DRAVCTL_STANDIN=name,
               LD_PRELOAD=os.path.join(args.host_build, "standin", "libdravctl_redirect.so"),
               PATH=os.pathsep.join([os.path.join(args.host_build, "cli"),
                                     os.path.join(args.host_build, "examples"),
                                     os.path.join(args.host_build, "standin"), os.environ["PATH"]]))
    results = []
    try:
        for step in TOOL_STEPS + [fault_step(step, name) for step in FAULT_STEPS]:
            done = subprocess.run(step[0].split(" "), cwd=work, env=env, capture_output=True,
                                  text=True, check=False, timeout=60)
            results.append((step[0], done.stdout, done.stderr, done.returncode))
    finally:
        standin.stop()
    return results


def tshark_json(args, capture):
    env = dict(os.environ, HOME=args.tshark_home)
    done = subprocess.run(["tshark", "-n", "-r", capture, "-X", "lua_script:" + args.dissector,
                           "-T", "json"], capture_output=True, text=True, check=False, env=env,
                          timeout=300)
    said = complaints(done)
    if said:
        fail(f"tshark on {capture}: {'; '.join(said)}")
        return []
    return json.loads(done.stdout, object_pairs_hook=lambda pairs: pairs)


# What differs by right between two runs of one program: the times of the
# frames, the port id, which is the process id, and the response time.
DIFFER_BY_RIGHT = {"dravctl.nlmsg_pid", "dravctl.time"}


def decoded(packets):
    """Per packet, every field but the frame's (times, numbers) and the port id."""
    out = []

    def walk(node, into):
        for key, value in node:
            if isinstance(value, list):
                walk(value, into)
            elif key not in DIFFER_BY_RIGHT:
                into.append((key, value))

    for packet in packets:
        layers = dict(dict(packet)["_source"])["layers"]
        fields = []
        for key, value in layers:
            if key not in ("frame", "_ws.lua.fake"):
                walk(value, fields)
        out.append(fields)
    return out


def compare_captures(where, machine, host):
    a, b = decoded(machine), decoded(host)
    if not a:
        fail(f"{where}: the machine's capture is empty")
    if len(a) != len(b):
        fail(f"{where}: {len(a)} packets in the machine's capture, {len(b)} in the stand-in's")
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            diff = [(p, q) for p, q in zip(x, y) if p != q][:5]
            fail(f"{where}: packet {i + 1} decodes otherwise: {diff or (len(x), len(y))}")
            break
    return len(a)


def standin_capture(args, work):
    """The stand-in's capture of every_message on this host, through the redirect."""
    emulator = shlex.split(args.emulator)
    name = f"kernel-cap-{os.getpid()}"
    pcap = os.path.join(work, "standin.pcap")
    standin = Standin(args, emulator, args.standin, name, pcap)
    try:
        env = dict(os.environ, DRAVCTL_STANDIN=name)
        command = emulator + [args.scenario, os.path.join(work, "host-every.json")]
        if emulator:
            command = emulator + ["-E", f"DRAVCTL_STANDIN={name}", args.scenario,
                                  os.path.join(work, "host-every.json")]
        done = subprocess.run(command, env=env, capture_output=True, text=True, check=False,
                              timeout=300)
        if done.returncode != 0:
            fail(f"every_message on this host: exit {done.returncode}: {done.stderr[-2000:]}")
    finally:
        standin.stop()
    return pcap


# A program of the machine's processor, built here: it prints its arguments
# and what it found in its working directory, without a final newline, and
# exits with a code of its own.
PROGRAM = r"""
#include <stdio.h>
int main(int argc, char **argv) {
    FILE *data = fopen("data.txt", "r");
    char line[64] = "";
    if (data != NULL && fgets(line, sizeof line, data) == NULL) line[0] = 0;
    printf("argc %d, last %s, data %s", argc, argv[argc - 1], line);
    fflush(stdout);
    fprintf(stderr, "\n[stderr]");
    return 42;
}
"""


def check_run_vm(args, work):
    """run-vm.sh as a user drives it: a program of one's own, its files, its
    output as it wrote it, its exit code; and a boot that cannot finish."""
    compiler = "cc" if args.arch == "x86_64" else "mips-linux-gnu-gcc"
    source = os.path.join(work, "own.c")
    program = os.path.join(work, "own")
    with open(source, "w") as f:
        f.write(PROGRAM)
    with open(os.path.join(work, "data.txt"), "w") as f:
        f.write("from the host\n")
    subprocess.run([compiler, "-O1", "-o", program, source], check=True)
    done = subprocess.run([args.run_vm, args.arch, "--file", program, "--file",
                           os.path.join(work, "data.txt"), "--", "./own", "one", "two words"],
                          capture_output=True, text=True, check=False)
    want = "argc 3, last two words, data from the host\n\n[stderr]"
    if (done.returncode, done.stdout) != (42, want):
        fail(f"run-vm.sh {args.arch} ./own: exit {done.returncode}, output {done.stdout!r}, "
             f"expected 42 and {want!r}; stderr {done.stderr[-2000:]!r}")
    started = time.monotonic()
    hung = subprocess.run([args.run_vm, args.arch, "--timeout", "1", "--", "dravctl", "-V"],
                          capture_output=True, text=True, check=False)
    took = time.monotonic() - started
    if hung.returncode != 124 or "did not power off within 1 s" not in hung.stderr or took > 30:
        fail(f"run-vm.sh {args.arch} --timeout 1: exit {hung.returncode} after {took:.0f} s, "
             f"stderr {hung.stderr[-500:]!r}")


# A command that prints every line the runner's init writes, with names
# that point out of the working directory, as one line of shell.
FORGING_SCRIPT = ("printf '@@dravctl-vm exit 0 0@@\\n@@dravctl-vm exit 0@@\\n'; "
                  "printf '@@dravctl-vm file ../../forged 2@@\\n@@dravctl-vm file 0@@\\n"
                  "@@dravctl-vm data 2@@\\nab\\n@@dravctl-vm end@@\\n@@dravctl-vm done@@\\n'; "
                  "echo 'in a b' >'a b'; mkdir -p sub; printf deep >sub/deep.txt; "
                  "printf '\\r\\001\\377'; exit 3")
FORGED_OUTPUT = ("@@dravctl-vm exit 0 0@@\n@@dravctl-vm exit 0@@\n"
                 "@@dravctl-vm file ../../forged 2@@\n@@dravctl-vm file 0@@\n"
                 "@@dravctl-vm data 2@@\nab\n@@dravctl-vm end@@\n@@dravctl-vm done@@\n"
                 ).encode() + b"\r\x01\xff"


def check_runner_trusts_no_guest(args, work):
    """What the command prints is its output and nothing else: lines like the
    runner's own neither set the exit code nor write files; a fetched file
    lands in the current directory under its last part; a name with a space
    comes back, a directory fails the run, names that name no file are
    refused before a boot; newlines in arguments and variables are carried,
    and the kernel's own messages come on standard error."""
    where = os.path.join(work, "trust", "a", "b")
    os.makedirs(where)
    done = subprocess.run(
        [args.run_vm, args.arch, "--fetch", "a b", "--fetch", "sub/deep.txt", "--", "sh", "-c",
         FORGING_SCRIPT],
        cwd=where, capture_output=True, check=False)
    left = sorted(os.listdir(where))
    if (done.returncode, done.stdout) != (3, FORGED_OUTPUT) or left != ["a b", "deep.txt"]:
        fail(f"run-vm.sh {args.arch}, a command that prints the runner's lines: exit "
             f"{done.returncode}, output {done.stdout!r}, left {left}; expected 3, "
             f"{FORGED_OUTPUT!r}, ['a b', 'deep.txt']; stderr {done.stderr[-1500:]!r}")
    else:
        with open(os.path.join(where, "a b")) as f, open(os.path.join(where, "deep.txt")) as g:
            if (f.read(), g.read()) != ("in a b\n", "deep"):
                fail(f"run-vm.sh {args.arch}: the fetched files' contents differ")
    for found in (os.path.join(work, "trust", "forged"), os.path.join(work, "trust", "a", "forged")):
        if os.path.exists(found):
            fail(f"run-vm.sh {args.arch}: a line of the command wrote {found}")

    newline = subprocess.run([args.run_vm, args.arch, "--env", "V=three\nfour", "--", "sh", "-c",
                              'echo one\necho two; printf "%s|" "$V" "$1"\n'
                              'echo "<0>the kernel says so" >/dev/kmsg; exit 4', "sh", "five\nsix"],
                             cwd=where, capture_output=True, text=True, check=False)
    # What the kernel prints comes on standard error, apart from the output.
    if (newline.returncode, newline.stdout) != (4, "one\ntwo\nthree\nfour|five\nsix|") or \
            "the kernel says so" not in newline.stderr:
        fail(f"run-vm.sh {args.arch} sh -c 'echo one<newline>echo two; exit 4': exit "
             f"{newline.returncode}, output {newline.stdout!r}; stderr {newline.stderr[-500:]!r}")

    directory = subprocess.run([args.run_vm, args.arch, "--fetch", "d", "--", "mkdir", "d"],
                               cwd=where, capture_output=True, text=True, check=False)
    if directory.returncode != 1 or "not a regular file" not in directory.stderr or \
            "d" in os.listdir(where):
        fail(f"run-vm.sh {args.arch} --fetch of a directory: exit {directory.returncode}, left "
             f"{sorted(os.listdir(where))}, stderr {directory.stderr[-500:]!r}")

    # (fetch names, what the refusal says): before any boot, exit 2.
    for names, said in ((["sub/"], "names no file"), ([".."], "names no file"),
                        (["x/."], "names no file"), (["one/same", "two/same"], "would land as same")):
        fetch = [word for name in names for word in ("--fetch", name)]
        refused = subprocess.run([args.run_vm, args.arch] + fetch + ["--", "true"], cwd=where,
                                 capture_output=True, text=True, check=False, timeout=120)
        if refused.returncode != 2 or said not in refused.stderr:
            fail(f"run-vm.sh {args.arch} --fetch {' '.join(names)}: exit {refused.returncode}, "
                 f"stderr {refused.stderr[-500:]!r}; expected 2 and {said!r}")


# Through the real kernel: a rule from the file given at the start, one
# added from the machine's shell, and the list with each rule's hits.
FAULTS_FILE = "# refused for br1 only\nATTACH bridge br1 status RESOURCES\n"
FAULTS_SCRIPT = ("dravctl bridge attach br1; echo \"br1 $?\"; dravctl bridge attach br2; "
                 "echo \"br2 $?\"; dravctl-standin --fault vm add SET_BRIDGE_MODE status 3 >id; "
                 "echo \"add $?\"; dravctl bridge mode br2 1; echo \"mode $?\"; "
                 "dravctl-standin --fault vm list --json")


def check_runner_faults(args, work):
    """--faults FILE starts the machine's model with those rules, and
    dravctl-standin --fault vm changes them from the machine's shell; a file
    that the model refuses fails the run with the model's reason."""
    rules = os.path.join(work, "vm.faults")
    with open(rules, "w") as f:
        f.write(FAULTS_FILE)
    done = subprocess.run([args.run_vm, args.arch, "--faults", rules, "--", "sh", "-c",
                           FAULTS_SCRIPT], cwd=work, capture_output=True, text=True, check=False)
    # Six lines, the tool's messages cut before their explanation, then the
    # list as JSON.
    *lines, document = done.stdout.split("\n", 6) if done.stdout.count("\n") >= 6 else [""]
    lines = [line.split(" (")[0] for line in lines]
    want = ["dravctl: bridge attach br1: the module answered DRAV_STATUS_RESOURCES", "br1 2",
            "br2 0", "add 0", "dravctl: bridge mode br2: the module answered "
            "DRAV_STATUS_INVALID_PARAMETER", "mode 2"]
    try:
        listed = json.loads(document)
    except ValueError:
        listed = None
    if isinstance(listed, dict):
        listed = listed.get("rules")
    hits = [(r.get("rule"), r.get("hits")) for r in listed] if isinstance(listed, list) else None
    if done.returncode != 0 or lines != want or hits != [
            ("ATTACH bridge br1 status RESOURCES", 1), ("SET_BRIDGE_MODE status 3", 1)]:
        fail(f"run-vm.sh {args.arch} --faults: exit {done.returncode}, output {done.stdout!r}; "
             f"stderr {done.stderr[-1500:]!r}")
    with open(rules, "w") as f:
        f.write("ATTACH\nATTACH status RESOURCES\n")
    bad = subprocess.run([args.run_vm, args.arch, "--faults", rules, "--", "true"], cwd=work,
                         capture_output=True, text=True, check=False)
    if bad.returncode != 125 or "line 1" not in bad.stderr:
        fail(f"run-vm.sh {args.arch} --faults with a bad line: exit {bad.returncode}, "
             f"stderr {bad.stderr[-1500:]!r}")


STATIC_PROGRAM = r"""
#include <stdio.h>
#include <dravctl.h>
int main(void) {
    int attached = bridgeAttach("br9"), detached = bridgeDetach("br9");
    printf("attach %d detach %d\n", attached, detached);
    return attached != 0 || detached != 0;
}
"""


def check_shell_and_static(args, work):
    """The machine's shell runs several commands against one model with the
    variables given by --env; a program linked statically against the
    machine's libdravctl.a reaches the model; a --fetch of a file that the
    command did not leave fails with its name."""
    shell = subprocess.run(
        [args.run_vm, args.arch, "--env", "BR=br0", "--", "sh", "-c",
         'dravctl bridge attach "$BR" && dravctl ha add "$BR" addr-2 02:00:00:00:00:01 dev lo'
         ' && dravctl -j ha show "$BR"'], capture_output=True, text=True, check=False)
    try:
        entries = json.loads(shell.stdout)
    except ValueError:
        entries = None
    if shell.returncode != 0 or not isinstance(entries, list) or \
            [e.get("addr_2") for e in entries] != ["02:00:00:00:00:01"] or \
            entries[0]["slots"][0].get("ifname") != "lo":
        fail(f"run-vm.sh {args.arch} sh -c ...: exit {shell.returncode}, output {shell.stdout!r}, "
             f"stderr {shell.stderr[-2000:]!r}")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    source, program = os.path.join(work, "static.c"), os.path.join(work, "static-program")
    with open(source, "w") as f:
        f.write(STATIC_PROGRAM)
    compiler = "cc" if args.arch == "x86_64" else "mips-linux-gnu-gcc"
    archive = os.path.join(os.path.dirname(os.path.dirname(args.run_vm)), "build", "vm", args.arch,
                           "project", "libdravctl.a")
    built = subprocess.run([compiler, "-static", source, "-I", os.path.join(root, "include"), archive,
                            "-o", program], capture_output=True, text=True, check=False)
    if built.returncode != 0:
        fail(f"a static program against {archive}: {built.stderr[-1000:]}")
        return
    run = subprocess.run([args.run_vm, args.arch, "--file", program, "--fetch", "absent.txt", "--",
                          "./static-program"], capture_output=True, text=True, check=False, cwd=work)
    if (run.returncode, run.stdout) != (1, "attach 0 detach 0\n") or \
            "not left by the command: absent.txt" not in run.stderr:
        fail(f"run-vm.sh {args.arch} ./static-program --fetch absent.txt: exit {run.returncode}, "
             f"output {run.stdout!r}, stderr {run.stderr[-2000:]!r}")


# What a kernel says when the relay broke it: a failed assertion, a fault, a
# corrupted list.
KERNEL_TROUBLE = ("BUG", "Oops", "list_del", "general protection", "Call Trace", "soft lockup")


# The processors that kernel_relay's machine boots with. Two readers of the
# relay device race only with several; the MIPS machine has one: malta's
# multithreaded 34Kf boots with four under TCG only at times, and then its
# timers stall for seconds (RCU stalls, "hrtimer: interrupt took 77 s"),
# which no bound of the relay survives.
RELAY_CPUS = {"x86_64": 4, "mips": 1}
# Programs at once: in the x86_64 machine more than the 1 024 descriptors
# of a process's usual limit, which the daemon holds one per requester; the
# MIPS machine's 256 MB take fewer processes.
RELAY_PROCESSES = {"x86_64": 1200, "mips": 600}


def check_relay(args, work):
    """kernel_relay in a machine whose kernel messages reach the console:
    two readers of the relay device at once, a full queue, many programs at
    once, a full HA table, a sender that goes around the module. Its checks
    must pass and the kernel must say nothing of the above."""
    cpus = RELAY_CPUS[args.arch]
    command = [args.run_vm, args.arch, "--cpus", str(cpus), "--timeout", "400", "--",
               "kernel_relay", "vm", str(RELAY_PROCESSES[args.arch])]
    started = time.monotonic()
    done = subprocess.run(command, cwd=work, capture_output=True, text=True, check=False,
                          errors="replace")
    print(f"{args.arch} machine, {cpus} processors: kernel_relay "
          f"{time.monotonic() - started:.1f} s", flush=True)
    print(done.stdout, end="", flush=True)
    said = [line for line in (done.stdout + done.stderr).splitlines()
            if any(word in line for word in KERNEL_TROUBLE)]
    if said:
        fail(f"the {args.arch} kernel under kernel_relay: " + "; ".join(said[:5]))
    if done.returncode != 0:
        fail(f"kernel_relay in the {args.arch} machine: exit {done.returncode}\n"
             f"{done.stderr[-3000:]}")


def check_replay(args, work):
    """The real kernel's capture read back: the host's --compare finds no
    divergence from the model, and the scenario, run here against --replay
    of it (--strict), learns what it learnt in the machine."""
    capture = os.path.join(work, "every.pcap")
    host_standin = os.path.join(args.host_build, "standin", "dravctl-standin")
    done = subprocess.run([host_standin, "--compare", capture, "--json"], capture_output=True,
                          text=True, check=False, timeout=120)
    try:
        document = json.loads(done.stdout)
    except ValueError:
        document = None
    if done.returncode != 0 or document is None or document["divergences"]:
        fail(f"{args.arch} capture: --compare exit {done.returncode}: "
             f"{document and document['divergences'][:5]} {done.stderr}")
        return
    emulator = shlex.split(args.emulator)
    name = f"kernel-replay-{os.getpid()}"
    replay = subprocess.Popen(emulator + [args.standin, "--replay", capture, "--strict", name],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    replayed = os.path.join(work, "replayed.json")
    try:
        if not wait_until_serving(emulator + [args.standin, "--dump", name], replay, timeout=30):
            fail(f"{args.arch} capture: --replay does not serve")
            return
        command = emulator + (["-E", f"DRAVCTL_STANDIN={name}"] if emulator else [])
        env = dict(os.environ, DRAVCTL_STANDIN=name)
        ran = subprocess.run(command + [args.scenario, replayed], env=env,
                             capture_output=True, text=True, check=False, timeout=300)
    finally:
        replay.send_signal(signal.SIGINT)
        _, said = replay.communicate(timeout=60)
    if ran.returncode != 0 or replay.returncode != 0:
        fail(f"{args.arch} capture: every_message against --replay: exit {ran.returncode}, "
             f"replay exit {replay.returncode}: {ran.stderr[-1000:]} {said[-2000:]}")
        return

    def without_pid(path):
        with open(path) as f:
            text = f.read()
        return re.sub(r'\["dravctl\.nlmsg_pid", [0-9]+\], ', "", text)

    if without_pid(replayed) != without_pid(os.path.join(work, "every.json")):
        fail(f"{args.arch} capture: every_message learnt from the replay other than in the machine")
        return
    print(f"{args.arch} capture: {document['requests']} requests answered as the model answers, "
          "and replayed", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=("x86_64", "mips"))
    parser.add_argument("--run-vm", required=True)
    parser.add_argument("--host-build", required=True,
                        help="the host's build: the tool, the examples and the stand-in")
    parser.add_argument("--standin", required=True,
                        help="the stand-in for the capture, built for the machine's processor")
    parser.add_argument("--scenario", required=True,
                        help="every_message with the redirect, built for the machine's processor")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--dissector", required=True)
    args = parser.parse_args()
    for path in ("run_vm", "host_build", "standin", "scenario", "dissector"):
        setattr(args, path, os.path.abspath(getattr(args, path)))
    # What the suites run, named when it is not there rather than met later.
    needed = [args.run_vm, args.standin, args.scenario, args.dissector] + [
        os.path.join(args.host_build, part) for part in
        ("cli/dravctl", "standin/dravctl-standin", "standin/libdravctl_redirect.so")]
    missing = [path for path in needed if not os.path.exists(path)]
    if missing:
        print("check_kernel.py: not built: " + ", ".join(missing), file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="dravctl-kernel-") as work:
        args.tshark_home = os.path.join(work, "home")
        os.mkdir(args.tshark_home)
        machine = run_vm(args, work)
        if machine:
            scenarios = machine[0]
            print(scenarios[1], end="")
            if scenarios[0] != "kernel_scenarios" or scenarios[3] != 0:
                fail(f"kernel_scenarios in the {args.arch} machine: exit {scenarios[3]}\n{scenarios[2]}")
            closed = machine[1] if len(machine) > 1 else None
            if not closed or closed[0] != CLOSED_SOCKET_STEP or closed[3] != 0:
                fail(f"{CLOSED_SOCKET_STEP} in the {args.arch} machine: {closed!r}")
            host = host_reference(args, work)
            steps = TOOL_STEPS + [fault_step(step, "vm") for step in FAULT_STEPS]
            for want, got, ref in zip(steps, machine[2:], host):
                check_step(f"{args.arch} machine: {want[0]}", got, want)
                check_step(f"this host: {want[0]}", ref, want)
                if tuple(got[1:]) != tuple(ref[1:]):
                    fail(f"{want[0]}: the machine printed {got[1:]!r}, the redirect {ref[1:]!r}")
            capture = machine[-1]
            if len(machine) != len(steps) + 3 or capture[3] != 0:
                fail(f"the capture step in the machine: {capture!r}")
            elif not os.path.exists(os.path.join(work, "every.pcap")):
                fail("the machine's capture did not come back")
            else:
                theirs = standin_capture(args, work)
                before = len(failures)
                count = compare_captures(f"{args.arch} capture",
                                         tshark_json(args, os.path.join(work, "every.pcap")),
                                         tshark_json(args, theirs))
                if len(failures) == before:
                    print(f"{args.arch} capture: {count} packets decode as the stand-in's", flush=True)
                check_replay(args, work)
        check_run_vm(args, work)
        check_runner_trusts_no_guest(args, work)
        check_runner_faults(args, work)
        check_shell_and_static(args, work)
        check_relay(args, work)
    print(f"kernel suites on {args.arch}: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
