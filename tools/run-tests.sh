#!/usr/bin/env bash
# Builds and tests libdravctl the ways it ships:
#   1. host Debug with AddressSanitizer and UndefinedBehaviorSanitizer,
#   2. host Release, installed and used through find_package (the benchmarks
#      are built here too, not run: tools/run-bench.sh runs them), and the
#      tree built by clang (Release, warnings as errors) with its suite,
#   3. big-endian MIPS, the device build (size-optimised), cross-compiled,
#      every test run under qemu-user,
#   4. installs to a prefix given only at install time, shared and static,
#      each used by a C program through pkg-config,
#   5. a packager-style cross device build (compilers on the command line, no
#      toolchain file, tests off, DESTDIR install) and a program built against
#      the installed tree with pkg-config,
#   6. the Debian packages, lintian-clean, installed with apt in a minimal
#      Debian of their own and used there as a workstation user uses them,
# then the gates: each build's library against the ABI baselines in abi/, the
# stripped device sizes, every fuzz target for 30 seconds, the C and C++
# tree's layout (.clang-format), and the suites on
# real kernels: an x86_64 and a big-endian MIPS virtual machine
# (tools/run-vm.sh), each booted once, with the relay module and the model;
# last, every command block of the guides, as printed, in a fresh clone
# (tests/docs/run_guides.py), and the README's host suite there once more as
# an ordinary user, whose tests that need root skip with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
passed=0
failed=0

# Builds and tests one configuration. Each failed test counts once; a suite
# whose configuration or build fails counts as one failure. Either way the
# suite is named at the end and the rest still run.
failed_parts=()
# Named also when a later step stops the run.
trap 'for part in "${failed_parts[@]}"; do echo "FAILED: $part"; done' EXIT
suite() {
  local name=$1
  shift
  echo "=== $name"
  if ! cmake -S . -B "build/$name" "$@" >"build/$name.configure.log" 2>&1; then
    cat "build/$name.configure.log"
    failed=$((failed + 1))
    failed_parts+=("$name (configure)")
    return 0
  fi
  if ! cmake --build "build/$name" -j"$jobs"; then
    failed=$((failed + 1))
    failed_parts+=("$name (build)")
    return 0
  fi
  local status=0
  (cd "build/$name" && ctest -j"$jobs" --output-on-failure) | tee "build/$name.ctest.log" || status=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "build/$name.ctest.log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    failed_parts+=("$name (ctest did not finish)")
    return 0
  fi
  total=${line##* }
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$status" -eq 0 ] || failed_parts+=("$name ($bad of $total tests)")
}

mkdir -p build
suite host-debug -DCMAKE_BUILD_TYPE=Debug -DDRAVCTL_SANITIZE=ON
suite host-release -DCMAKE_BUILD_TYPE=Release -DDRAVCTL_BENCH=ON
CC=clang CXX=clang++ suite host-clang -DCMAKE_BUILD_TYPE=Release
# Debian has no libpcap for big-endian MIPS: the stand-in's captures there use
# one built from Debian's sources, once.
tools/build-mips-libpcap.sh build/mips-libpcap
suite mips -DCMAKE_BUILD_TYPE=MinSizeRel -DDRAVCTL_DEVICE_BUILD=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
  -DPCAP_INCLUDE_DIR="$PWD/build/mips-libpcap/include" \
  -DPCAP_LIBRARY="$PWD/build/mips-libpcap/lib/libpcap.a"

echo "=== install and find_package"
rm -rf build/host-install build/consumer
cmake --install build/host-release --prefix "$PWD/build/host-install" >/dev/null
for file in bin/dravctl share/man/man8/dravctl.8 share/bash-completion/completions/dravctl; do
  [ -e "build/host-install/$file" ] || { echo "not installed: $file"; exit 1; }
done
cmake -S tests/consumer -B build/consumer -DCMAKE_PREFIX_PATH="$PWD/build/host-install" >/dev/null
cmake --build build/consumer >/dev/null
build/consumer/consumer
# The dissector lands in the Lua plugin folder below the prefix; installed
# below a home's ~/.local, tshark loads it from there by itself.
for file in dravctl.lua dravctl.colorfilters; do
  [ -f "build/host-install/lib/wireshark/plugins/$file" ] ||
    { echo "not installed: lib/wireshark/plugins/$file"; exit 1; }
done
rm -rf build/wireshark-home
cmake --install build/host-release --prefix "$PWD/build/wireshark-home/.local" \
  --component wireshark >/dev/null
HOME="$PWD/build/wireshark-home" tshark -G protocols 2>/dev/null | grep -P '\tdravctl$' >/dev/null ||
  { echo "tshark does not load the installed dissector"; exit 1; }

# Builds the C consumer with the flags that pkg-config reads from the tree
# installed under $1 (extra pkg-config options after $2) and runs it.
pkg_config_consumer() {
  local prefix=$1 program=$2
  shift 2
  local pc_dir flags
  pc_dir=$(dirname "$(find "$prefix" -name dravctl.pc)")
  flags=$(PKG_CONFIG_LIBDIR="$pc_dir" pkg-config "$@" --cflags --libs dravctl)
  case " $flags " in
    *" -I$prefix/"*" -L$prefix/"*) ;;
    *) echo "dravctl.pc does not name the install prefix $prefix: $flags"; return 1 ;;
  esac
  cc -std=c99 -Wall -Werror tests/consumer/consumer.c tests/consumer/numbers.c $flags -o "$program"
  LD_LIBRARY_PATH=$(PKG_CONFIG_LIBDIR="$pc_dir" pkg-config --variable=libdir dravctl) "$program"
}

