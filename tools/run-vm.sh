#!/usr/bin/env bash
# Runs a command in a virtual machine with a real Linux kernel that serves
# the bridging module's netlink protocols through the relay module and the
# model (dravctl-standin):
#
#   tools/run-vm.sh ARCH [--file PATH]... [--fetch NAME]... [--env NAME=VALUE]...
#                   [--timeout S] [--cpus N] -- COMMAND [ARGS...]
#   tools/run-vm.sh ARCH --build-only
#
# ARCH is x86_64 (Debian's own kernel) or mips (32-bit big-endian, malta,
# 24Kc). It builds what it lacks, cached under build/vm/ARCH/ (the kernel,
# the module, the project for that machine, the machine's root file system),
# boots the machine under qemu (TCG, no network), loads the module, starts
# the model and its daemon, copies each --file into the command's working
# directory, runs COMMAND there with the project's library in the loader's
# path and dravctl, dravctl-standin and the kernel test programs on PATH,
# prints its output (standard output and standard error together, in order)
# and exits with its exit code, read from the console. Each --fetch NAME is
# a file that the command leaves in its working directory, copied back into
# the current directory afterwards; one that it did not leave is named and
# fails the run (exit 1) if the command itself succeeded. Each --env sets a
# variable for the command. COMMAND is a program of the machine's own (on
# PATH there: a POSIX shell, `sh -c '...'` for several commands against one
# model, and busybox's other tools) or one of the --file programs (./NAME):
# those built with the host's compiler run in x86_64, those built with
# Debian's mips-linux-gnu toolchain in mips, dynamically linked against the
# machine's libdravctl.so.1 or statically against its libdravctl.a (both in
# build/vm/ARCH/project/); each machine holds its C library, its loader and
# the C++ runtime. No argument may hold a newline.
#
# A boot that does not power off within --timeout seconds (default 600) is
# a failure: the console's last lines are printed and the exit code is 124.
# Exit code 125: the machine could not run the command. --build-only builds
# what the machine needs and boots nothing. --cpus N boots N processors
# (default 1); the MIPS machine then has a 34Kf, whose multithreading gives
# the kernel its processors (a 24Kc has one) and which runs the 24Kc's code;
# under TCG it boots so only at times, and its timers stall for seconds.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)

# The comment above, whole.
usage() {
  sed -n '2,/^[^#]/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}

arch=${1:-}
[ "$arch" = x86_64 ] || [ "$arch" = mips ] || usage
shift
files=()
fetches=()
envs=()
timeout_s=600
cpus=1
build_only=
while [ $# -gt 0 ]; do
  case $1 in
  --build-only) build_only=1; shift; break ;;
  --file) [ $# -ge 2 ] || usage; files+=("$2"); shift 2 ;;
  --fetch) [ $# -ge 2 ] || usage; fetches+=("$2"); shift 2 ;;
  --env)
    [ $# -ge 2 ] && [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || usage
    envs+=("$2"); shift 2 ;;
  --timeout) [ $# -ge 2 ] || usage; timeout_s=$2; shift 2 ;;
  --cpus) [ $# -ge 2 ] && [ "$2" -ge 1 ] 2>/dev/null || usage; cpus=$2; shift 2 ;;
  --) shift; break ;;
  *) usage ;;
  esac
done
[ $# -gt 0 ] || [ -n "$build_only" ] || usage
for file in "${files[@]}"; do
  [ -f "$file" ] || { echo "run-vm: no such file: $file" >&2; exit 2; }
done

out=$root_dir/build/vm/$arch
jobs=${JOBS:-$(nproc)}
log() { echo "run-vm: $*" >&2; }

# --- what the machine holds, built once -------------------------------------

"$root_dir/tools/build-vm-kernel.sh" "$arch" >&2
"$root_dir/tools/build-vm-busybox.sh" "$arch" >&2

project=$out/project
case $arch in
x86_64)
  toolchain=()
  build_type=Release
  strip_tool=strip
  readelf_tool=readelf
  lib_dirs=(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu)
  loader=/lib64/ld-linux-x86-64.so.2
  qemu=(qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp "$cpus")
  ;;
