// What the OS/2 layer's files share.  The layer is compiled by Open
// Watcom's C++ (wpp386 -za0x), whose language is C++98 with a few
// additions: no constexpr, auto, range-for or brace initialisation here.
#ifndef DEFERRED_OS2_OS2_H
#define DEFERRED_OS2_OS2_H

#define INCL_DOS
#define INCL_DOSERRORS
#include <os2.h>

#include <cerrno>
#include <cstddef>

#include "../platform.h"

// The runtime's errno has no ETIMEDOUT; the seam's callers compare with
// this value.
#ifndef ETIMEDOUT
#define ETIMEDOUT 60
#endif

// The platform's error of the last runtime call (_doserrno), or of a
// Dos* call, as an errno value of the runtime.
int df_os2_errno(unsigned long os_error);

// Whether path names an existing object, and its standard information.
// 0, ENOENT, or the error of the query.
int df_os2_query(const char *path, FILESTATUS3 *info);

// The creation date and time of what `info` describes, as one number; 0
// where the file system keeps none (FAT).
unsigned long df_os2_created(const FILESTATUS3 &info);

// The path folded for comparison (the platform's names are
// case-insensitive, and either separator is one): its hash.
unsigned long long df_os2_name_hash(const char *path, std::size_t length);

#endif  // DEFERRED_OS2_OS2_H
