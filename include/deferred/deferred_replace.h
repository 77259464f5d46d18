/*
 * deferred_replace.h - the module's functions under the C library's names.
 *
 * Included after the system headers, or forced into every source with
 * `-include deferred_replace.h`, it makes the names unlink, rename, close,
 * fclose, open, fopen and freopen stand for the df_ functions of the same
 * names (and glibc's open64 and fopen64 for df_open and df_fopen), so a
 * program uses the module without a change to its sources.  The system
 * headers that declare those functions are included first, so that their
 * declarations keep the C library's names.
 *
 * Every later use of the four names is replaced, calls and function
 * pointers alike.  The header is meant for C sources: in C++ it would also
 * rename std::fclose, std::fopen and members called close or open (those
 * of std::ifstream and std::ofstream among them), so C++ code calls the df_
 * functions directly or uses the link-time route (see deferred(3)).
 */
#ifndef DEFERRED_REPLACE_H
#define DEFERRED_REPLACE_H

#include <fcntl.h>
#include <stdio.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "deferred.h"

#define unlink df_unlink
#define rename df_rename
#define close df_close
#define fclose df_fclose
#define open df_open
#define fopen df_fopen
#define freopen df_freopen
#if defined(__GLIBC__)
#define open64 df_open
#define fopen64 df_fopen
#endif

#endif /* DEFERRED_REPLACE_H */
