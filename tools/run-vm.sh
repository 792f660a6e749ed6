#!/usr/bin/env bash
# Runs a command in a virtual machine with a real Linux kernel that serves
# the bridging module's netlink protocols through the relay module and the
# model (dravctl-standin):
#
#   tools/run-vm.sh ARCH [--file PATH]... [--fetch NAME]... [--env NAME=VALUE]...
#                   [--faults FILE] [--timeout S] [--cpus N] -- COMMAND [ARGS...]
#   tools/run-vm.sh ARCH --build-only
#
# ARCH is x86_64 (Debian's own kernel) or mips (32-bit big-endian, malta,
# 24Kc). It builds what it lacks, cached under build/vm/ARCH/ (the kernel,
# the module, the project for that machine, the machine's root file system),
# boots the machine under qemu (TCG, no network), loads the module, starts
# the model and its daemon, copies each --file into the command's working
# directory, runs COMMAND there with the project's library in the loader's
# path and dravctl, dravctl-standin and the kernel test programs on PATH,
# prints its output (standard output and standard error together, in order,
# byte for byte) and exits with its exit code. The machine's init sends both
# on a serial port of its own, in counted chunks, so nothing the command
# prints can pass for its exit code or a file; what the kernel itself
# prints on the console meanwhile goes to standard error.
#
# Each --fetch NAME is a file that the command leaves (NAME below its
# working directory, or an absolute path in the machine), copied into the
# current directory afterwards under NAME's last part; a NAME whose last
# part is empty, . or .., or two with the same last part, are refused
# (exit 2). One that the command did not leave, or that is no regular file
# there (a directory), is named and fails the run (exit 1) if the command
# itself succeeded. Each --env sets a variable for the command. --faults
# FILE starts the machine's model (named vm) with that file of fault rules
# (dravctl-standin --faults); a file that it refuses fails the run (exit
# 125) with the model's reason.
#
# COMMAND is a program of the machine's own (on PATH there: a POSIX shell,
# `sh -c '...'` for several commands against one model, and busybox's other
# tools) or one of the --file programs (./NAME):
# those built with the host's compiler run in x86_64, those built with
# Debian's mips-linux-gnu toolchain in mips, dynamically linked against the
# machine's libdravctl.so.1 or statically against its libdravctl.a (both in
# build/vm/ARCH/project/); each machine holds its C library, its loader and
# the C++ runtime. An argument or a value may hold any byte but NUL,
# newlines too; the command's words take at most 64 KiB (1 024 words).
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
faults=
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
  --faults) [ $# -ge 2 ] || usage; faults=$2; shift 2 ;;
  --timeout) [ $# -ge 2 ] || usage; timeout_s=$2; shift 2 ;;
  --cpus) [ $# -ge 2 ] && [ "$2" -ge 1 ] 2>/dev/null || usage; cpus=$2; shift 2 ;;
  --) shift; break ;;
  *) usage ;;
  esac
