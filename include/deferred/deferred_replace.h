/*
 * deferred_replace.h - the module's functions under the C library's names.
 *
 * Included after the system headers, or forced into every source with
 * `-include deferred_replace.h`, it makes the names unlink, rename, close
 * and fclose stand for df_unlink, df_rename, df_close and df_fclose, so a
 * program uses the module without a change to its sources.  The system
 * headers that declare the four functions are included first, so that their
 * declarations keep the C library's names.
 *
 * Every later use of the four names is replaced, calls and function
 * pointers alike.  The header is meant for C sources: in C++ it would also
 * rename std::fclose and members called close, so C++ code calls the df_
 * functions directly or uses the link-time route (see deferred(3)).
 */
#ifndef DEFERRED_REPLACE_H
#define DEFERRED_REPLACE_H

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

#endif /* DEFERRED_REPLACE_H */
