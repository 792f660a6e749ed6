#!/usr/bin/env bash
# Builds the benchmarks (host Release, DRAVCTL_BENCH=ON) and runs them: the
# cost of a request through the library against a bare exchange of the same
# system calls, both answered by an in-process responder. Prints Google
# Benchmark's table, then each ratio with the bound the library must keep,
# and fails when one is above it. Every exchange forces its socket buffer
# sizes, which needs CAP_NET_ADMIN: run as root, or with
# DRAVCTL_STANDIN_UNPRIVILEGED=1, which lets the redirect fall back to the
# plain options. Arguments go to the benchmark program, e.g.
# --benchmark_filter=ratio. Then the stand-in's own benchmarks: requests
# per second from 1, 4 and 16 client processes, 64 processes of 1000 adds,
# the cost of an add as the table fills, and a full state's load and dump.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

mkdir -p build
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DDRAVCTL_BENCH=ON -DBUILD_TESTING=OFF \
  >build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
cmake --build build/bench -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
build/bench/bench/dravctl_bench "$@"
build/bench/bench/dravctl_standin_bench
