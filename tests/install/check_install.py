#!/usr/bin/env python3
"""Installs the build tree into a prefix of its own, as a user's
`cmake --install` does, and checks what a workstation user gets there:

- every file in its place (the model on PATH, the redirect and the capture
  preload in the private library folder, the dissector in the Lua plugin
  folder, man pages, completions, the CMake package);
- a project of one's own that says
  find_package(dravctl 1 REQUIRED COMPONENTS standin) gets dravctl::dravctl,
  dravctl::standin and dravctl::redirect, and the golden-traffic ctest of
  standin/README.md, copied into it as printed, passes against a capture
  that the installed model records, and `dravctl-standin run` finds the
  installed redirect from its own place;
- a component that is not installed, or does not exist, fails the
  find_package with the reason.

    check_install.py --build BUILD --source SOURCE --libdir LIBDIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXPECTED = [
    "bin/dravctl", "bin/dravctl-standin", "include/dravctl.h", "include/dravctl_numbers.h",
    "{libdir}/libdravctl.so.1", "{libdir}/libdravctl.so", "{libdir}/pkgconfig/dravctl.pc",
    "{libdir}/dravctl/libdravctl_redirect.so", "{libdir}/dravctl/libdravctl_capture.so",
    "{libdir}/cmake/dravctl/dravctlConfig.cmake",
    "{libdir}/cmake/dravctl/dravctlConfigVersion.cmake",
    "{libdir}/cmake/dravctl/dravctl-standin-targets.cmake",
    "{libdir}/wireshark/plugins/dravctl.lua", "{libdir}/wireshark/plugins/dravctl.colorfilters",
    "share/man/man8/dravctl.8", "share/man/man1/dravctl-standin.1",
    "share/bash-completion/completions/dravctl",
    "share/bash-completion/completions/dravctl-standin",
]
# Preloads are no libraries to link against: none of them in the library folder.
NOT_EXPECTED = ["{libdir}/libdravctl_redirect.so", "{libdir}/libdravctl_capture.so"]

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(own_project LANGUAGES C)
enable_testing()
find_package(dravctl 1 REQUIRED COMPONENTS {components})
add_executable(attach_bridge attach_bridge.c)
target_link_libraries(attach_bridge PRIVATE dravctl::dravctl)
"""


def golden_block(readme):
    """The cmake block of the guide that begins with the golden capture's comment."""
    for block in re.findall(r"^```cmake\n(.*?)^```", open(readme).read(), re.M | re.S):
        if block.startswith("# golden.pcap"):
            return block
    sys.exit(f"{readme}: no cmake block begins with '# golden.pcap'")


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    return done.returncode, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--libdir", required=True)
    args = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        prefix = os.path.join(scratch, "prefix")
        status, output = run(["cmake", "--install", args.build, "--prefix", prefix])
        if status != 0:
            sys.exit("cmake --install failed:\n" + output)
        for path in EXPECTED:
            if not os.path.exists(os.path.join(prefix, path.format(libdir=args.libdir))):
                problems.append(f"not installed: {path.format(libdir=args.libdir)}")
        for path in NOT_EXPECTED:
            if os.path.exists(os.path.join(prefix, path.format(libdir=args.libdir))):
                problems.append(f"installed where programs link: {path.format(libdir=args.libdir)}")

        # The project of one's own, with the guide's golden-traffic test.
        project = os.path.join(scratch, "project")
        os.mkdir(project)
        shutil.copy(os.path.join(args.source, "examples", "attach_bridge.c"), project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as out:
            out.write(PROJECT.format(components="standin"))
            out.write(golden_block(os.path.join(args.source, "standin", "README.md")))
        standin = os.path.join(prefix, "bin", "dravctl-standin")
        redirect = os.path.join(prefix, args.libdir, "dravctl", "libdravctl_redirect.so")
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(prefix, args.libdir),
                   DRAVCTL_STANDIN_UNPRIVILEGED="1",
                   # A sanitized build's library brings the sanitizer's
                   # runtime, which then comes after the redirect.
                   ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        build = os.path.join(scratch, "project-build")
        status, output = run(["cmake", "-S", project, "-B", build,
                              f"-DCMAKE_PREFIX_PATH={prefix}"], env=env)
        if status == 0:
            status, output = run(["cmake", "--build", build], env=env)
        if status != 0:
            problems.append("the project with find_package(dravctl 1 REQUIRED COMPONENTS "
                            "standin) does not build:\n" + output)
        else:
            # The recording of the guide: attach_bridge br0 1, through the
            # installed model and redirect.
            name = f"install-rec-{os.getpid()}"
            recorder = subprocess.Popen([standin, "--pcap", os.path.join(project, "golden.pcap"),
                                         name], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env)
            try:
                deadline = time.monotonic() + 30
                while run([standin, "--dump", name], env=env)[0] != 0:
                    if time.monotonic() > deadline:
                        sys.exit("the installed model did not start")
                    time.sleep(0.1)
                status, output = run([os.path.join(build, "attach_bridge"), "br0", "1"],
                                     env=dict(env, LD_PRELOAD=redirect, DRAVCTL_STANDIN=name))
                if status != 0:
                    problems.append("attach_bridge through the installed redirect: " + output)
            finally:
                recorder.send_signal(2)
                recorder.wait()
            # run finds the redirect from its own install, wherever that is.
            status, output = run([standin, "run", "--", os.path.join(build, "attach_bridge"),
                                  "br0", "1"], env=env)
            if status != 0:
                problems.append(f"dravctl-standin run from the install: exit {status}:\n{output}")
            status, output = run(["ctest", "--output-on-failure"], cwd=build, env=env)
            if status != 0:
                problems.append("the guide's golden-traffic test fails in the project:\n" + output)

        # What is not there is named.
        os.remove(os.path.join(prefix, args.libdir, "cmake", "dravctl",
                               "dravctl-standin-targets.cmake"))
        for components, reason in (("standin", "the model of the module is not installed"),
                                   ("nosuch", "no such component")):
            with open(os.path.join(project, "CMakeLists.txt"), "w") as out:
                out.write(PROJECT.format(components=components))
            shutil.rmtree(build)
            status, output = run(["cmake", "-S", project, "-B", build,
                                  f"-DCMAKE_PREFIX_PATH={prefix}"], env=env)
            if status == 0 or reason not in " ".join(output.split()):
                problems.append(f"COMPONENTS {components}: wanted a failure naming "
                                f"{reason!r}, got exit {status}:\n{output}")
    for problem in problems:
        print(problem)
    print("the install tree is complete" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