mips)
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root_dir/cmake/mips-linux-gnu.cmake" -DDRAVCTL_DEVICE_BUILD=ON)
  build_type=MinSizeRel
  strip_tool=mips-linux-gnu-strip
  readelf_tool=mips-linux-gnu-readelf
  lib_dirs=(/usr/mips-linux-gnu/lib)
  loader=/lib/ld.so.1
  qemu=(qemu-system-mips -M malta -m 256)
  [ "$cpus" -eq 1 ] || qemu+=(-cpu 34Kf -smp "$cpus")
  ;;
esac
if [ ! -f "$project/CMakeCache.txt" ]; then
  log "configuring the project for $arch"
  cmake -S "$root_dir" -B "$project" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=$build_type \
    -DBUILD_TESTING=OFF -DDRAVCTL_BUILD_STANDIN=ON -DDRAVCTL_BUILD_RELAY=ON \
    -DDRAVCTL_KERNEL_TESTS=ON -DDRAVCTL_INSTALL_WIRESHARK_PLUGIN=OFF >"$out/configure.log" 2>&1 ||
    { cat "$out/configure.log" >&2; exit 1; }
fi
cmake --build "$project" -j"$jobs" >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log" >&2; exit 1; }
# The static archive beside the shared library, for statically linked
# programs: the library alone, built the same way.
if [ ! -f "$out/project-static/CMakeCache.txt" ]; then
  cmake -S "$root_dir" -B "$out/project-static" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=$build_type \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DDRAVCTL_BUILD_EXAMPLES=OFF -DDRAVCTL_BUILD_TOOL=OFF \
    -DDRAVCTL_BUILD_CAPTURE=OFF -DDRAVCTL_INSTALL_WIRESHARK_PLUGIN=OFF \
    >"$out/configure-static.log" 2>&1 || { cat "$out/configure-static.log" >&2; exit 1; }
fi
cmake --build "$out/project-static" -j"$jobs" --target dravctl >"$out/build-static.log" 2>&1 ||
  { tail -n 40 "$out/build-static.log" >&2; exit 1; }
cp -p "$out/project-static/libdravctl.a" "$project/libdravctl.a"

