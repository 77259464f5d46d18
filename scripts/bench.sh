#!/usr/bin/env bash
# Builds df_bench in build-bench/ and runs it; arguments go to df_bench
# (Google Benchmark's flags, e.g. --benchmark_filter=close).  It ends with
# one "ratio NAME VALUE" line per figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++ libbenchmark-dev

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target df_bench >/dev/null
exec "$build/bench/df_bench" "$@"
