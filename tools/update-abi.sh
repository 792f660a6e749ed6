#!/usr/bin/env bash
# Regenerates the ABI baselines in abi/ from fresh builds: the host's Release
# build and the device build for big-endian MIPS. Run it only when the ABI
# changes on purpose, and commit the new baselines with that change;
# tools/run-tests.sh compares every build with them.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/abi-common.sh

jobs=$(($(nproc) < 8 ? $(nproc) : 8))
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DBUILD_TESTING=OFF -DDRAVCTL_BUILD_EXAMPLES=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

mkdir -p build
configure_and_build build/abi-x86_64 -DCMAKE_BUILD_TYPE=Release
configure_and_build build/abi-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DDRAVCTL_DEVICE_BUILD=ON

abi_dump build/abi-x86_64/libdravctl.so.1 abi/dravctl-x86_64.abi
abi_dump build/abi-mips/libdravctl.so.1 abi/dravctl-mips.abi
echo "wrote abi/dravctl-x86_64.abi and abi/dravctl-mips.abi"
