#!/usr/bin/env bash
# The footprint gate: prints the stripped sizes of the device's binaries,
# fails above their bounds (libdravctl.so.1 at most 13 316 bytes, the dravctl
# tool at most 40 KiB, the capture preload libdravctl_capture.so at most
# 16 KiB), and fails when the README's size table does not say what it
# measured, with the command that rewrites the table.
#
#   tools/check-footprint.sh [--write-readme] [--readme FILE] LIBRARY TOOL CAPTURE
#
# --write-readme rewrites the table (the lines between its two markers in
# README.md, or FILE) from the sizes measured; the bounds still hold. STRIP
# names the target's strip (default mips-linux-gnu-strip). The sizes are of
# stripped copies, as an image builder installs them.
set -euo pipefail

default_readme="$(dirname "$0")/../README.md"
readme=$default_readme
write=0
while [ $# -gt 0 ]; do
  case $1 in
    --write-readme) write=1; shift ;;
    --readme)
      [ $# -ge 2 ] || { echo "check-footprint.sh: --readme needs a file" >&2; exit 2; }
      readme=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "check-footprint.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 3 ]; then
  echo "usage: tools/check-footprint.sh [--write-readme] [--readme FILE] LIBRARY TOOL CAPTURE" >&2
  exit 2
fi

strip_tool=${STRIP:-mips-linux-gnu-strip}
library_bound=13316
tool_bound=$((40 * 1024))
capture_bound=$((16 * 1024))
# The lines that enclose the README's table; the gate owns what is between.
begin_marker='<!-- footprint table: written by tools/check-footprint.sh --write-readme -->'
end_marker='<!-- end of the footprint table -->'
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# 40668 as "40 668", as the guides write numbers.
grouped() {
  local n=$1 out=""
  while [ ${#n} -gt 3 ]; do
    out=" ${n: -3}$out"
    n=${n:0:${#n}-3}
  done
  echo "$n$out"
}

bound_text() {
  if [ $(($1 % 1024)) -eq 0 ]; then
    echo "$(($1 / 1024)) KiB"
  else
    echo "$(grouped "$1") bytes"
  fi
}

status=0
rows=()
check() {
  local file=$1 bound=$2 name size
  name=$(basename "$file")
  "$strip_tool" -o "$scratch/$name" "$file"
  size=$(stat -c %s "$scratch/$name")
  if [ "$size" -le "$bound" ]; then
    printf '%-22s %6d bytes stripped (bound %d)\n' "$name" "$size" "$bound"
  else
    printf '%-22s %6d bytes stripped: ABOVE the bound of %d\n' "$name" "$size" "$bound"
    status=1
  fi
  rows+=("$(printf '| %-23s | %-12s | %-12s |' "\`$name\`" "$(bound_text "$bound")" \
    "$(grouped "$size") bytes")")
}

check "$1" "$library_bound"
check "$2" "$tool_bound"
check "$3" "$capture_bound"

{
  printf '| %-23s | %-12s | %-12s |\n' "binary (stripped, MIPS)" "bound" "measured"
  printf '|%s|%s|%s|\n' "-------------------------" "--------------" "--------------"
  printf '%s\n' "${rows[@]}"
} >"$scratch/table"

command="tools/check-footprint.sh --write-readme"
label=$readme
if [ "$readme" = "$default_readme" ]; then
  label=README.md
else
  command+=" --readme $readme"
fi
command+=" $1 $2 $3"

# Each marker once, the end after the beginning; anything else is a table
# that the gate cannot find, which it says rather than guess.
begins=$(grep -c -x -F -e "$begin_marker" "$readme" || true)
ends=$(grep -c -x -F -e "$end_marker" "$readme" || true)
first=$(grep -n -x -F -e "$begin_marker" "$readme" | head -n 1 | cut -d: -f1 || true)
last=$(grep -n -x -F -e "$end_marker" "$readme" | head -n 1 | cut -d: -f1 || true)
if [ "$begins" != 1 ] || [ "$ends" != 1 ] || [ "$first" -ge "$last" ]; then
  echo "$label: the size table needs the line \"$begin_marker\" above it and" \
    "\"$end_marker\" below it, each once" >&2
  exit 1
fi

if [ "$write" = 1 ]; then
  {
    head -n "$first" "$readme"
    cat "$scratch/table"
    tail -n "+$last" "$readme"
  } >"$scratch/readme"
  # In place, so that the file keeps its mode and its links.
  cat "$scratch/readme" >"$readme"
  echo "$label: wrote the size table"
else
  head -n "$((last - 1))" "$readme" | tail -n "+$((first + 1))" >"$scratch/written"
  if ! diff -u --label "$label" --label measured "$scratch/written" "$scratch/table" >&2; then
    echo "$label: the size table is not what was measured; rewrite it with:" >&2
    echo "  $command" >&2
    status=1
  fi
fi
exit "$status"
