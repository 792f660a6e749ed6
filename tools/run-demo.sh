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
# The stand-in starts from a saved state: bridge br0 attached, with two HA
# entries. Scripts know it serves once --dump answers.
"$build/standin/dravctl-standin" --load examples/demo-state.json "$name" &
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  "$build/standin/dravctl-standin" --dump "$name" >/dev/null 2>&1 && break
  sleep 0.05
done

export LD_PRELOAD="$PWD/$build/standin/libdravctl_redirect.so" DRAVCTL_STANDIN="$name"
"$build/examples/read_ha_table" br0 8
"$build/examples/attach_bridge" "${1:-br0}" "${2:-1}"