done
[ $# -gt 0 ] || [ -n "$build_only" ] || usage
for file in "${files[@]}" ${faults:+"$faults"}; do
  [ -f "$file" ] || { echo "run-vm: no such file: $file" >&2; exit 2; }
done
# Where each fetched file lands: its last part, in the current directory.
fetch_bases=()
for name in "${fetches[@]}"; do
  base=${name##*/}
  case $base in
  "" | . | ..)
    echo "run-vm: --fetch $name: names no file (its last part is empty, . or ..)" >&2
    exit 2 ;;
  esac
  for other in "${fetch_bases[@]}"; do
    [ "$other" != "$base" ] ||
      { echo "run-vm: --fetch $name: a second file that would land as $base" >&2; exit 2; }
  done
  fetch_bases+=("$base")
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
# Each word ended by a NUL, which no word can hold; within the bounds of
# the machine's init.
printf '%s\0' "$@" >"$run/root/etc/vm/command"
command_bytes=$(wc -c <"$run/root/etc/vm/command")
if [ "$command_bytes" -ge 65536 ] || [ $# -gt 1024 ]; then
  echo "run-vm: the command is too long for the machine ($# words, $command_bytes bytes;" \
    "at most 1024 words and 65535 bytes)" >&2
  exit 2
fi
if [ ${#fetches[@]} -gt 0 ]; then
  printf '%s\0' "${fetches[@]}" >"$run/root/etc/vm/fetch"
  if [ "$(wc -c <"$run/root/etc/vm/fetch")" -ge 16384 ] || [ ${#fetches[@]} -gt 64 ]; then
    echo "run-vm: too many or too long --fetch names (at most 64, 16383 bytes)" >&2
    exit 2
  fi
fi
[ -z "$faults" ] || cp -L "$faults" "$run/root/etc/vm/faults"
for file in "${files[@]}"; do
  cp -L "$file" "$run/root/job/"
done
# A second archive, unpacked over the first by the kernel.
(cd "$run/root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) >"$run/run.cpio.gz"
cat "$base" "$run/run.cpio.gz" >"$run/initrd.gz"

console=$run/console.log
channel=$run/channel
status=0
# The first serial port is the kernel's console; the second is init's
# channel (ttyS1 in both machines).
timeout --kill-after=10 "$timeout_s" "${qemu[@]}" -display none -monitor none -no-reboot -nic none \
  -serial "file:$console" -serial "file:$channel" \
  -kernel "$out/kernel" -initrd "$run/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=1" </dev/null >"$run/qemu.log" 2>&1 || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  log "the $arch machine did not power off within $timeout_s s; its console's last lines:"
  tail -n 30 "$console" | tr -d '\r' >&2
  exit 124
fi
if [ "$status" -ne 0 ]; then
  log "qemu failed (exit $status):"
  tail -n 30 "$run/qemu.log" >&2
  exit 125
fi

# The channel: markers, each a line, and counted chunks of bytes after
# "data N". Fetched files are named by their place in our own list.
perl -e '
  my ($console, $channel, $dir, @bases) = @ARGV;
  my @names = splice(@bases, 0, @bases / 2);
  binmode STDOUT;
  # The file being fetched, written beside its place and renamed there
  # whole; removed when the run breaks off.
  my ($fh, $tmp);
  sub console_tail {
    open my $c, "<", $console or return ();
    my @lines = <$c>; s/\r//g for @lines;
    return @lines > 30 ? @lines[-30..-1] : @lines;
  }
  sub broken {
    unlink $tmp if defined $fh;
    print STDERR "run-vm: $_[0]; the console'"'"'s last lines:\n", console_tail();
    exit 125;
  }
  open my $in, "<:raw", $channel or broken("the machine wrote no channel");
  my ($began, $code, $fetching, $missing, $done) = (0, undef, undef);
  while (defined(my $line = <$in>)) {
    $line =~ /\A\@\@dravctl-vm (.*)\@\@\n\z/s or broken("a stray line on the channel");
    my $m = $1;
    if ($m eq "begin") { $began = 1; }
    elsif ($m =~ /\Adata (\d+)\z/) {
      my $n = $1;
      (read($in, my $bytes, $n) // -1) == $n or broken("the channel ends within a chunk");
      if (defined $fh) { print $fh $bytes or broken("$tmp: $!"); }
      elsif ($began && !defined $code) { print $bytes; }
      else { broken("a chunk outside the output and the files"); }
    }
    elsif ($m =~ /\Aexit (\d+)\z/ && $began && !defined $code) { $code = $1; }
    elsif ($m =~ /\Afile (\d+)\z/ && $1 < @names && !defined $fh) {
      $fetching = $1;
      $tmp = "$dir/.$bases[$fetching].run-vm.$$";
      open $fh, ">:raw", $tmp or broken("$tmp: $!");
    }
    elsif ($m eq "end" && defined $fh) {
      close $fh or broken("$tmp: $!");
      undef $fh;
      rename $tmp, "$dir/$bases[$fetching]" or broken("$dir/$bases[$fetching]: $!");
    }
    elsif ($m =~ /\Amissing (\d+)\z/ && $1 < @names) {
      print STDERR "run-vm: not left by the command: $names[$1]\n"; $missing = 1;
    }
    elsif ($m =~ /\Anot-a-file (\d+)\z/ && $1 < @names) {
      print STDERR "run-vm: not a regular file (a directory?), not fetched: $names[$1]\n";
      $missing = 1;
    }
    elsif ($m =~ /\Aerror (.*)\z/s) {
      print STDERR console_tail(), "run-vm: the machine: $1\n";
      exit 125;
    }
    elsif ($m eq "done") { $done = 1; last; }
    else { broken("an unknown marker on the channel: $m"); }
  }
  unlink $tmp if defined $fh;
  broken("the machine ended without the command'"'"'s exit code") if !defined $code;
  broken("the machine ended before its files were sent") if !$done;
  # What the kernel said meanwhile: the relay'"'"'s checks look for a BUG or
  # an Oops there.
  # From the command'"'"'s start, its power-off aside.
  if (open my $c, "<", $console) {
    my $on = 0;
    while (my $said = <$c>) {
      $said =~ s/\r//g;
      if ($said eq "\@\@dravctl-vm begin\@\@\n") { $on = 1; next; }
      print STDERR $said if $on && $said !~ /\A(\[ *[0-9.]+\] )?reboot: Power down\n\z/;
    }
  }
  exit($code == 0 && $missing ? 1 : $code);
' "$console" "$channel" "$PWD" "${fetches[@]}" "${fetch_bases[@]}"
