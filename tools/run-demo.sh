#!/usr/bin/env bash
# Builds libdravctl for this workstation and runs the example program against
# the module stand-in: the example's netlink sockets reach the stand-in through
# the preloaded redirect. Needs CAP_NET_ADMIN (run as root), as on the device.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDRAVCTL_BUILD_STANDIN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

name="demo-$$"
"$build/standin/dravctl-standin" "$name" &
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null || true' EXIT
sleep 0.3

export LD_PRELOAD="$PWD/$build/standin/libdravctl_redirect.so" DRAVCTL_STANDIN="$name"
"$build/examples/attach_bridge" "${1:-br0}" "${2:-1}"
"$build/examples/read_ha_table" "${1:-br0}" 8
