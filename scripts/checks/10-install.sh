#!/usr/bin/env bash
# Installs the project into a staging tree, moves the tree (the package files
# must not depend on where it was installed), checks what it holds, then
# builds small C and C++ consumers against it through CMake and through
# pkg-config and runs them under the refusal emulation.  Then makes the
# Debian package with cpack, checks its metadata and contents, installs and
# removes it in a throw-away root (dpkg --root), and, when run as root,
# installs it for real, builds and runs consumers of it and removes it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/exports.sh"
install_missing cmake make g++ pkgconf binutils dpkg-dev man-db

build="$root/build-install"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=OFF -DDEFERRED_BUILD_BENCH=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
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

# The README and docs/ side by side, so that the README's links hold.
docs=(README.md $(cd "$root" && find docs -type f | sort))
for file in include/deferred/deferred.h include/deferred/deferred_replace.h bin/df_pending \
    share/man/man3/deferred.3 share/man/man1/df_pending.1 "${docs[@]/#/share/doc/deferred/}"; do
    [ -f "$stage/$file" ] || fail "not installed: $file"
done
for file in libdeferred.a "libdeferred.so.$version" "libdeferred.so.$major" libdeferred.so deferred/df_agent \
    cmake/deferred/deferred-config.cmake cmake/deferred/deferred-config-version.cmake pkgconfig/deferred.pc; do
    [ -e "$libdir/$file" ] || fail "not installed: $libdir/$file"
done
readelf -d "$libdir/libdeferred.so.$version" | grep -q "SONAME.*\[libdeferred.so.$major\]" ||
    fail "libdeferred.so.$version has not the soname libdeferred.so.$major"
grep -q "#define DF_VERSION_MAJOR $major\$" "$stage/include/deferred/deferred.h" || fail "deferred.h: wrong DF_VERSION_MAJOR"
# shellcheck disable=SC2046
check_exports "libdeferred.so.$version" $(nm -D --defined-only "$libdir/libdeferred.so.$version" |
    awk '$2 ~ /^[TDBRW]$/ {print $3}') || fail "libdeferred.so exports other names than cmake/exports.txt"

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

