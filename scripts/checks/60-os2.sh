#!/usr/bin/env bash
# The OS/2 build: cross-compiled with Open Watcom into build-os2/ and run
# under the OS/2 loader of testbed/os2-loader/ (test equipment, built here
# with gcc -m32).  Runs the OS/2 harness, then one, two and three copies
# of the driver at once, given their keys in several orders, then
# df_pending on the entry a driver copy recorded.  The toolchain
# is WATCOM when set, or unpacked from ../shared/os2/open-watcom-os2.tar.xz
# beside this tree; without either the check says that it was skipped and
# passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
build="$root/build-os2"
archive="$root/../shared/os2/open-watcom-os2.tar.xz"

if [ -n "${WATCOM:-}" ] && [ -x "$WATCOM/binl64/wpp386" ]; then
    watcom="$WATCOM"
elif [ -f "$archive" ]; then
    watcom="$build/watcom/min"
    if [ ! -x "$watcom/binl64/wpp386" ]; then
        mkdir -p "$build/watcom"
        tar -C "$build/watcom" -xJf "$archive"
    fi
else
    echo "60-os2: SKIPPED: no Open Watcom toolchain (set WATCOM, or provide $archive)"
    exit 0
fi
install_missing cmake make gcc-multilib

bash "$root/testbed/os2-loader/build.sh" "$build/loader"
loader="$build/loader/lx_loader"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/open-watcom-os2.cmake" \
    -DDEFERRED_WATCOM="$watcom" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j 8

# One OS/2 machine for this run (the loader's shared objects in /dev/shm
# under one prefix), and a table namespace of its own.
export OS2_LOADER_SHM="df-check-os2-$$"
export DF_TABLE_NAMESPACE="check$$"
work=$(mktemp -d "$build/run.XXXXXX")
driver=""
cleanup() {
    [ -z "$driver" ] || kill -KILL "$driver" 2>/dev/null || true
    rm -rf "$work"
    rm -f /dev/shm/"$OS2_LOADER_SHM".*
}
trap cleanup EXIT

mkdir "$work/harness"
(cd "$work/harness" && "$loader" "$build/df_os2_test.exe")

