#!/usr/bin/env bash
# The whole test suite built and run twice more: under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.  The two builds run
# side by side; each has a build directory of its own, and each runs its
# suites even when the other failed.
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
built=()
failed=()
for kind in asan tsan; do
    pid=$asan
    [ "$kind" = tsan ] && pid=$tsan
    if wait "$pid"; then
        built+=("$kind")
    else
        echo "build-$kind failed:"
        tail -50 "$root/build-$kind/check-build.log"
        failed+=("$kind")
    fi
done

# Any report ends the program with a failure, and so fails its test.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Each build that succeeded runs its suites, whatever the other gave.
for kind in ${built[@]+"${built[@]}"}; do
    echo "-- $kind"
    ctest --test-dir "$root/build-$kind" -j "$half" --output-on-failure || failed+=("$kind")
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "sanitizer builds failed: ${failed[*]}"
    exit 1
fi
