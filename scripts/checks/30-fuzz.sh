#!/usr/bin/env bash
# The table's libFuzzer target, built with clang under ASan+UBSan, run from
# the seed corpus in fuzz/corpus for a bounded time (FUZZ_SECONDS, 60 by
# default).  A crash, a sanitizer report or a broken rule fails the check.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make clang libclang-rt-dev

build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDEFERRED_SANITIZE=address,undefined -DDEFERRED_BUILD_FUZZ=ON -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target table_fuzz df_pending >/dev/null

# New inputs go to a scratch directory; the seeds in the repository stay.
found=$(mktemp -d)
trap 'rm -rf "$found"' EXIT
log="$build/fuzz.log"
status=0
# An input that fails is kept as $build/crash-<hash>.
"$build/fuzz/table_fuzz" -max_len=52008 -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
    -artifact_prefix="$build/" "$found" "$root/fuzz/corpus" >"$log" 2>&1 &
fuzzer=$!
wait "$fuzzer" || status=$?
# The target's isolated table, in case it ended without removing it.
table=$(DF_TABLE_NAMESPACE=fuzz-"$fuzzer" "$build/tools/df_pending" --name)
rm -f /dev/shm"$table" /dev/shm"$table".lock.*
if [ "$status" -ne 0 ]; then
    tail -60 "$log"
    echo "fuzzing failed (status $status)"
    exit 1
fi
grep -E "^(Done |stat::number_of_executed_units|stat::new_units_added)" "$log"