echo "=== install to a prefix given at install time, used through pkg-config"
pkg_config_consumer "$PWD/build/host-install" build/consumer/pkg-config-consumer

echo "=== static library, used through pkg-config --static"
rm -rf build/static-install
cmake -S . -B build/static -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DDRAVCTL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/static -j"$jobs" >/dev/null
cmake --install build/static --prefix "$PWD/build/static-install" >/dev/null
pkg_config_consumer "$PWD/build/static-install" build/static/consumer --static
if readelf -d build/static/consumer | grep -q libdravctl; then
  echo "the static consumer needs a shared libdravctl"
  exit 1
fi

echo "=== packager-style cross build"
root="$PWD/build/package-root"
rm -rf build/package "$root"
cmake -S . -B build/package -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=mips \
  -DCMAKE_C_COMPILER=mips-linux-gnu-gcc -DCMAKE_CXX_COMPILER=mips-linux-gnu-g++ \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DDRAVCTL_DEVICE_BUILD=ON -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build/package -j"$jobs" >/dev/null
DESTDIR="$root" cmake --install build/package >/dev/null
for file in usr/include/dravctl.h usr/include/dravctl_numbers.h usr/lib/libdravctl.so.1 usr/lib/pkgconfig/dravctl.pc \
  usr/lib/cmake/dravctl/dravctlConfig.cmake usr/bin/dravctl usr/share/man/man8/dravctl.8 \
  usr/share/bash-completion/completions/dravctl; do
  [ -e "$root/$file" ] || { echo "not installed: $file"; exit 1; }
done
cmake -DLIBRARY="$root/usr/lib/libdravctl.so.1" -DVERSION_SCRIPT=build/package/dravctl.map -DHEADER=include/dravctl.h \
  -DCHECK_NEEDED=1 -P tests/check_library.cmake
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig" \
  pkg-config --cflags --libs dravctl)
mips-linux-gnu-gcc -std=c99 -Wall -Werror tests/consumer/consumer.c tests/consumer/numbers.c $flags \
  -o build/package/consumer
qemu-mips -L /usr/mips-linux-gnu -E LD_LIBRARY_PATH="$root/usr/lib" build/package/consumer
# The tool as the device gets it: what it needs and that it runs (its
# stripped size is the footprint gate's).
cmake -DTOOL="$root/usr/bin/dravctl" -DREADELF=mips-linux-gnu-readelf -P cli/tests/check_tool.cmake
qemu-mips -L /usr/mips-linux-gnu -E LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/dravctl" -V
# The capture preload as the device gets it.
cmake -DLIBRARY="$root/usr/lib/libdravctl_capture.so" -DREADELF=mips-linux-gnu-readelf \
  -P capture/check_capture_preload.cmake

