#!/usr/bin/env bash
# Compares a built libdravctl.so.1 with the ABI baseline kept in abi/ and
# fails on any change: an exported function or the data object added, removed
# or changed, or any change to a record or enum of the public header.
#
#   tools/check-abi.sh LIBRARY BASELINE
#
# After a change made on purpose, regenerate the baselines with
# tools/update-abi.sh and commit them with the change.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/abi-common.sh

library=$1
baseline=$2
current=$(mktemp)
report=$(mktemp)
trap 'rm -f "$current" "$report"' EXIT

abi_dump "$library" "$current"
status=0
# Every exported function and variable, and all the types that they reach.
abidiff --harmless "$baseline" "$current" >"$report" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  # The public header's types, whether an exported function reaches them or
  # not.
  abidiff --harmless --non-reachable-types --suppressions abi/public-types.suppr \
    "$baseline" "$current" >"$report" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
  echo "ABI of $library differs from $baseline (abidiff status $status):"
  cat "$report"
  echo "a change on purpose: tools/update-abi.sh, then commit abi/"
  exit 1
fi
echo "ABI of $library matches $baseline"
