#!/usr/bin/env bash
# Builds the project and runs every test: the CTest suites of the main
# build, then each further check in scripts/checks/ (in name order).  Every
# check runs even when an earlier one failed, the main suite included; the
# last line counts them all ("checks: N passed, N failed") and the exit
# status is non-zero when anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++ libgtest-dev

passed=0
failed=()
# Runs one check (a name, then the command) and records its result.
run_check() {
    local name=$1 started=$SECONDS
    shift
    echo "== $name"
    if "$@"; then
        passed=$((passed + 1))
        echo "== $name passed ($((SECONDS - started)) s)"
    else
        failed+=("$name")
        echo "== $name FAILED ($((SECONDS - started)) s)"
    fi
}

# The main build and its CTest suites, counted as one check.
main_suite() {
    local build="$root/build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=ON &&
        cmake --build "$build" -j "$(nproc)" &&
        ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
}

run_check ctest main_suite
for check in "$root"/scripts/checks/*.sh; do
    [ -e "$check" ] || continue
    run_check "$(basename "$check")" bash "$check"
done
[ ${#failed[@]} -eq 0 ] || echo "failed checks: ${failed[*]}"
echo "checks: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
