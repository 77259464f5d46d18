#!/usr/bin/env bash
# The manual pages render without a warning, and deferred(3) describes every
# function that deferred.h declares and quotes its header as written.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/deps.sh"
install_missing groff-base

status=0
for page in "$root"/man/*.[1-9]; do
    # groff exits 0 on warnings; any word on standard error is a failure.
    warnings=$(groff -man -ww -z "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$warnings" >&2
        status=1
    fi
done
# Each page names the version that deferred.h declares.
version=$(sed -n 's/^#define DF_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$root/include/deferred/deferred.h" | paste -sd.)
for page in "$root"/man/*.[1-9]; do
    grep -q "^\.TH .* \"deferred $version\"" "$page" ||
        { echo "$(basename "$page") does not name version $version in .TH" >&2; status=1; }
done
for function in $(sed -n 's/^int \(df_[a-z_]*\)(.*/\1/p' "$root/include/deferred/deferred.h"); do
    grep -Eq "^\.BI? \"?int $function\(" "$root/man/deferred.3" ||
        { echo "deferred.3 does not describe $function" >&2; status=1; }
done
# roff takes a quote in a macro's argument as a delimiter: the SYNOPSIS must
# render the header's name with its quotes.
groff -man -Tascii -P-cbou "$root/man/deferred.3" 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | grep -qF '#include "deferred/deferred.h"' ||
    { echo 'deferred.3 does not render #include "deferred/deferred.h"' >&2; status=1; }
[ "$status" -eq 0 ] && echo "20-man: passed"
exit "$status"
