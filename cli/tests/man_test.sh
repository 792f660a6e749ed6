#!/bin/sh
# Renders the man page as man(1) does, with every warning on: it must render
# and warn about nothing.
set -eu
errors=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null)
if [ -n "$errors" ]; then
  printf 'warnings:\n%s\n' "$errors"
  exit 1
fi
LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$1" 2>/dev/null | grep -q 'dravctl - configure the DRAV bridging module'
