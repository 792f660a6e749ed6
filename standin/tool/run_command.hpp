// dravctl-standin's modes around a model that it starts or stops itself:
//
//   dravctl-standin run [--load STATE] [--faults FILE] [--trace FILE] [--pcap FILE]
//                       [--dump-to FILE] -- PROGRAM [ARGS...]
//   dravctl-standin --stop NAME
//
// run starts a private model (a name of its own, "run-PID-RANDOM", so that
// runs in parallel never meet) as a child, waits until it serves, runs
// PROGRAM with the netlink redirect ahead of the caller's LD_PRELOAD,
// DRAVCTL_STANDIN naming the model and DRAVCTL_STANDIN_UNPRIVILEGED=1 (so an
// ordinary user needs nothing else), and stops the model when PROGRAM ends.
// It exits with PROGRAM's status, 128 + the signal's number when a signal
// ended it; when PROGRAM succeeded but the model or --dump-to failed, 1.
// Before PROGRAM runs: 2 for a bad command line, 127 for a PROGRAM not found,
// 126 for one that cannot be executed, 125 when the model does not start or
// something that PROGRAM needs (qemu-mips, a redirect) is missing; each with
// a message on standard error.
//
// The redirect is found beside dravctl-standin itself: first where an install
// puts it (LIBDIR/dravctl, seen from BINDIR), then in dravctl-standin's own
// directory (the build tree). A big-endian MIPS PROGRAM, on a build machine
// of another kind, runs under `qemu-mips -L /usr/mips-linux-gnu` with the
// redirect of a MIPS build, named when this build is configured
// (-DDRAVCTL_MIPS_REDIRECT=.../libdravctl_redirect.so); a MIPS build of
// dravctl-standin runs it directly, or under qemu-mips with its own redirect
// where the system cannot (dravctl-standin itself under qemu-user).
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT that a process sends to run go on to
// PROGRAM (the terminal's own reach PROGRAM directly); the model sits in a
// process group of its own, out of the terminal's reach, and ends with run
// even when run is killed.
//
// --stop asks the model NAME for its process (the kernel vouches for it on
// the model's answer), sends it SIGTERM and waits until it has gone. Only the
// model's own user, or root, may. Exit 1 when nothing serves NAME, when
// another user's model is named, or when it does not go within 10 s.
#pragma once

namespace standin::tool {

// The serving mode of dravctl-standin (its argv as main takes it), which run
// calls in its child for the model.
using ServeMain = int (*)(int argc, char **argv);

// argv[0] is "run"; argc counts from there.
int run_command(int argc, char **argv, ServeMain serve);

int stop_command(const char *name);

// Told by the serving mode once it serves: true when a run waits for that
// (the run is then told), false otherwise.
bool tell_serving();

}  // namespace standin::tool
