#!/usr/bin/env bash
# Builds, once, the shell of a virtual machine of tools/run-vm.sh: a static
# busybox at build/vm/ARCH/busybox, from the version of Debian's busybox
# that apt offers.
#
#   tools/build-vm-busybox.sh x86_64|mips
#
# x86_64: Debian's busybox-static, downloaded and unpacked, not installed.
# mips: Debian has no big-endian MIPS packages, so busybox is cross-built
# from Debian's source package (its patches applied), static, with
# busybox's default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: tools/build-vm-busybox.sh x86_64|mips}
out=$PWD/build/vm/$arch
jobs=${JOBS:-$(nproc)}
version=$(apt-cache policy busybox-static | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] ||
  { echo "apt offers no busybox-static" >&2; exit 1; }
stamp=$out/busybox.version
[ -x "$out/busybox" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ] && exit 0

work=$out/busybox-work
rm -rf "$work"
mkdir -p "$work"
case $arch in
x86_64)
  (cd "$work" && apt-get download "busybox-static=$version" >/dev/null)
  dpkg-deb -x "$work"/busybox-static_*.deb "$work/root"
  cp "$work/root/bin/busybox" "$out/busybox"
  ;;
mips)
  echo "building busybox $version for mips-linux-gnu (static)"
  # shellcheck source=tools/debian-source.sh
  . tools/debian-source.sh
  # The source package's version, without the binary rebuild's +bN.
  debian_source "$work" busybox "${version%+b*}"
  (cd "$work" && dpkg-source -x busybox_*.dsc src) >"$work/extract.log" 2>&1 ||
    { cat "$work/extract.log"; exit 1; }
  (
    cd "$work/src"
    make defconfig
    # Static, and without what needs more than the C library.
    sed -i -e 's/^# CONFIG_STATIC is not set/CONFIG_STATIC=y/' \
      -e 's/^CONFIG_TC=y/# CONFIG_TC is not set/' .config
    make oldconfig </dev/null
    make -j"$jobs" CROSS_COMPILE=mips-linux-gnu- busybox
  ) >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
  cp "$work/src/busybox" "$out/busybox"
  ;;
*)
  echo "unknown machine: $arch (x86_64 or mips)" >&2
  exit 1
  ;;
esac
rm -rf "$work"
echo "$version" >"$stamp"
