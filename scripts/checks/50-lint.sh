#!/usr/bin/env bash
# Formatting and static analysis of every C and C++ source of the tree, as
# git lists them (tracked or new; build directories and the third-party
# test equipment under testbed/ excluded): clang-format must change
# nothing, clang-tidy (.clang-tidy) and cppcheck must report nothing.
# Fails when any of them reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
install_missing git cmake make g++ libgtest-dev clang-format clang-tidy cppcheck
cd "$root"

sources=()
while IFS= read -r file; do
    [ -f "$file" ] && sources+=("$file")
done < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' | grep -v -e '^build[^/]*/' -e '^testbed/' | sort -u)
units=()
for file in "${sources[@]}"; do
    case "$file" in *.c | *.cpp) units+=("$file") ;; esac
done
echo "${#sources[@]} files, ${#units[@]} translation units"
status=0

echo "-- clang-format"
clang-format --dry-run --Werror "${sources[@]}" || status=1

echo "-- clang-tidy"
build="$root/build-lint"
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DDEFERRED_BUILD_TESTS=ON >/dev/null
logs="$build/tidy"
rm -rf "$logs"
mkdir -p "$logs"
# A unit the build compiles is checked with its own flags; any other one
# (a consumer example, a source for another platform) with the project's
# include directories, or left to cppcheck when it cannot be compiled here.
tidy_one() {
    local file=$1 log
    log="$logs/$(echo "$file" | tr / _).log"
    if grep -qF "\"file\": \"$root/$file\"" "$build/compile_commands.json"; then
        clang-tidy -p "$build" --quiet "$file" >"$log" 2>&1 || { echo "failed" >>"$log"; return 1; }
    else
        local flags=(-std=c++17) compiler=g++
        [ "${file##*.}" = c ] && flags=(-std=c11) compiler=gcc
        # A file's own support directory comes first: the Windows tests
        # have fixtures of their own.
        flags+=(-I"$(dirname "$file")/support" -I"$root/include" -I"$root/deferred" -I"$root/tests/support")
        if ! "$compiler" -E "${flags[@]}" "$file" >/dev/null 2>&1; then
            echo "$file: cannot be compiled on this platform; cppcheck only" >"$log"
            return 0
        fi
        clang-tidy --quiet "$file" -- "${flags[@]}" >"$log" 2>&1 || { echo "failed" >>"$log"; return 1; }
    fi
    : >"$log"
}
export -f tidy_one
export root build logs
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -I{} bash -c 'tidy_one "$1"' _ {} || status=1
for log in "$logs"/*.log; do
    [ -s "$log" ] && grep -v 'warnings\? generated\.$' "$log"
done
true

echo "-- cppcheck"
# readdir_r, which readdirCalled recommends, is deprecated; a directory
# stream read by one thread needs no more than readdir.  useStlAlgorithm
# asks for std::transform and the like in place of plain loops.
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 --library=posix,googletest \
    --enable=warning,style,performance,portability \
    --suppress=missingIncludeSystem --suppress=readdirCalled --suppress=useStlAlgorithm \
    -I include -I deferred -I tests/support "${units[@]}" || status=1

echo "-- Open Watcom (the core and df_pending as the OS/2 build compiles them)"
# The core (deferred/*.cpp and the headers they include, not the platform
# layers) and df_pending (its report, written once for every platform) must
# compile warning-free with Open Watcom's C++ for OS/2 too.
# The toolchain is $WATCOM, or the archive beside the clone, unpacked into
# the lint build directory once.
watcom=""
archive="$root/../shared/os2/open-watcom-os2.tar.xz"
if [ -n "${WATCOM:-}" ] && [ -x "$WATCOM/binl64/wpp386" ]; then
    watcom=$WATCOM
elif [ -f "$archive" ]; then
    if [ ! -x "$build/watcom/min/binl64/wpp386" ]; then
        rm -rf "$build/watcom"
        mkdir -p "$build/watcom"
        tar -C "$build/watcom" -xJf "$archive"
    fi
    watcom=$build/watcom/min
fi
if [ -z "$watcom" ]; then
    echo "50-lint: skipped the Open Watcom compile of the core: no toolchain (WATCOM unset, no $archive)"
else
    out="$build/watcom-out"
    rm -rf "$out"
    mkdir -p "$out"
    for file in deferred/*.cpp deferred/dos/*.cpp tools/df_pending.cpp tools/report.cpp tools/escape.cpp; do
        unit=$(basename "$file" .cpp)
        # -we: a warning fails the compile; -fr: the error file goes to the build directory.
        if ! WATCOM="$watcom" INCLUDE="$watcom/h:$watcom/h/os2" "$watcom/binl64/wpp386" -bt=os2 -za0x -w4 -we -q \
            -i="$root/include" -i="$root/deferred" -i="$root/tools" -fo="$out/$unit.obj" -fr="$out/$unit.err" "$root/$file" \
            >"$out/$unit.log" 2>&1 || [ -s "$out/$unit.log" ]; then
            cat "$out/$unit.log"
            echo "$file: Open Watcom's wpp386 -bt=os2 -za0x -w4 reports the above"
            status=1
        fi
    done
    echo "Open Watcom: $(find "$out" -name '*.obj' | wc -l) units of the core and df_pending compiled"
fi

[ "$status" -eq 0 ] && echo "50-lint: passed"
exit "$status"
