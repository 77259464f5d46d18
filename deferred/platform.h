// The seam between the table's algorithm and the operating system.
//
// Everything an operating system spells its own way lives below this line:
// the table's object name, permissions and ownership checks, the lock and
// its recovery when an owner dies, and the mapping of OS errors.  Each
// function returns 0 or an error number (errno values, and
// DF_OS_ALREADY_EXISTS); the module above turns them into -1.
#ifndef DEFERRED_PLATFORM_H
#define DEFERRED_PLATFORM_H

#include <cstddef>
#include <cstdio>

#include "deferred/deferred.h"

// "An object of that name exists": the number the original platform uses.
constexpr int DF_OS_ALREADY_EXISTS = 183;

// What a process holds of the table: its mapping and the lock that guards
// it.  Filled in by df_os_open_table or df_os_create_table and kept for the
// life of the process.
struct DfShared {
    PendingTable *table;
    void *lock;
};

// Gives access to the existing table of this user (and of the namespace
// chosen for tests), with its lock ready to use.  ENOENT when there is none;
// EACCES when the object under that name must not be trusted.
int df_os_open_table(DfShared *shared);

// Creates the table, zero-filled, with its lock, and publishes it under its
// name only once the lock is usable.  DF_OS_ALREADY_EXISTS when another
// object holds the name (nothing is left behind then).
int df_os_create_table(DfShared *shared);

// Waits without limit until the calling thread owns the table's lock.  When
// the previous owner died holding it, ownership passes to the caller and the
// result is 0: every owner checks the table anyway.
int df_os_lock(DfShared *shared);

// Gives up ownership of the table's lock.
int df_os_unlock(DfShared *shared);

// The platform's own file operations, as the C library offers them, with
// the platform's results and errno.  The module's wrappers and its flush
// call these and never themselves, whatever the program's linking does.
int df_os_unlink(const char *path);
int df_os_rename(const char *old_path, const char *new_path);
int df_os_close(int fd);
int df_os_fclose(std::FILE *stream);

// Writes the absolute, canonical form of the existing directory dir into
// out (size bytes).  0, or the error of the resolution (ENAMETOOLONG when
// it does not fit).
int df_os_real_directory(const char *dir, char *out, std::size_t size);

#endif  // DEFERRED_PLATFORM_H
