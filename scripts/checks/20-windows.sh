#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64 into build-win/ and run
# under Wine, where removing or renaming an open file is really refused.
# Runs the Windows test suites through CTest, then kills a lock owner with
# SIGKILL and checks that the next process gets the lock, and that an agent
# keeps none of its recorder's Unix pipes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
# Wine's recommended packages (media, graphics drivers) are not needed for
# console programs and would double the download.
APT_INSTALL_OPTIONS=--no-install-recommends \
    install_missing cmake make googletest g++-mingw-w64-x86-64-posix wine64

build="$root/build-win"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEFERRED_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# One prefix and one server for every Wine process of the run: processes
# share the table only within one prefix, and a server started once and
# warmed keeps each start fast.
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"$server" -p
trap '"$server" -k 2>/dev/null || true' EXIT
"$wine" "$build/df_test_child.exe" </dev/null >/dev/null 2>&1

# Under Wine a many-threaded test now and then misses a deadline on a loaded
# machine, which is not seen on Linux.  A test that fails is run once more on
# its own, and the check fails only when it fails again: a real fault fails
# both times.
if ! ctest --test-dir "$build" -j "$(nproc)" --timeout 60 --output-on-failure; then
    echo "20-windows: running the failed tests once more, one at a time"
    ctest --test-dir "$build" --rerun-failed --timeout 60 --output-on-failure
fi

# df_bench.exe runs each of its figures once (about a second): what it
# measures still builds and works under Wine.
if ! "$wine" "$build/bench/df_bench.exe" --repetitions=1 --batches=1 </dev/null >"$build/df_bench-once.txt" 2>&1; then
    cat "$build/df_bench-once.txt"
    exit 1
fi
echo "df_bench.exe: each figure ran once"

# A process killed with SIGKILL while it owns the table's lock: the mutex is
# abandoned and the next process to ask for it gets it.  A keeper process
# holds the table meanwhile, or it would go with its last user.
export DF_TABLE_NAMESPACE="check-kill-$$"
child="$build/df_test_child.exe"
fifo="$build/kill-check.fifo"
rm -f "$fifo"
mkfifo "$fifo"
coproc keeper { "$wine" "$child" attach wait; }
read -r line <&"${keeper[0]}"
[ "${line%$'\r'}" = "attach rc=0 errno=0" ] || { echo "keeper: $line"; exit 1; }

"$wine" "$child" hold-lock >"$fifo" &
owner=$!
read -r line <"$fifo"
rm -f "$fifo"
[ "${line%$'\r'}" = "locked" ] || { echo "lock owner: $line"; exit 1; }
{ kill -9 "$owner" && wait "$owner"; } 2>/dev/null || true

got=$("$wine" "$child" add 'C:\after-kill' - list | tr -d '\r')
expected=$'add rc=0 errno=0\ncount 1\nentry C:\\after-kill|'
exec {keeper[1]}>&-
wait "$keeper_PID"
if [ "$got" != "$expected" ]; then
    printf 'after the kill, expected:\n%s\ngot:\n%s\n' "$expected" "$got"
    exit 1
fi
echo "lock owner killed with SIGKILL: the next process got the lock"

# The agent keeps none of its recorder's descriptors: a recorder's output,
# read through a Unix pipe, ends when the recorder exits, while the agent it
# started still serves a file that another process holds.  Once the holder
# lets go, the agent removes the file with no other process of the module
# running.
export DF_TABLE_NAMESPACE="check-agent-$$" DF_AGENT=1
held_dir="$build/agent-check"
rm -rf "$held_dir"
mkdir -p "$held_dir"
held="$held_dir/held"
echo x >"$held"
held_windows="Z:${held//\//\\}"
coproc holder { "$wine" "$child" hold-open "$held_windows" pause; }
read -r line <&"${holder[0]}"
[ "${line%$'\r'}" = "hold-open rc=0 errno=0" ] || { echo "holder: $line"; exit 1; }
read -r line <&"${holder[0]}"
[ "${line%$'\r'}" = "paused" ] || { echo "holder: $line"; exit 1; }
# A reader still waiting after 60 s means the agent kept the pipe.
"$wine" "$build/df_recorder.exe" unlink "$held_windows" | timeout 60 cat >"$held_dir/out" ||
    { echo "the recorder's output did not end while its agent ran"; exit 1; }
[ "$(tr -d '\r' <"$held_dir/out")" = "rc=0 errno=0" ] || { echo "recorder: $(cat "$held_dir/out")"; exit 1; }
"$wine" "$build/tools/df_pending.exe" | tr -d '\r' | grep -q '^agent: process ' ||
    { echo "no agent serves the table after its recorder exited"; exit 1; }
exec {holder[1]}>&-
wait "$holder_PID"
for _ in $(seq 300); do [ -e "$held" ] || break; sleep 0.1; done
[ ! -e "$held" ] || { echo "the agent did not remove the file its holder let go"; exit 1; }
rm -rf "$held_dir"
echo "agent: kept none of its recorder's pipes, and removed the file once its holder let go"
