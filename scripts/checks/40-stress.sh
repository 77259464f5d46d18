#!/usr/bin/env bash
# df_stress in its short form: 16 processes of 1,000 rounds each, killed at
# random moments, some while they own the table's lock.  Fails when the
# tool does (something lost or corrupt, or a lock not passed on within 1 s)
# and when no kill landed on a lock owner, which would prove nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
install_missing cmake make g++

build="$root/build-stress"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDEFERRED_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target df_stress refuse_open >/dev/null

status=0
out=$("$build/tools/stress/df_stress" --processes 16 --rounds 1000) || status=$?
line=$(printf '%s\n' "$out" | tail -1)
echo "$line"
[ "$status" -eq 0 ] || { echo "df_stress failed (status $status)"; exit 1; }
case "$line" in
    *" kills_holding_lock=0 "*) echo "no kill landed on a lock owner"; exit 1 ;;
    "stress: processes="*) ;;
    *) echo "no closing line"; exit 1 ;;
esac
