#!/usr/bin/env bash
# Builds the project and runs every test: the CTest suites of the main
# build, then each further check in scripts/checks/ (in name order).  Every
# check runs even when an earlier one failed; the exit status is non-zero
# when anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++ libgtest-dev

build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure

passed=0
failed=()
for check in "$root"/scripts/checks/*.sh; do
    [ -e "$check" ] || continue
    name=$(basename "$check")
    echo "== $name"
    started=$SECONDS
    if bash "$check"; then
        passed=$((passed + 1))
        echo "== $name passed ($((SECONDS - started)) s)"
    else
        failed+=("$name")
        echo "== $name FAILED ($((SECONDS - started)) s)"
    fi
done
[ ${#failed[@]} -eq 0 ] || echo "failed checks: ${failed[*]}"
echo "checks: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