# A gate that fails is counted and the others still run.
gate() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_parts+=("$name")
    echo "FAILED: $name"
  fi
}

host_abi=abi/dravctl-$(uname -m).abi
gate "ABI host-debug" tools/check-abi.sh build/host-debug/libdravctl.so.1 "$host_abi"
gate "ABI host-release" tools/check-abi.sh build/host-release/libdravctl.so.1 "$host_abi"
gate "ABI mips" tools/check-abi.sh build/mips/libdravctl.so.1 abi/dravctl-mips.abi
gate "ABI packager build" tools/check-abi.sh "$root/usr/lib/libdravctl.so.1" abi/dravctl-mips.abi
gate "device footprint" tools/check-footprint.sh "$root/usr/lib/libdravctl.so.1" \
  "$root/usr/bin/dravctl" "$root/usr/lib/libdravctl_capture.so"
gate "fuzz targets, 30 s each" tools/run-fuzz.sh
gate "layout of the C and C++ tree" tools/check-format.sh

# The real kernels: what each machine boots is built once and cached under
# build/vm/ (the MIPS kernel is most of it), then one boot per machine runs
# every suite there. Each stage says how long it took.
timed() {
  local label=$1 start=$SECONDS
  shift
  "$@"
  local status=$?
  echo "--- $label: $((SECONDS - start)) s"
  return "$status"
}
# The Debian packages: built from debian/, held to lintian, then installed
# with apt into a minimal Debian of their own (made once per machine and
# cached under /var/cache), where the installed system alone must serve the
# example under `dravctl-standin run`, the tool, the man pages, a decoded
# capture and a project's find_package, and purge must leave nothing.
packages_check() {
  timed "the Debian packages and lintian" tools/build-packages.sh &&
    timed "the packages in a minimal Debian" tools/check-packages.sh build/packages
}
gate "Debian packages, installed in a minimal Debian" packages_check

vm_check() {
  local arch=$1 standin=$2 scenario=$3 emulator=$4
  timed "$arch kernel and relay module" tools/build-vm-kernel.sh "$arch" &&
    timed "$arch project and root file system" tools/run-vm.sh "$arch" --build-only &&
    timed "$arch boot and suites" python3 tests/kernel/check_kernel.py --arch "$arch" \
      --run-vm tools/run-vm.sh --host-build build/host-release --standin "$standin" \
      --scenario "$scenario" --emulator "$emulator" \
      --dissector build/host-release/wireshark/dravctl.lua
}
gate "real kernel, x86_64 machine" vm_check x86_64 build/host-release/standin/dravctl-standin \
  build/host-release/tests/capture/every_message ""
gate "real kernel, big-endian MIPS machine" vm_check mips build/mips/standin/dravctl-standin \
  build/mips/tests/capture/every_message "qemu-mips -L /usr/mips-linux-gnu"

# The guides' commands, in a clone of the committed tree; the clone's host
# build (the README's "Building") then runs its suite as nobody.
guides_clone=
guides() {
  guides_clone=$(mktemp -d)/tree
  python3 tests/docs/run_guides.py --clone "$guides_clone" --keep
}
ordinary_user_suite() {
  # The tests' scripts run by the system's python3, which every user can run.
  cmake -DPython3_EXECUTABLE=/usr/bin/python3 "$guides_clone/build/host" >/dev/null
  chown -R nobody:nogroup "$guides_clone/build/host"
  (cd "$guides_clone/build/host" &&
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env HOME="$guides_clone/build/host" ctest -j"$jobs" --output-on-failure) |
    tee build/ordinary-user.ctest.log
}
failed_before_guides=$failed
gate "the guides' commands, as printed" timed "the guides' commands" guides
if [ -d "$guides_clone/build/host" ]; then
  gate "the host suite as an ordinary user" timed "the host suite as nobody" ordinary_user_suite
fi
if [ "$failed" -eq "$failed_before_guides" ]; then
  rm -rf "$(dirname "$guides_clone")"
else
  echo "the guides' clone is kept in $guides_clone"
fi

echo "dravctl: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