# A program that defers a removal of a file this shell holds and exits at
# once; the agent it starts, found beside the library it uses (or beside
# it, for a static one: then at the install prefix), removes the file once
# the shell lets go, with no process of the module left running.
agent_carries_out() {
    local file="$work/held-by-the-check"
    echo x >"$file"
    exec 3<"$file"
    [ "$(DF_AGENT=1 emulated "$@" unlink "$file")" = "rc=0 errno=0" ] || fail "$*: the removal was not deferred"
    [ -e "$file" ] || fail "$*: removed while held"
    exec 3<&-
    for _ in $(seq 1 300); do
        [ -e "$file" ] || return 0
        sleep 0.1
    done
    fail "$*: no agent removed $file"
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
# A C project that enables C++ too, as a plain project(name) does: its C
# programs are still linked by the C compiler.
out="$build/consumers/cmake-c-cxx"
cmake -S "$root/tests/consumer/c" -B "$out" -Ddeferred_DIR="$libdir/cmake/deferred" -DCONSUMER_LANGUAGES="C;CXX" \
    -DDROPIN_SOURCE="$root/tests/dropin/log_rotate.c" >/dev/null
cmake --build "$out" >/dev/null
c_compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$out/CMakeCache.txt")
for program in consumer_static log_rotate_wrapped; do
    read -r linker _ <"$out/CMakeFiles/$program.dir/link.txt"
    [ "$linker" = "$c_compiler" ] || fail "cmake-c-cxx/$program is linked by $linker, not the C compiler"
done
emulated "$out/consumer_static"
echo "-- the unmodified C program with deferred::wrap and with -include deferred/deferred_replace.h"
for program in log_rotate_wrapped log_rotate_replaced; do
    out=$(echo | emulated "$build/consumers/cmake-c/$program")
    grep -qx "log closed: lock absent, log absent, log.1 present" <<<"$out" || fail "$program: $out"
    # Every line ends in log.1 or in the fresh log.
    [ "$(tail -n 2 <<<"$out" | paste -sd'|')" = "log.1: first line|log: second line" ] || fail "$program: $out"
    rm -f "$work/log.1" "$work/log"
done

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

echo "-- the agent beside the moved tree's shared library"
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror "$root/tests/support/recorder.c" -o "$out/recorder" \
    $(pkg-config --cflags --libs deferred) "$rpath"
agent_carries_out "$out/recorder"

echo "-- the Debian package"
rm -rf "$build/packages" "$build/debroot"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
arch=$(dpkg --print-architecture)
deb="$build/packages/deferred_${version}_$arch.deb"
[ -f "$deb" ] || fail "cpack made no $deb"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./triggers" || fail "the package has no ldconfig trigger"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = deferred ] || fail "package name: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "maintainer: $(field Maintainer)"
[ -n "$(field Description | sed -n 2p)" ] || fail "no long description"
for dependency in libc6 libstdc++6; do
    field Depends | tr ',' '\n' | awk '{print $1}' | grep -qxF "$dependency" || fail "Depends lacks $dependency: $(field Depends)"
done
multiarch=$(cache CMAKE_INSTALL_LIBDIR)
expected=(usr/include/deferred/deferred.h usr/include/deferred/deferred_replace.h usr/bin/df_pending
    "usr/$multiarch/libdeferred.so.$version" "usr/$multiarch/libdeferred.so.$major" "usr/$multiarch/libdeferred.so"
    "usr/$multiarch/libdeferred.a" "usr/$multiarch/cmake/deferred/deferred-config.cmake"
    "usr/$multiarch/cmake/deferred/deferred-targets.cmake" "usr/$multiarch/pkgconfig/deferred.pc"
    "usr/$multiarch/deferred/df_agent" usr/share/man/man3/deferred.3 usr/share/man/man1/df_pending.1
    usr/share/doc/deferred/copyright "${docs[@]/#/usr/share/doc/deferred/}")
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
for file in "${expected[@]}"; do grep -qx "$file" <<<"$contents" || fail "not in the package: $file"; done

# A throw-away root with an empty package database: the package's own
# dependencies are not there, so they are not checked; it has no shell, so
# the (empty) maintainer scripts run outside it.
debroot="$build/debroot"
mkdir -p "$debroot/var/lib/dpkg/info" "$debroot/var/lib/dpkg/updates"
touch "$debroot/var/lib/dpkg/status" "$debroot/var/lib/dpkg/available"
dpkg --root="$debroot" --force-depends --force-not-root --force-script-chrootless -i "$deb" >"$build/debroot.log" 2>&1 || { cat "$build/debroot.log"; fail "dpkg --root -i failed"; }
dpkg --root="$debroot" -s deferred | grep -qx "Status: install ok installed" || fail "not installed in $debroot"
for file in "${expected[@]}"; do [ -e "$debroot/$file" ] || fail "dpkg --root did not install $file"; done
dpkg --root="$debroot" --force-not-root --force-script-chrootless -r deferred >/dev/null
for file in "${expected[@]}"; do [ ! -e "$debroot/$file" ] || fail "dpkg -r left $file"; done
echo "installed into and removed from a throw-away root"

if [ "$(id -u)" -ne 0 ]; then
    echo "-- not root: the package is not installed on this machine"
elif dpkg-query -W -f='${Status}' deferred 2>/dev/null | grep -q "ok installed"; then
    fail "a package deferred is installed here already; not replacing it"
else
    echo "-- installing the package for real"
    trap 'dpkg -P deferred >/dev/null 2>&1 || true; cleanup' EXIT
    dpkg -i "$deb" >/dev/null
    [ "$(command -v df_pending)" = /usr/bin/df_pending ] || fail "df_pending is not on the PATH"
    man -w deferred >/dev/null || fail "man deferred finds no page"
    man -w df_pending >/dev/null || fail "man df_pending finds no page"
    for lang in c cxx; do
        out="$build/consumers/system-$lang"
        extra=()
        [ "$lang" = c ] && extra=(-DDROPIN_SOURCE="$root/tests/dropin/log_rotate.c")
        env -u PKG_CONFIG_PATH cmake -S "$root/tests/consumer/$lang" -B "$out" "${extra[@]}" >/dev/null
        cmake --build "$out" >/dev/null
        emulated "$out/consumer_static"
        emulated "$out/consumer_shared"
    done
    # shellcheck disable=SC2046
    gcc -std=c11 -Wall -Wextra -Werror "$root/tests/consumer/c/consumer.c" -o "$build/consumers/system-pc" \
        $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs deferred)
    needs_shared "$build/consumers/system-pc" yes
    emulated "$build/consumers/system-pc"
    # The agent: beside /usr/lib/<multiarch>/libdeferred.so, and at the
    # install prefix for a static program built anywhere.
    # shellcheck disable=SC2046
    gcc -std=c11 "$root/tests/support/recorder.c" -o "$build/consumers/system-recorder" \
        $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs deferred)
    agent_carries_out "$build/consumers/system-recorder"
    # shellcheck disable=SC2046
    gcc -std=c11 "$root/tests/support/recorder.c" -o "$build/consumers/system-recorder-static" \
        $(env -u PKG_CONFIG_PATH pkg-config --cflags deferred) "/usr/$multiarch/libdeferred.a" \
        $(env -u PKG_CONFIG_PATH pkg-config --static --libs-only-l deferred | sed 's/-ldeferred//')
    agent_carries_out "$build/consumers/system-recorder-static"
    dpkg -r deferred >/dev/null
    for file in "${expected[@]}"; do [ ! -e "/$file" ] || fail "dpkg -r left /$file"; done
    # The package has no conffiles; its (empty) postrm keeps a record until purged.
    dpkg -P deferred >/dev/null
    ! dpkg-query -W deferred >/dev/null 2>&1 || fail "dpkg -P left deferred in the package database"
    echo "installed, used and removed"
fi
echo "10-install: passed"
