#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when any of them is missing. As root it runs apt-get; as anyone else it
# names what is missing and fails, since nothing can be installed then.
set -euo pipefail

packages=(
  # the build: host, big-endian MIPS cross toolchain, and qemu-user to run it
  cmake make g++ g++-mips-linux-gnu binutils-mips-linux-gnu qemu-user pkg-config
  # the tests
  googletest libgtest-dev iproute2 python3 jq strace bash-completion man-db groff-base
  # the stand-in: JSON state and pcap captures
  nlohmann-json3-dev libpcap-dev
  # captures read back with the dissector
  tshark
  # libpcap for big-endian MIPS, built from Debian's source package
  dpkg-dev flex bison
  # the machines with a real kernel: qemu, Debian's amd64 kernel headers (the
  # image itself is downloaded, not installed), the kernel sources for the MIPS
  # kernel and what building it needs
  qemu-system-x86 qemu-system-mips linux-headers-amd64 linux-source-6.1 cpio bc libssl-dev
  libelf-dev dwarves xz-utils
  # the guides' commands run in a clone of the tree
  git
  # the gates: fuzzing, ABI comparison, benchmarks, the tree's layout
  clang libclang-rt-dev abigail-tools libbenchmark-dev clang-format
  # the Debian packages (tools/build-packages.sh) and the check of them in a
  # minimal Debian of its own
  debhelper fakeroot lintian debootstrap
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
