// The few spellings the core needs from its compilers: the C++17 ones that
// build it on Linux and Windows, and Open Watcom's C++ for OS/2 (-za0x),
// which lacks part of C++11.  The core is written in the language both
// accept; HACKING.md lists what it leaves out and why.  This header and the
// seam are the only places that may test for a compiler.
#ifndef DEFERRED_COMPAT_H
#define DEFERRED_COMPAT_H

#include <cerrno>
#include <cstring>

// "The lock is not had in time", as df_os_lock reports it: the C library's
// ETIMEDOUT where it has one (Open Watcom's has none), otherwise a number
// no runtime's errno.h gives.
#if defined(ETIMEDOUT)
#define DF_ETIMEDOUT ETIMEDOUT
#else
#define DF_ETIMEDOUT 1000
#endif

// Sets every byte of a plain structure to zero.  The core spells a zeroed
// structure "T x = T(); df_zero(x);": Open Watcom's C++ leaves the bytes of
// T() as they were on the stack (it does not value-initialise a plain
// structure), and the other compilers' tools want the initialiser.
template <typename T>
inline void df_zero(T &value) {
    std::memset(&value, 0, sizeof value);
}

#endif  // DEFERRED_COMPAT_H
