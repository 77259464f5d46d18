#!/bin/sh
# Runs a Windows program under Wine for CTest and test discovery, its output
# kept in files until it exits and then copied out.  When a program is the
# first of a Wine session, Wine's own service processes start from it and
# inherit its standard output and error; run directly, CTest would then wait
# for them to close those (they stay for the session) long after the program
# itself has exited.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
"${WINE:-/usr/lib/wine/wine64}" "$@" >"$out" 2>"$err"
rc=$?
cat "$out"
cat "$err" >&2
exit "$rc"
