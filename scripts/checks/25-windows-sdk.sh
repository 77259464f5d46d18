#!/usr/bin/env bash
# The Windows SDK as a porter gets it: cpack makes the ZIP from the Windows
# build, which is unpacked and used as a prefix.  Checks what it holds and
# that the DLL needs no compiler runtime beside it, then builds consumers of
# the prefix the documented ways (CMake with the project's toolchain file and
# with a porter's own, pkg-config with a mingw PKG_CONFIG_LIBDIR) by every
# route (static library, DLL, link-time wrap, replacement header) and runs
# them under Wine, where an open file really cannot be removed or renamed.
# A program that exits holding a file it removed shows that the agent in
# the ZIP is found beside the DLL, and one copied beside a static program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/exports.sh"
APT_INSTALL_OPTIONS=--no-install-recommends \
    install_missing cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 pkgconf

fail() { echo "25-windows-sdk: $*" >&2; exit 1; }
build="$root/build-winsdk"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=OFF >"$build/configure.log" ||
    { cat "$build/configure.log"; fail "configuring the Windows build"; }
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -rf "$build/packages" "$build/sdk" "$build/consumers"
(cd "$build" && cpack -G ZIP -B "$build/packages" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
zip="$build/packages/deferred-$version-win64.zip"
[ -f "$zip" ] || fail "cpack made no $zip"

echo "-- the ZIP unpacked as a prefix"
sdk="$build/sdk"
mkdir -p "$sdk"
(cd "$sdk" && cmake -E tar xf "$zip")
for file in include/deferred/deferred.h include/deferred/deferred_replace.h \
    lib/libdeferred.a lib/libdeferred.dll.a lib/cmake/deferred/deferred-config.cmake \
    lib/cmake/deferred/deferred-targets.cmake lib/pkgconfig/deferred.pc \
    bin/libdeferred.dll bin/deferred/df_agent.exe bin/df_pending.exe bin/df_driver.exe share/man/man3/deferred.3 share/man/man1/df_pending.1 \
    README.md LICENSE $(cd "$root" && find docs -type f | sort); do
    [ -f "$sdk/$file" ] || fail "not in the ZIP: $file"
done
# The HTML pages need groff's html device, which the build tries first; it
# may go without them only when that try failed, and then says so.
html=(share/doc/deferred/deferred.3.html share/doc/deferred/df_pending.1.html)
if [ "$(sed -n 's/^DEFERRED_HTML_PAGES_BUILT:[A-Z]*=//p' "$build/CMakeCache.txt")" = ON ]; then
    for file in "${html[@]}"; do
        grep -q "<html" "$sdk/$file" 2>/dev/null || fail "not in the ZIP: $file"
    done
else
    for file in "${html[@]}"; do [ ! -e "$sdk/$file" ] || fail "$file in the ZIP, though the build made no HTML"; done
    grep -o "Manual pages as HTML: not made, .*" "$build/configure.log"
fi

# The DLLs a program imports that are not part of Windows.
foreign_dlls() {
    x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\tDLL Name: //p' |
        grep -viE '^(kernel32|advapi32|msvcrt|ucrtbase|api-ms-win-.*|user32|shell32)\.dll$' || true
}
[ -z "$(foreign_dlls "$sdk/bin/libdeferred.dll")" ] ||
    fail "libdeferred.dll needs $(foreign_dlls "$sdk/bin/libdeferred.dll" | paste -sd' ')"
# shellcheck disable=SC2046
check_exports libdeferred.dll $(x86_64-w64-mingw32-objdump -p "$sdk/bin/libdeferred.dll" |
    sed -n '/Name Pointer/,/^$/s/^\t\[ *[0-9]*\] //p') || fail "libdeferred.dll exports other names than cmake/exports.txt"

echo "-- consumers: CMake with the project's toolchain file, and with a porter's own"
consumers="$build/consumers"
dropin=(-DDROPIN_SOURCE="$root/tests/dropin/log_rotate.c")
configure() { cmake -S "$1" -B "$2" "${@:3}" -DCMAKE_PREFIX_PATH="$sdk" >/dev/null || fail "configuring $2"; cmake --build "$2" >/dev/null; }
configure "$root/tests/consumer/c" "$consumers/project-c" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${dropin[@]}"
configure "$root/tests/consumer/cxx" "$consumers/project-cxx" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
porter=(-DCMAKE_TOOLCHAIN_FILE="$root/tests/consumer/porter-mingw-w64.cmake" -DCMAKE_FIND_ROOT_PATH="$sdk")
configure "$root/tests/consumer/c" "$consumers/porter-c" "${porter[@]}" "${dropin[@]}"
configure "$root/tests/consumer/cxx" "$consumers/porter-cxx" "${porter[@]}"
# A project that enables C++ as well, as a plain project(name) does: its C
# programs are still linked as C and need no runtime DLL.
for toolchain in project porter; do
    options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake")
    [ "$toolchain" = porter ] && options=("${porter[@]}")
    configure "$root/tests/consumer/c" "$consumers/$toolchain-c-cxx" "${options[@]}" "${dropin[@]}" \
        -DCONSUMER_LANGUAGES="C;CXX"
done

echo "-- consumers: pkg-config"
export PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig"
[ "$(pkg-config --modversion deferred)" = "$version" ] || fail "deferred.pc has not the version $version"
mkdir -p "$consumers/pkg-config"
cc=x86_64-w64-mingw32-gcc-posix
define="-DDF_EXPECTED_VERSION=\"$version\""
# shellcheck disable=SC2046  # pkg-config's output is a list of words
$cc -std=c11 -Wall -Wextra -Werror "$define" "$root/tests/consumer/c/consumer.c" -o "$consumers/pkg-config/c_dll.exe" \
    $(pkg-config --cflags --libs deferred)
# shellcheck disable=SC2046
$cc -static -std=c11 -Wall -Wextra -Werror "$define" "$root/tests/consumer/c/consumer.c" \
    -o "$consumers/pkg-config/c_static.exe" $(pkg-config --static --cflags --libs deferred)

# A program that exits holding a file it removed, with the DLL and static.
# shellcheck disable=SC2046
$cc -std=c11 -Wall -Wextra -Werror "$root/tests/consumer/c/exits_holding.c" \
    -o "$consumers/pkg-config/exits_dll.exe" $(pkg-config --cflags --libs deferred)
# shellcheck disable=SC2046
$cc -static -std=c11 -Wall -Wextra -Werror "$root/tests/consumer/c/exits_holding.c" \
    -o "$consumers/pkg-config/exits_static.exe" $(pkg-config --static --cflags --libs deferred)

# Which programs use the DLL; none needs a compiler runtime DLL.
uses_dll() {
    local dlls
    dlls=$(foreign_dlls "$1")
    if [ "$2" = yes ]; then [ "$dlls" = libdeferred.dll ] || fail "$1 imports: ${dlls:-nothing foreign}"
    else [ -z "$dlls" ] || fail "$1 imports $(echo "$dlls" | paste -sd' ')"; fi
}
for dir in project-c porter-c project-c-cxx porter-c-cxx; do
    uses_dll "$consumers/$dir/consumer_static.exe" no
    uses_dll "$consumers/$dir/consumer_shared.exe" yes
    uses_dll "$consumers/$dir/log_rotate_wrapped.exe" no
    uses_dll "$consumers/$dir/log_rotate_replaced.exe" no
done
uses_dll "$consumers/project-cxx/consumer_static.exe" no
uses_dll "$consumers/project-cxx/consumer_shared.exe" yes
# Linked without -static, a C++ program needs its own C++ runtime DLLs; the
# module adds nothing to them but libdeferred.dll.
cxx_runtime='^(libstdc\+\+-6|libgcc_s_seh-1|libwinpthread-1)\.dll$'
[ -z "$(foreign_dlls "$consumers/porter-cxx/consumer_static.exe" | grep -vE "$cxx_runtime")" ] ||
    fail "porter-cxx/consumer_static.exe imports more than the C++ runtime"
[ "$(foreign_dlls "$consumers/porter-cxx/consumer_shared.exe" | grep -vE "$cxx_runtime")" = libdeferred.dll ] ||
    fail "porter-cxx/consumer_shared.exe does not import libdeferred.dll beside the C++ runtime"
uses_dll "$consumers/pkg-config/c_dll.exe" yes
uses_dll "$consumers/pkg-config/c_static.exe" no
uses_dll "$consumers/pkg-config/exits_dll.exe" yes
uses_dll "$consumers/pkg-config/exits_static.exe" no

echo "-- running them under Wine"
# One prefix and server of this check's own, started and warmed once; the
# DLL is found through WINEPATH, as through PATH on Windows.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="$sdk/bin" DF_TABLE_NAMESPACE="check-winsdk-$$"
# Only the porter's C++ programs get their compiler's runtime DLLs.
gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
winpthread=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"
"$server" -p 2>/dev/null || true   # a server of this prefix left running is used as it is
trap '"$server" -k 2>/dev/null || true' EXIT
"$wine" "$sdk/bin/df_pending.exe" </dev/null >/dev/null 2>&1 || true
work="$consumers/work"
mkdir -p "$work"
run() { (cd "$work" && timeout 120 "$wine" "$@" | tr -d '\r'); }

[ "$(run "$sdk/bin/df_pending.exe" </dev/null)" = "no table yet: nothing is pending" ] || fail "df_pending.exe from the ZIP"
for program in project-c/consumer_static project-c/consumer_shared porter-c/consumer_static porter-c/consumer_shared \
    project-c-cxx/consumer_static porter-c-cxx/consumer_static \
    project-cxx/consumer_static project-cxx/consumer_shared porter-cxx/consumer_static porter-cxx/consumer_shared \
    pkg-config/c_dll pkg-config/c_static; do
    path=$WINEPATH
    [[ "$program" == porter-cxx/* ]] && path="$sdk/bin;$gcc_runtime;$winpthread"
    out=$(WINEPATH="$path" run "$consumers/$program.exe" </dev/null) || fail "$program: ${out:-no output}"
    echo "$program: $out"
done
for program in project-c/log_rotate_wrapped project-c/log_rotate_replaced porter-c/log_rotate_wrapped \
    porter-c/log_rotate_replaced porter-c-cxx/log_rotate_wrapped porter-c-cxx/log_rotate_replaced; do
    rm -f "$work/log" "$work/log.1" "$work/lock"
    out=$(echo | run "$consumers/$program.exe") || fail "$program: ${out:-no output}"
    # The program's own files, opened through the module, are removed and
    # renamed at once; the fresh log is made at once, and each line ends in
    # log.1 or in it.
    grep -qx "unlink rc=0 errno=0" <<<"$out" || fail "$program: the removal failed: $out"
    grep -qx "rename rc=0 errno=0" <<<"$out" || fail "$program: the rename failed: $out"
    grep -qx "open: lock absent, log absent, log.1 present" <<<"$out" || fail "$program: not done at once: $out"
    grep -qx "reopen rc=0 errno=0" <<<"$out" || fail "$program: the fresh log was not made: $out"
    [ "$(tail -n 2 <<<"$out" | paste -sd'|')" = "log.1: first line|log: second line" ] ||
        fail "$program: a line was lost: $out"
    [ -z "$(find "$work" -name '.deferred-removed.*')" ] || fail "$program: a removed file was left behind"
    echo "$program: removal and rename done at once, nothing lost"
done
echo "-- the agent: beside the DLL, and beside a static program unpacked anywhere"
# The static program with the agent copied beside it as deferred\df_agent.exe,
# and alone.
unpacked="$consumers/unpacked"
alone="$consumers/alone"
mkdir -p "$unpacked/deferred" "$alone"
cp "$consumers/pkg-config/exits_static.exe" "$unpacked/"
cp "$sdk/bin/deferred/df_agent.exe" "$unpacked/deferred/"
cp "$consumers/pkg-config/exits_static.exe" "$alone/"
gone_in_time() {
    for _ in $(seq 300); do [ -e "$1" ] || return 0; sleep 0.1; done
    return 1
}
for program in "$consumers/pkg-config/exits_dll.exe" "$unpacked/exits_static.exe"; do
    rm -f "$work/held"
    out=$(run "$program" held </dev/null) || fail "$program: ${out:-no output}"
    [ "$out" = "rc=0 errno=0" ] || fail "$program: $out"
    # The program has exited: only an agent it started can remove the file.
    gone_in_time "$work/held" || fail "$program: no agent carried the removal out"
    echo "$(basename "$program"): the removal was carried out after it exited"
done
# Without an agent the table goes with the program's last handle, and the
# removal with it.
rm -f "$work/held"
out=$(DF_TABLE_NAMESPACE="$DF_TABLE_NAMESPACE-alone" run "$alone/exits_static.exe" held </dev/null)
[ "$out" = "rc=0 errno=0" ] || fail "alone/exits_static.exe: $out"
[ "$(DF_TABLE_NAMESPACE="$DF_TABLE_NAMESPACE-alone" run "$sdk/bin/df_pending.exe" </dev/null)" = \
    "no table yet: nothing is pending" ] || fail "a table outlived a program that found no agent"
[ -e "$work/held" ] || fail "alone/exits_static.exe: the removal was carried out with no agent"
echo "exits_static.exe alone: no agent found, and the removal went with its table"
echo "25-windows-sdk: passed"