# The root file system: the programs, their libraries found by what they
# need, the module, and init. Rebuilt when the project's build changed.
base=$out/initrd-base.cpio.gz
if [ ! -f "$base" ] || [ "$0" -nt "$base" ] || [ -n "$(find "$project" "$out/dravctl_relay.ko" "$out/busybox" -newer "$base" \
     \( -name '*.so*' -o -type f -perm -u+x -o -name '*.ko' \) -print -quit)" ]; then
  log "assembling the $arch root file system"
  stage=$out/root
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,lib,dev,proc,sys,tmp,job,etc/vm}
  cp "$project/tests/kernel/dravctl-vm-init" "$stage/init"
  "$strip_tool" "$stage/init"
  for program in "$project/cli/dravctl" "$project/standin/dravctl-standin" \
                 "$project/kernel/dravctl-relayd" "$project"/tests/kernel/kernel_* \
                 "$project"/examples/attach_bridge "$project"/examples/read_ha_table; do
    [ -x "$program" ] && "$strip_tool" -o "$stage/bin/$(basename "$program")" "$program"
  done
  for library in "$project"/libdravctl.so.1 "$project"/capture/libdravctl_capture.so; do
    "$strip_tool" -o "$stage/lib/$(basename "$library")" "$library"
  done
  cp "$out/dravctl_relay.ko" "$stage/lib/"
  # The shell and the other tools of busybox, each a link to it, where no
  # program of the project has the name.
  cp "$out/busybox" "$stage/bin/busybox"
  if [ "$arch" = mips ]; then
    applets=$(qemu-mips "$out/busybox" --list)
  else
    applets=$("$out/busybox" --list)
  fi
  for applet in $applets; do
    [ -e "$stage/bin/$applet" ] || ln -s busybox "$stage/bin/$applet"
  done
  mkdir -p "$stage$(dirname "$loader")"
  cp -L "${lib_dirs[0]}/$(basename "$loader")" "$stage$loader" 2>/dev/null ||
    cp -L "$loader" "$stage$loader"
  # Every library that something in the machine needs, and what those need
  # in turn: the C library always, the C++ runtime for the workstation
  # programs, libpcap and its own for the host's stand-in.
  needs() { "$readelf_tool" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
  needed=(libc.so.6)
  for program in "$stage"/bin/* "$stage"/lib/libdravctl*.so*; do
    mapfile -t more < <(needs "$program")
    needed+=("${more[@]}")
  done
  while [ ${#needed[@]} -gt 0 ]; do
    name=${needed[0]}
    needed=("${needed[@]:1}")
    [ -e "$stage/lib/$name" ] && continue
    found=
    for dir in "${lib_dirs[@]}"; do
      [ -e "$dir/$name" ] && { found=$dir/$name; break; }
    done
    [ -n "$found" ] || { log "no $name for $arch"; exit 1; }
    cp -L "$found" "$stage/lib/$name"
    mapfile -t more < <(needs "$found")
    needed+=("${more[@]}")
  done
  # The x86_64 loader looks in the multiarch directory first.
  [ "$arch" = mips ] || ln -s . "$stage/lib/x86_64-linux-gnu"
  (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) >"$base.tmp"
  mv "$base.tmp" "$base"
fi

[ -z "$build_only" ] || exit 0

# --- this run: the command, its files, one boot ------------------------------

run=$(mktemp -d "$out/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/root/etc/vm" "$run/root/job"
# Variables reach the command through busybox's env.
if [ ${#envs[@]} -gt 0 ]; then
  set -- env "${envs[@]}" "$@"
fi
printf '%s\n' "$@" >"$run/root/etc/vm/command"
[ ${#fetches[@]} -eq 0 ] || printf '%s\n' "${fetches[@]}" >"$run/root/etc/vm/fetch"
for file in "${files[@]}"; do
  cp -L "$file" "$run/root/job/"
done
# A second archive, unpacked over the first by the kernel.
(cd "$run/root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) >"$run/run.cpio.gz"
cat "$base" "$run/run.cpio.gz" >"$run/initrd.gz"

console=$run/console.log
status=0
timeout --kill-after=10 "$timeout_s" "${qemu[@]}" -nographic -no-reboot -nic none \
  -kernel "$out/kernel" -initrd "$run/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=1" </dev/null >"$console" 2>&1 || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  log "the $arch machine did not power off within $timeout_s s; its console's last lines:"
  tail -n 30 "$console" | tr -d '\r' >&2
  exit 124
fi

# The command's output lies between the begin and exit lines; then the
# fetched files in hex.
perl -e '
  my ($console, $fetch_dir) = @ARGV;
  open my $in, "<", $console or die "$console: $!";
  binmode $in; binmode STDOUT;
  # Each line of the command is printed once the next one is read: the
  # newline that init added before the exit line is not the command'"'"'s.
  my ($state, $code, $out_fh, $pending, $missing, @tail) = ("boot", undef, undef, "", 0);
  while (my $line = <$in>) {
    push @tail, $line; shift @tail if @tail > 30;
    if ($state eq "command") {
      if ($line =~ /^\@\@dravctl-vm exit (\d+) (\d)\@\@\r?$/) {
        $code = $1; $state = "after";
        chop $pending if $2;
        print $pending;
        next;
      }
      print $pending; $pending = $line; next;
    }
    if ($line =~ /\@\@dravctl-vm begin\@\@/) { $state = "command"; next; }
    if ($line =~ /^\@\@dravctl-vm error (.*)\@\@/) { s/\r//g for @tail; print STDERR @tail[0..$#tail-1]; print STDERR "run-vm: the machine: $1\n"; exit 125; }
    if ($line =~ /^\@\@dravctl-vm missing (.*)\@\@/) { print STDERR "run-vm: not left by the command: $1\n"; $missing = 1; next; }
    if ($line =~ /^\@\@dravctl-vm file (\S+) (\d+)\@\@/) {
      open $out_fh, ">", "$fetch_dir/$1" or die "$1: $!"; binmode $out_fh; next;
    }
    if ($line =~ /^\@\@dravctl-vm end\@\@/) { close $out_fh; undef $out_fh; next; }
    if ($out_fh) { $line =~ s/\s+$//; print $out_fh pack("H*", $line); }
  }
  if (!defined $code) {
    print STDERR "run-vm: the machine ended without the command'"'"'s exit code; its console'"'"'s last lines:\n";
    s/\r//g for @tail;
    print STDERR @tail;
    exit 125;
  }
  exit($code == 0 && $missing ? 1 : $code);
' "$console" "$PWD"
