#!/usr/bin/env bash
# The demonstration: two copies of df_driver at once in one directory, under
# the emulation of a platform that refuses to remove or rename open files.
# Keys are fed in turn; their report lines and the files left are shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++

build="$root/build"
cmake -S "$root" -B "$build" -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target df_driver refuse_open df_pending >/dev/null

work=$(mktemp -d)
trap 'exec 3>&- 4>&- 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
mkfifo first.key second.key

# Starts a driver whose key comes from the named pipe $1, and waits until
# it asks for the key.
start() {
    LD_PRELOAD="$build/librefuse_open.so" "$build/df_driver" <"$1.key" >"$1.out" &
    eval "exec $2>$1.key"
    until grep -q "Hit a key" "$1.out" 2>/dev/null; do sleep 0.05; done
}
files() {
    local names
    names=$(ls rename_t.* 2>/dev/null | tr '\n' ' ' || true)
    echo "   files left: ${names:-(none)}"
}

echo "== first driver starts, holds rename_t.old open, removes and renames it"
start first 3
sed 's/^/   /' first.out
files
echo "== second driver starts in the same directory"
start second 4
sed 's/^/   /' second.out
files
echo "== the table both share (df_pending)"
"$build/tools/df_pending" | sed 's/^/   /'
echo "== key for the first: it closes, but the second still holds the file"
echo >&3; exec 3>&-; wait %1
tail -n 1 first.out | sed 's/^/   /'
files
"$build/tools/df_pending" | sed 's/^/   /'
echo "== key for the second: its close carries out what both recorded"
echo >&4; exec 4>&-; wait %2
tail -n 1 second.out | sed 's/^/   /'
files
"$build/tools/df_pending" | sed 's/^/   /'
