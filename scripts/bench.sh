#!/usr/bin/env bash
# Builds df_bench in build-bench/ and runs it; arguments go to df_bench
# (Google Benchmark's flags, e.g. --benchmark_filter=close, and
# --loop_batches=N for the cost loop).  It ends with one "ratio NAME VALUE"
# line per figure.
#
# With --windows first: cross-builds df_bench.exe with mingw-w64 in
# build-win-bench/ and runs it under Wine, in a Wine prefix and server of
# its own (started and stopped here); its flags are --filter=REGEX,
# --repetitions=N and --batches=N.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

if [ "${1:-}" = "--windows" ]; then
    shift
    APT_INSTALL_OPTIONS=--no-install-recommends \
        install_missing cmake make g++-mingw-w64-x86-64-posix wine64
    build="$root/build-win-bench"
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target df_bench >/dev/null
    server=/usr/lib/wine/wineserver
    export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    "$server" -p
    trap '"$server" -k 2>/dev/null || true' EXIT
    # The prefix's first program starts Wine's own services, which keep
    # its output open: that one is run with its output elsewhere.
    /usr/lib/wine/wine64 "$build/bench/df_bench.exe" --help </dev/null >/dev/null 2>&1 || true
    /usr/lib/wine/wine64 "$build/bench/df_bench.exe" "$@" </dev/null
    exit
fi

install_missing cmake make g++ libbenchmark-dev
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target df_bench >/dev/null
exec "$build/bench/df_bench" "$@"