# Copies of the driver at once in one directory, given their keys in the
# order listed (the copies numbered from 0 as started): the first reports
# its removal done (the refusal deferred); from then on the name stands
# for nothing, so every later removal and every rename finds no file
# (ENOENT, 1 in Open Watcom's runtime); the last close leaves nothing
# behind.
expect_line() {
    if [ "$1" != "$2" ]; then
        echo "60-os2: driver: got '$1', expected '$2'"
        exit 1
    fi
}
for order in 0 01 10 012 120 201; do
    copies=${#order}
    dir="$work/driver-$order"
    mkdir "$dir"
    pids=()
    keys=()
    for ((i = 0; i < copies; i++)); do
        mkfifo "$dir/key$i"
        exec {key}<>"$dir/key$i"
        keys+=("$key")
        (cd "$dir" && exec "$loader" "$build/df_driver.exe" <"$dir/key$i" >"$dir/out$i") &
        pids+=($!)
        # Each copy has made both calls before the next starts (its output
        # file may not exist yet).
        for ((t = 0; t < 500; t++)); do
            [ -f "$dir/out$i" ] && [ "$(wc -l <"$dir/out$i")" -ge 4 ] && break
            sleep 0.02
        done
    done
    for ((k = 0; k < copies; k++)); do
        i=${order:k:1}
        echo k >&"${keys[$i]}"
        wait "${pids[$i]}"
        exec {keys[$i]}>&-
        mapfile -t lines < <(tr -d '\r' <"$dir/out$i")
        pid=${pids[$i]}
        expect_line "${#lines[@]}" 5
        expect_line "${lines[0]}" "pid $pid"
        if ((i == 0)); then
            expect_line "${lines[1]}" "pid $pid, unlink rc=0, errno=0"
        else
            expect_line "${lines[1]}" "pid $pid, unlink rc=-1, errno=1"
        fi
        expect_line "${lines[2]}" "pid $pid, rename rc=-1, errno=1"
        expect_line "${lines[3]}" "Hit a key to go on..."
        expect_line "${lines[4]}" "pid $pid, done"
        # The platform's own line ends.
        grep -q $'\r$' "$dir/out$i" || { echo "60-os2: driver: lines do not end in CR LF"; exit 1; }
        # Until the last copy closes, another still holds the file.
        if ((k + 1 < copies)); then
            [ -e "$dir/rename_t.old" ] || { echo "60-os2: driver: rename_t.old gone while held"; exit 1; }
        fi
    done
    left=$(cd "$dir" && ls rename_t.* 2>/dev/null || true)
    expect_line "$left" ""
    echo "60-os2: $copies driver copies at once, keys in the order $order: ok"
done
# df_pending: the table's name, no table in a namespace without one, and
# what a driver copy recorded: the listing, in text and JSON; --flush while
# the copy holds the file (it waits), and once the copy was killed holding
# it (the flush carries it out); then the empty table.  Paths in the
# platform's form, lines in CR LF.
dir="$work/pending"
mkdir "$dir"
mkfifo "$dir/key"
exec {key}<>"$dir/key"
# The copy does not keep the key's write end: it ends at the check's end.
(cd "$dir" && exec "$loader" "$build/df_driver.exe" <"$dir/key" >"$dir/out" {key}>&-) &
driver=$!
for ((t = 0; t < 500; t++)); do
    [ -f "$dir/out" ] && [ "$(wc -l <"$dir/out")" -ge 4 ] && break
    sleep 0.02
done
os2_path="C:${dir//\//\\}\\rename_t.old"
json_path=${os2_path//\\/\\\\}
expect_pending() {
    local raw status=0
    raw=$(cd "$dir" && "$loader" "$build/df_pending.exe" "${@:2}") || status=$?
    [ "$status" -eq 0 ] || { echo "60-os2: df_pending ${*:2}: exit status $status"; exit 1; }
    case "$raw" in *$'\r') ;; *) echo "60-os2: df_pending ${*:2}: lines do not end in CR LF"; exit 1 ;; esac
    raw=$(printf '%s' "$raw" | tr -d '\r')
    if [ "$raw" != "$1" ]; then
        printf '60-os2: df_pending %s: got\n%s\nexpected\n%s\n' "${*:2}" "$raw" "$1"
        exit 1
    fi
}
tab=$'\t'
expect_pending "\\SHAREMEM\\VELK1.$DF_TABLE_NAMESPACE" --name
DF_TABLE_NAMESPACE="$DF_TABLE_NAMESPACE-none" expect_pending "no table yet: nothing is pending"
expect_pending "position${tab}operation${tab}source${tab}target
1${tab}remove${tab}$os2_path
1 pending operation
agent: none"
expect_pending '{"table":true,"count":1,"entries":[{"position":1,"operation":"remove","source":"'"$json_path"'","target":null}],"agent":null}' --json
expect_pending "position${tab}result${tab}operation${tab}source${tab}target
1${tab}waiting (held open)${tab}remove${tab}$os2_path
0 carried out, 0 dropped, 1 waiting" --flush
expect_pending '{"table":true,"finished":[],"pending":[{"position":1,"operation":"remove","source":"'"$json_path"'","target":null,"result":"waiting","reason":"held open"}]}' --flush --json
[ -e "$dir/rename_t.old" ] || { echo "60-os2: df_pending: rename_t.old gone while held"; exit 1; }
kill -KILL "$driver"
wait "$driver" 2>/dev/null || true
driver=""
exec {key}>&-
expect_pending "position${tab}result${tab}operation${tab}source${tab}target
1${tab}carried out${tab}remove${tab}$os2_path
1 carried out, 0 dropped, 0 waiting" --flush
[ ! -e "$dir/rename_t.old" ] || { echo "60-os2: df_pending --flush left rename_t.old"; exit 1; }
expect_pending "position${tab}operation${tab}source${tab}target
0 pending operations
agent: none"
echo "60-os2: df_pending lists and flushes what a driver copy recorded: ok"
echo "60-os2: passed"
