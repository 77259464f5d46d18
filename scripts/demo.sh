#!/usr/bin/env bash
# The demonstration: two copies of df_driver at once in one directory, under
# the emulation of a platform that refuses to remove or rename open files.
# Keys are fed in turn.  For each copy it shows what the copy deferred, and
# after each close which operations that close carried out, which it dropped
# and which stay, read from the table (df_pending) and the files left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++

build="$root/build"
cmake -S "$root" -B "$build" -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target df_driver refuse_open df_pending >/dev/null

# A table of the demo's own, so that the user's pending operations are
# neither shown nor touched; it is removed at the end.
export DF_TABLE_NAMESPACE="demo-$$"
pending="$build/tools/df_pending"
table=$("$pending" --name)
work=$(mktemp -d)
trap 'exec 3>&- 4>&- 2>/dev/null; rm -rf "$work"; rm -f /dev/shm"$table" /dev/shm"$table".*' EXIT
cd "$work"
mkfifo first.key second.key

declare -A pid
recorders=()   # the copy that recorded each pending operation, by position
# Starts copy $1 whose key comes from the named pipe $1.key on descriptor
# $2, and waits until it asks for the key.
start() {
    LD_PRELOAD="$build/librefuse_open.so" "$build/df_driver" <"$1.key" >"$1.out" &
    eval "exec $2>$1.key"
    until grep -q "Hit a key" "$1.out" 2>/dev/null; do sleep 0.05; done
    pid[$1]=$(sed -n '1s/^pid //p' "$1.out")
    sed 's/^/   /' "$1.out"
}
# The pending operations, one per line: "remove NAME" or "rename NAME NEW",
# with the names relative to the working directory.
entries() {
    "$pending" | sed -n "s#^[0-9]*\t\(remove\|rename\)\t$work/\([^\t]*\)\(\t$work/\(.*\)\)\?\$#\1 \2 \4#p" | sed 's/ $//'
}
describe() {
    local operation name new
    read -r operation name new <<<"$1"
    if [ "$operation" = remove ]; then echo "the removal of $name"; else echo "the rename of $name to $new"; fi
}
files() {
    local names
    names=$(ls rename_t.* 2>/dev/null | tr '\n' ' ' || true)
    echo "   files: ${names:-(none)}"
}
# What copy $1 recorded: the entries added since the listing held $2.
deferred_by() {
    local entry
    local -a now
    mapfile -t now < <(entries)
    for entry in "${now[@]:$2}"; do
        recorders+=("$1")
        echo "   -> deferred by the $1 (pid ${pid[$1]}): $(describe "$entry"), refused while the file is open"
    done
    [ "${#now[@]}" -gt "$2" ] || echo "   -> the $1 (pid ${pid[$1]}) deferred nothing: its calls gave the results above"
}
# What the close of copy $1 did with the entries listed before it ($2, the
# name of the array that holds them): those gone from the table are taken in order.  Every
# entry is about the one file rename_t.old, so the first to go was carried
# out and took the file, and the others were dropped: their file was gone.
after_close() {
    local -n before=$2
    local -a after kept=()
    local i j=0 carried=no
    mapfile -t after < <(entries)
    for i in "${!before[@]}"; do
        if [ "$j" -lt "${#after[@]}" ] && [ "${before[$i]}" = "${after[$j]}" ]; then
            kept+=("${recorders[$i]}")
            j=$((j + 1))
        elif [ "$carried" = no ]; then
            echo "   -> carried out by the $1's close (pid ${pid[$1]}): $(describe "${before[$i]}"), recorded by the ${recorders[$i]}"
            carried=yes
        else
            echo "   -> dropped by the $1's close: $(describe "${before[$i]}"), recorded by the ${recorders[$i]}: its file was gone"
        fi
    done
    recorders=("${kept[@]}")
    local what="still pending"
    [ "$carried" = yes ] || what="nothing carried out"
    [ "${#after[@]}" -eq 0 ] ||
        echo "   -> $what: ${#after[@]} operations stay, refused again because the file is still open"
}

echo "== the first copy starts: it opens rename_t.old, then removes and renames it while it holds it open"
start first 3
deferred_by first 0
files
echo "== the second copy starts in the same directory: it opens the same rename_t.old and does the same"
count=$(entries | wc -l)
start second 4
deferred_by second "$count"
files
echo "== the table both share (df_pending)"
"$pending" | sed "s|$work/||g; s/^/   /"
echo "== key for the first: it closes its stream, but the second still holds the file"
mapfile -t listing < <(entries)
echo >&3
exec 3>&-
wait %1
tail -n 1 first.out | sed 's/^/   /'
after_close first listing
files
echo "== key for the second: its close works through the table, oldest first"
mapfile -t listing < <(entries)
echo >&4
exec 4>&-
wait %2
tail -n 1 second.out | sed 's/^/   /'
after_close second listing
files
