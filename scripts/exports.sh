# The names the libraries must export, and the check of a library's own
# list against them.  Sourced by the checks that build a shared library.
#
# export_list: the names of cmake/exports.txt, sorted, one a line.
# check_exports WHAT NAMES...: fails unless NAMES (what the library WHAT
# exports) are exactly that list, and the list exactly the functions the
# public header declares and the targets of --wrap.
export_list() { grep -v '^#' "$root/cmake/exports.txt" | sed '/^$/d' | sort; }

check_exports() {
    local what=$1
    shift
    local header wraps listed actual
    header=$(sed -n 's/^[a-zA-Z_][a-zA-Z_ *]* \**\(df_[a-z_]*\)(.*/\1/p' "$root/include/deferred/deferred.h")
    wraps=$(printf '__wrap_%s\n' unlink rename close fclose open open64 __open_2 __open64_2 fopen fopen64 freopen)
    listed=$(export_list)
    if [ "$listed" != "$(printf '%s\n%s\n' "$header" "$wraps" | sort)" ]; then
        echo "cmake/exports.txt is not the header's functions and the --wrap targets" >&2
        return 1
    fi
    actual=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
    if [ "$actual" != "$listed" ]; then
        echo "$what exports:" $actual >&2
        return 1
    fi
}
