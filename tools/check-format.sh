#!/usr/bin/env bash
# Checks that every C and C++ file of the tree follows its .clang-format
# (the relay module has the kernel's layout, the rest the tree's). Prints the
# files that do not; `tools/check-format.sh --fix` rewrites them. Checks as
# well that the parts beside the stand-in (the capture preload, the relay
# module, its daemon, the machines' init and the benchmarks) take the channel
# from channel/ and never reach into standin/ by a path of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=0
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file (tools/check-format.sh --fix)"
    bad=1
  fi
done
if git grep -nE '#include "[^"]*standin/|SOURCE_DIR}/standin' -- capture kernel bench; then
  echo "the lines above reach into standin/: the channel's headers are in channel/"
  bad=1
fi
exit "$bad"
