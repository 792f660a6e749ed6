#!/usr/bin/env bash
# The demo: builds libdravctl, the model of the module and dravctl for this
# workstation, starts the model, and runs a short session of dravctl (and the
# example programs) against it, each command printed before its output. The
# programs' netlink sockets reach the model through the preloaded redirect.
# Runs as root, or as any user once the packages are installed: the redirect's
# DRAVCTL_STANDIN_UNPRIVILEGED=1 stands in for CAP_NET_ADMIN, and the session
# uses only `lo`, which every system has.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDRAVCTL_BUILD_STANDIN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

standin="$build/standin/dravctl-standin"
name="demo-$$"
# The model starts from a saved state: bridge br0 attached, with two HA entries.
"$standin" --load examples/demo-state.json "$name" >/dev/null &
model=$!
trap 'kill "$model" 2>/dev/null || true; wait "$model" 2>/dev/null || true' EXIT
# The model serves once it answers a dump.
for _ in $(seq 100); do
  "$standin" --dump "$name" >/dev/null 2>&1 && break
  kill -0 "$model" 2>/dev/null || { echo "the model did not start" >&2; exit 1; }
  sleep 0.05
done

export LD_PRELOAD="$PWD/$build/standin/libdravctl_redirect.so" DRAVCTL_STANDIN="$name"
export DRAVCTL_STANDIN_UNPRIVILEGED=1

say() { printf '\n# %s\n' "$*"; }
run() {
  printf '$ dravctl %s\n' "$*"
  "$build/cli/dravctl" "$@"
}

say "The saved state: bridge br0 and its HA table, through dravctl and an example program"
run ha show br0
printf '$ examples/read_ha_table br0 8\n'
"$build/examples/read_ha_table" br0 8

say "Attach a bridge, set its mode and a setting of an interface"
run bridge attach br1
run bridge mode br1 1
run link set dev lo bridge br1 needha on

say "Add two HA entries and an HD entry"
run ha add br1 dev lo addr-1 02:00:00:00:00:01 addr-2 02:00:00:00:00:02 value-b 10 value-e 5
run ha add br1 dev lo value-a 1 addr-2 02:00:00:00:00:03
run ha aggr br1 value-a 1 addr-2 02:00:00:00:00:03 dev lo 7
run hd add br1 mac 02:00:00:00:00:0a id 02:00:00:00:00:0b dev lo dev lo value 3

say "Show the tables as text and as JSON"
run ha show br1
run -p ha show br1
run hd show br1
run -j hd show br1

say "Toggle the local bit of an entry (read from the table by its key), delete one"
run ha toggle-local br1 addr-2 02:00:00:00:00:02
run ha del br1 value-a 1 addr-2 02:00:00:00:00:03
run ha show br1

say "A request that the model refuses: exit code 2 and one line on standard error"
run hd del br1 id 02:00:00:00:00:ff || echo "(exit code $?)"

say "Flush both tables and detach"
run ha flush br1
run hd flush br1
run -j ha show br1
run bridge detach br1

say "Attach, set the mode and detach again from C"
printf '$ examples/attach_bridge br2 1\n'
"$build/examples/attach_bridge" br2 1
