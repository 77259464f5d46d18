#!/usr/bin/env bash
# Installs the project into a staging tree, moves the tree (the package files
# must not depend on where it was installed), checks what it holds, then
# builds small C and C++ consumers against it through CMake and through
# pkg-config and runs them under the refusal emulation.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++ pkgconf binutils

build="$root/build-install"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -rf "$build/installed" "$build/stage" "$build/consumers"
cmake --install "$build" --prefix "$build/installed" >/dev/null
mv "$build/installed" "$build/stage"
stage="$build/stage"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
major=${version%%.*}
libdir="$stage/$(cache CMAKE_INSTALL_LIBDIR)"

fail() { echo "10-install: $*" >&2; exit 1; }

for file in include/deferred/deferred.h include/deferred/deferred_replace.h bin/df_pending \
    share/man/man3/deferred.3 share/man/man1/df_pending.1; do
    [ -f "$stage/$file" ] || fail "not installed: $file"
done
for file in libdeferred.a "libdeferred.so.$version" "libdeferred.so.$major" libdeferred.so \
    cmake/deferred/deferred-config.cmake cmake/deferred/deferred-config-version.cmake pkgconfig/deferred.pc; do
    [ -e "$libdir/$file" ] || fail "not installed: $libdir/$file"
done
readelf -d "$libdir/libdeferred.so.$version" | grep -q "SONAME.*\[libdeferred.so.$major\]" ||
    fail "libdeferred.so.$version has not the soname libdeferred.so.$major"
grep -q "#define DF_VERSION_MAJOR $major\$" "$stage/include/deferred/deferred.h" || fail "deferred.h: wrong DF_VERSION_MAJOR"

# Everything runs under the emulation, in a table namespace of its own.
namespace="check-install-$$"
export DF_TABLE_NAMESPACE="$namespace"
table=$("$stage/bin/df_pending" --name)
cleanup() { rm -f /dev/shm"$table" /dev/shm"$table".*; }
trap cleanup EXIT
emulated() { (cd "$work" && LD_PRELOAD="$build/librefuse_open.so" timeout 60 "$@"); }
work="$build/consumers/work"
mkdir -p "$work"

needs_shared() {
    if readelf -d "$1" | grep -q "NEEDED.*\[libdeferred.so.$major\]"; then
        [ "$2" = yes ] || fail "$1 should not need libdeferred.so"
    else
        [ "$2" = no ] || fail "$1 does not use libdeferred.so.$major"
    fi
}

echo "-- installed df_pending, no table yet"
[ "$(emulated "$stage/bin/df_pending")" = "no table yet: nothing is pending" ] || fail "df_pending from the tree"

echo "-- CMake consumers (find_package(deferred CONFIG))"
for lang in c cxx; do
    out="$build/consumers/cmake-$lang"
    extra=()
    [ "$lang" = c ] && extra=(-DDROPIN_SOURCE="$root/tests/dropin/log_rotate.c")
    cmake -S "$root/tests/consumer/$lang" -B "$out" -Ddeferred_DIR="$libdir/cmake/deferred" "${extra[@]}" >/dev/null
    cmake --build "$out" >/dev/null
    needs_shared "$out/consumer_static" no
    needs_shared "$out/consumer_shared" yes
    emulated "$out/consumer_static"
    emulated "$out/consumer_shared"
done
echo "-- the unmodified C program linked with the installed deferred::wrap"
last=$(echo | emulated "$build/consumers/cmake-c/log_rotate_wrapped" | tail -n 1)
[ "$last" = "log closed: lock absent, log absent, log.1 present" ] || fail "deferred::wrap: $last"
rm -f "$work/log.1"

echo "-- pkg-config consumers"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion deferred)" = "$version" ] || fail "deferred.pc has not the version $version"
out="$build/consumers/pkg-config"
mkdir -p "$out"
rpath="-Wl,-rpath,$(pkg-config --variable=libdir deferred)"
define="-DDF_EXPECTED_VERSION=\"$version\""
# shellcheck disable=SC2046  # pkg-config's output is a list of words
gcc -std=c11 -Wall -Wextra -Werror "$define" "$root/tests/consumer/c/consumer.c" -o "$out/c_shared" \
    $(pkg-config --cflags --libs deferred) "$rpath"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "$define" "$root/tests/consumer/cxx/consumer.cpp" -o "$out/cxx_shared" \
    $(pkg-config --cflags --libs deferred) "$rpath"
# A static link from C: the archive, then what --static adds for it.
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror "$define" "$root/tests/consumer/c/consumer.c" -o "$out/c_static" \
    $(pkg-config --cflags deferred) "$(pkg-config --variable=libdir deferred)/libdeferred.a" \
    $(pkg-config --static --libs-only-l deferred | sed 's/-ldeferred//')
needs_shared "$out/c_shared" yes
needs_shared "$out/cxx_shared" yes
needs_shared "$out/c_static" no
for program in c_shared cxx_shared c_static; do emulated "$out/$program"; done
echo "10-install: passed"
