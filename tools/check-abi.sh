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

fail() {
  echo "ABI of $library differs from $baseline: $1"
  cat "$report"
  echo "a change on purpose: tools/update-abi.sh, then commit abi/"
  exit 1
}

abi_dump "$library" "$current" with-lines

# Every exported function and variable, and all the types that they reach.
status=0
abidiff --harmless "$baseline" "$current" >"$report" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "abidiff status $status"

# The records and enums of the public header, whether an exported function
# reaches them or not. abidiff also lists system types that come and go with
# the system headers that a source file includes (the declaration-only
# structs behind FILE, say); those are no part of the library's ABI. Counted
# are a change to a type that the header declares or to an unnamed enum (the
# header's constants), and a type of the header added or removed.
status=0
abidiff --harmless --non-reachable-types "$baseline" "$current" >"$report" 2>&1 || status=$?
[ $((status & 3)) -eq 0 ] || fail "abidiff status $status"
public_types=$(sed -nE 's/^(struct|enum|union) ([A-Za-z_][A-Za-z0-9_]*) \{.*/\2/p' include/dravctl.h)
counted=$(sed -nE "s/^  \[([ACD])\] '(struct |enum |union |typedef )?([^']*)'(.*)/\1 \3 \4/p" "$report" |
  while read -r kind name rest; do
    # A change is listed without a place; an unnamed enum changed is taken
    # for the header's own.
    if grep -qxF "$name" <<<"$public_types" || [[ $rest == *"at dravctl.h:"* ]] ||
      [[ $kind == C && $name == __anonymous_enum__* ]]; then
      echo "$kind $name"
    fi
  done)
[ -z "$counted" ] || fail "$(tr '\n' ' ' <<<"$counted")"
echo "ABI of $library matches $baseline"
