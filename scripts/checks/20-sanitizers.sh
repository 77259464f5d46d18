#!/usr/bin/env bash
# The whole test suite built and run twice more: under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.  The two builds run
# side by side; each has a build directory of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++ libgtest-dev

jobs=$(nproc)
half=$(( jobs > 1 ? jobs / 2 : 1 ))

# Configures and builds one instrumented tree; output goes to its log.
build() {
    local dir="$root/build-$1" sanitize=$2
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DDEFERRED_SANITIZE="$sanitize" \
        -DDEFERRED_BUILD_TESTS=ON >"$dir/check-build.log" 2>&1 &&
        cmake --build "$dir" -j "$half" >>"$dir/check-build.log" 2>&1
}

mkdir -p "$root/build-asan" "$root/build-tsan"
build asan address,undefined & asan=$!
build tsan thread & tsan=$!
status=0
wait "$asan" || { echo "build-asan failed:"; tail -50 "$root/build-asan/check-build.log"; status=1; }
wait "$tsan" || { echo "build-tsan failed:"; tail -50 "$root/build-tsan/check-build.log"; status=1; }
[ "$status" -eq 0 ] || exit 1

# Any report ends the program with a failure, and so fails its test.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
for kind in asan tsan; do
    echo "-- $kind"
    ctest --test-dir "$root/build-$kind" -j "$half" --output-on-failure
done
