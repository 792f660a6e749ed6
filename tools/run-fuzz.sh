#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan; build/fuzz) and runs each
# one on its seed corpus.
#
#   tools/run-fuzz.sh [TARGET...] [-- LIBFUZZER-OPTION...]
#
# Without options every target runs for 30 seconds. DRAVCTL_FUZZ_BUILD names
# another build directory (default build/fuzz), for a long run beside others. The corpus that a run
# grows stays in build/fuzz/corpus/TARGET; the seeds in fuzz/corpus/TARGET
# are only read. A crash leaves its input in build/fuzz/artifacts/TARGET/ and
# fails the command. A long run, four processes per target:
#
#   tools/run-fuzz.sh -- -jobs=4 -workers=4 -runs=2500000
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."

targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  targets+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(-max_total_time=30)

build=${DRAVCTL_FUZZ_BUILD:-build/fuzz}
mkdir -p build
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVCTL_FUZZ=ON \
  -DDRAVCTL_BUILD_STANDIN=ON \
  -DBUILD_TESTING=OFF -DDRAVCTL_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(($(nproc) < 8 ? $(nproc) : 8))" >/dev/null
[ ${#targets[@]} -gt 0 ] || mapfile -t targets <"$build/fuzz/fuzz_targets.txt"

root=$PWD
status=0
for target in "${targets[@]}"; do
  echo "--- fuzz $target ${options[*]}"
  work="$root/$build/work/$target"
  log="$root/$build/work/$target.log"
  rm -rf "$work"
  rm -rf "$root/$build/artifacts/$target"
  mkdir -p "$root/$build/corpus/$target" "$root/$build/artifacts/$target" "$work"
  # -jobs writes one log per job into the working directory.
  if (cd "$work" && "$root/$build/fuzz/$target" "${options[@]}" \
    -artifact_prefix="$root/$build/artifacts/$target/" \
    "$root/$build/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1) &&
    [ -z "$(ls -A "$root/$build/artifacts/$target")" ]; then
    # With -jobs the main log repeats each job's log as it ends.
    sed -nE 's/^Done ([0-9]+) runs in ([0-9]+) .*/\1 \2/p' "$log" |
      awk -v t="$target" '{runs += $1; if ($2 > secs) secs = $2}
        END {printf "%s: %d executions, no crash (%d s)\n", t, runs, secs}'
  else
    status=1
    echo "$target: FAILED; log: $log" >&2
    cat "$log" "$work"/fuzz-*.log |
      grep -E 'fuzz check failed:|ERROR: |runtime error|SUMMARY' | head -n 5 >&2 || true
  fi
done
exit "$status"
