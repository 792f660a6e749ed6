#!/usr/bin/env bash
# Prints the stripped sizes of the device's binaries and fails above their
# bounds: libdravctl.so.1 at most 13 316 bytes, the dravctl tool at most 40 KiB,
# the capture preload libdravctl_capture.so at most 16 KiB.
#
#   tools/check-footprint.sh LIBRARY [TOOL [CAPTURE]]
#
# STRIP names the target's strip (default mips-linux-gnu-strip). The sizes
# are of stripped copies, as an image builder installs them.
set -euo pipefail

strip_tool=${STRIP:-mips-linux-gnu-strip}
library_bound=13316
tool_bound=$((40 * 1024))
capture_bound=$((16 * 1024))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
check() {
  local file=$1 bound=$2 name
  name=$(basename "$file")
  "$strip_tool" -o "$scratch/$name" "$file"
  local size
  size=$(stat -c %s "$scratch/$name")
  if [ "$size" -le "$bound" ]; then
    printf '%-22s %6d bytes stripped (bound %d)\n' "$name" "$size" "$bound"
  else
    printf '%-22s %6d bytes stripped: ABOVE the bound of %d\n' "$name" "$size" "$bound"
    status=1
  fi
}

check "$1" "$library_bound"
[ $# -lt 2 ] || check "$2" "$tool_bound"
[ $# -lt 3 ] || check "$3" "$capture_bound"
exit "$status"
