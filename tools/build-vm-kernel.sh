#!/usr/bin/env bash
# Builds, once, what a virtual machine of tools/run-vm.sh boots and loads:
# the kernel and the relay module (kernel/module/) built against it. Everything
# lands in build/vm/ARCH/ and is reused while its inputs are unchanged.
#
#   tools/build-vm-kernel.sh x86_64|mips
#
# x86_64: Debian's own 6.1 kernel, from the linux-image package that matches
# the installed linux-headers-amd64 (downloaded and unpacked, not installed),
# and the module built against those headers.
# mips: a big-endian MIPS (malta, 24Kc) kernel cross-built from Debian's
# linux-source-6.1, and the module built in its tree.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: tools/build-vm-kernel.sh x86_64|mips}
out=$PWD/build/vm/$arch
mkdir -p "$out"
jobs=${JOBS:-$(nproc)}

# The module is rebuilt when one of its sources is newer than the result.
module_stale() {
  [ ! -f "$out/dravctl_relay.ko" ] ||
    [ -n "$(find kernel/module include/dravctl_numbers.h -maxdepth 1 -type f -newer "$out/dravctl_relay.ko")" ] ||
    [ "$1" -nt "$out/dravctl_relay.ko" ]
}

# A copy of the module's sources, so that kbuild's output stays out of the
# tree, with the header of numbers that they share beside them.
module_sources() {
  rm -rf "$out/module"
  mkdir -p "$out/module"
  cp kernel/module/Kbuild kernel/module/*.c kernel/module/*.h include/dravctl_numbers.h "$out/module/"
}

case $arch in
x86_64)
  # The kernel ABI of the headers installed, as Debian's meta-package names it.
  abi=$(apt-cache depends linux-headers-amd64 | sed -n 's/.*Depends: linux-headers-\(.*-amd64\)$/\1/p' | head -n 1)
  [ -n "$abi" ] || { echo "cannot tell the kernel ABI from linux-headers-amd64" >&2; exit 1; }
  headers=/usr/src/linux-headers-$abi
  [ -d "$headers" ] || { echo "linux-headers-$abi is not installed" >&2; exit 1; }
  if [ ! -f "$out/kernel-$abi" ]; then
    echo "fetching linux-image-$abi"
    rm -rf "$out/image" && mkdir -p "$out/image"
    (cd "$out/image" && apt-get download "linux-image-$abi" >/dev/null)
    dpkg-deb -x "$out"/image/linux-image-*.deb "$out/image/root"
    cp "$out/image/root/boot/vmlinuz-$abi" "$out/kernel-$abi"
    rm -rf "$out/image"
  fi
  ln -sf "kernel-$abi" "$out/kernel"
  if module_stale "$out/kernel-$abi"; then
    module_sources
    make -C "$headers" M="$out/module" modules >"$out/module.log" 2>&1 ||
      { cat "$out/module.log"; exit 1; }
    cp "$out/module/dravctl_relay.ko" "$out/dravctl_relay.ko"
  fi
  ;;
mips)
  tree=$PWD/build/vm/linux-source-6.1
  if [ ! -f "$tree/Makefile" ]; then
    echo "unpacking linux-source-6.1"
    rm -rf "$tree" && mkdir -p "$tree"
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$tree" --strip-components=1
  fi
  obj=$out/obj
  make_mips() { make -C "$tree" O="$obj" ARCH=mips CROSS_COMPILE=mips-linux-gnu- "$@"; }
  # Rebuilt when the configuration differs from the one it was built with (a
  # kernel built before that copy was kept: when the configuration is newer).
  if [ ! -f "$obj/vmlinux" ] ||
    { [ -f "$obj/mips.config" ] && ! cmp -s kernel/vm/mips.config "$obj/mips.config"; } ||
    { [ ! -f "$obj/mips.config" ] && [ kernel/vm/mips.config -nt "$obj/vmlinux" ]; }; then
    # About 9 minutes of one core of an idle machine, most of it compiling.
    echo "building the big-endian MIPS kernel with $jobs jobs: about" \
      "$(((540 / jobs + 59) / 60)) minutes on an idle machine, longer on a busy one"
    mkdir -p "$obj"
    make_mips malta_defconfig >"$out/kernel.log" 2>&1
    # Big endian in place of little endian; nothing as a module (the relay
    # is built out of tree); then what kernel/vm/mips.config adds: a console
    # on the serial port, devtmpfs, a gzip initramfs, namespaces.
    sed -i -e '/CONFIG_CPU_LITTLE_ENDIAN/d' -e 's/=m$/=n/' "$obj/.config"
    grep -v "^#" kernel/vm/mips.config >>"$obj/.config"
    make_mips olddefconfig >>"$out/kernel.log" 2>&1
    grep -q '^CONFIG_CPU_BIG_ENDIAN=y' "$obj/.config" ||
      { echo "the MIPS kernel configuration is not big-endian" >&2; exit 1; }
    make_mips -j"$jobs" vmlinux modules >>"$out/kernel.log" 2>&1 ||
      { tail -n 40 "$out/kernel.log"; exit 1; }
    cp kernel/vm/mips.config "$obj/mips.config"
  elif [ ! -f "$obj/mips.config" ]; then
    cp kernel/vm/mips.config "$obj/mips.config"
  fi
  ln -sf obj/vmlinux "$out/kernel"
  if module_stale "$obj/vmlinux"; then
    module_sources
    make_mips M="$out/module" modules >"$out/module.log" 2>&1 ||
      { cat "$out/module.log"; exit 1; }
    cp "$out/module/dravctl_relay.ko" "$out/dravctl_relay.ko"
  fi
  ;;
*)
  echo "unknown machine: $arch (x86_64 or mips)" >&2
  exit 1
  ;;
esac
