#!/usr/bin/env bash
# Builds the Debian packages of libdravctl from debian/ into build/packages/
# and checks them with lintian (no error, no warning):
#   libdravctl1       the shared library
#   libdravctl-dev    header, .so link, static archive, dravctl.pc, CMake package
#   dravctl           the tool, its man page and completion
#   dravctl-standin   the model, its preloads, man page, completion, CMake component
#   dravctl-wireshark the dissector in Wireshark's global Lua plugin folder
# Run as root it installs what it lacks (tools/install-deps.sh). The build
# runs in a copy of the tree below build/packages/, so that the packages are
# made from what is in the tree, uncommitted changes included, and the tree's
# own build folders stay out of them.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

out=$PWD/build/packages
work=$out/work
rm -rf "$out"
mkdir -p "$work/libdravctl"
# The tree without its build folders and version control.
tar -C . --exclude=./build --exclude=./.git -cf - . | tar -C "$work/libdravctl" -xf -
(cd "$work/libdravctl" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log"
  echo "build-packages: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
echo "lintian:"
lintian --fail-on error,warning --tag-display-limit 0 "$work"/*.changes
mv "$work"/*.deb "$out/"
rm -rf "$work"
ls -1 "$out"/*.deb
