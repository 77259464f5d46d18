#!/bin/bash
# Builds the OS/2 loader (test equipment) into the directory given, default
# ./build beside this script: lx_loader, lib2ine.so and libdoscalls.so.
# Needs gcc with 32-bit support (Debian: gcc-multilib).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/build}
mkdir -p "$out"
cflags=(-m32 -std=gnu99 -O0 -g -w -D_FILE_OFFSET_BITS=64 -DNDEBUG -I"$here/stub")
gcc "${cflags[@]}" -fPIC -shared -o "$out/lib2ine.so" "$here/lib2ine.c" -lpthread
gcc "${cflags[@]}" -shared -o "$out/libdoscalls.so" "$here/native/doscalls.c" "$here/native/sharing.c" "$out/lib2ine.so" -lpthread -lrt -Wl,-rpath,'$ORIGIN'
gcc -m32 -std=gnu99 -O0 -g -w -D_FILE_OFFSET_BITS=64 -DNDEBUG -no-pie -I"$here/stub" -o "$out/lx_loader" "$here/lx_loader.c" "$out/lib2ine.so" -ldl -lpthread -Wl,-rpath,'$ORIGIN'
for module in nls msg kbdcalls sesmgr quecalls viocalls; do
    gcc "${cflags[@]}" -shared -o "$out/lib$module.so" "$here/native/$module.c" "$out/lib2ine.so" -lpthread -Wl,-rpath,'$ORIGIN'
done
