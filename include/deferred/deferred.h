/*
 * deferred.h - removal and renaming of files that are still open.
 *
 * Some platforms refuse to remove or rename a file that a process holds
 * open.  The four replacements below try the operation at once; when it is
 * refused because the file is open they record it, under absolute paths, in
 * a table shared by every process that uses this module, and report
 * success.  A close made through the module then, when a walk is due,
 * carries out whatever recorded operations can now be done, whichever
 * process recorded them; when that is, is deferred(3)'s close rule.
 *
 * The header compiles as C and as C++; the functions have C linkage.  The
 * module allocates nothing on the heap and prints nothing.
 */
#ifndef DEFERRED_H
#define DEFERRED_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's version; the build takes the project's version from here. */
#define DF_VERSION_MAJOR 0
#define DF_VERSION_MINOR 1
#define DF_VERSION_PATCH 0

/* The table's name; each platform spells it in its own namespace. */
#define DF_TABLE_NAME "\\SHAREMEM\\VELK1"
/* Size in bytes of the shared object, exactly the size of PendingTable. */
#define DF_TABLE_SIZE 52008
/* Number of slots: at most this many operations can be pending at once. */
#define DF_MAX_ENTRIES 100
/* Size of a path field, terminator included: paths of at most 259 chars. */
#define DF_PATH_SIZE 260

/* One pending operation.  An empty target (first byte NUL) means removal
 * of source; anything else means rename of source to target. */
typedef struct PendingEntry {
    char source[DF_PATH_SIZE];
    char target[DF_PATH_SIZE];
} PendingEntry;

/* The shared table, little-endian, fields back to back.  Slots 0 to
 * count - 1 are live, oldest first.  lock holds, on POSIX, the 32-bit id
 * that names the table's companion lock object ("<table name>.lock.<id as
 * 8 hex digits>"), never 0 once the table is made; on Windows, the process
 * id of the table's creator, for diagnosis only (the lock is a named mutex
 * found by the table's name).  count and entries are changed, and entries
 * read, only by the owner of the table's lock.  count is stored and read
 * atomically: a flush reads it without the lock to tell an empty table. */
typedef struct PendingTable {
    uint32_t lock;
    int32_t count;
    PendingEntry entries[DF_MAX_ENTRIES];
} PendingTable;

#ifdef __cplusplus
static_assert(sizeof(PendingEntry) == 520, "PendingEntry is 520 bytes");
static_assert(offsetof(PendingEntry, target) == 260, "target at 260");
static_assert(sizeof(PendingTable) == DF_TABLE_SIZE, "PendingTable is 52,008 bytes");
static_assert(offsetof(PendingTable, lock) == 0, "lock at 0");
static_assert(offsetof(PendingTable, count) == 4, "count at 4");
static_assert(offsetof(PendingTable, entries) == 8, "entries at 8");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(PendingEntry) == 520, "PendingEntry is 520 bytes");
_Static_assert(offsetof(PendingEntry, target) == 260, "target at 260");
_Static_assert(sizeof(PendingTable) == DF_TABLE_SIZE, "PendingTable is 52,008 bytes");
_Static_assert(offsetof(PendingTable, lock) == 0, "lock at 0");
_Static_assert(offsetof(PendingTable, count) == 4, "count at 4");
_Static_assert(offsetof(PendingTable, entries) == 8, "entries at 8");
#endif

/* Gives this process access to the table and its lock, creating both when
 * no process has done so yet.  0 on success, -1 when not (also when another
 * process created the table at the same moment; a later call finds it). */
int df_attach(void);

/* Writes into out (size bytes) the platform's name of the table this
 * process uses now: that of its effective user, with ".<namespace>" when
 * DF_TABLE_NAMESPACE is set (on Linux "/SHAREMEM.VELK1.<euid>", the
 * shm_open name of the object in /dev/shm).  Its lock's object is named by
 * appending to it.  0 on success; -1 with errno EINVAL for a null out, a
 * zero size or a malformed DF_TABLE_NAMESPACE, ENAMETOOLONG when the name
 * does not fit. */
int df_table_name(char *out, size_t size);

/* Records an operation: removal of source when target is null, otherwise
 * rename of source to target.  Both are absolute paths of at most 259
 * characters.  The identity of the file source names (and of the
 * directories) is recorded with it, whether or not it exists now; an entry
 * is carried out only on that same file.  0 when recorded; -1 when not (no
 * table, lock unusable, the table full, or a path that is null, empty or
 * too long). */
int df_add(const char *source, const char *target);

/* Carries out, oldest first, every recorded operation that can now be done
 * and drops those done, those whose file is gone or is another file now,
 * and those refused for any reason but the file being open.  The first call in
 * a process that never attached only attaches.  0 when the table was worked
 * through, -1 when it or its lock cannot be reached. */
int df_flush(void);

/* Copies the table as the last owner of its lock left it into *copy,
 * without taking the lock and without changing the table.
 * 0 on success; -1 with errno ENOENT when no table exists yet, EACCES when
 * the object under the table's name is not this user's or is writable by
 * others, or another error. */
int df_snapshot(PendingTable *copy);

/* The process id of the agent that serves this process's table (the
 * program that carries entries out while no process uses the module), 0
 * when none does.  -1 with errno ENOENT when no table exists yet, or
 * another error. */
int df_agent_id(void);

/* Drop-in replacements for unlink and rename.  A removal or rename refused
 * because the file is open is recorded and reported as done: 0 with errno
 * 0.  On POSIX that is a removal refused with EACCES where the caller may
 * remove the name (directory permission, sticky rule), or a rename refused
 * with EBUSY or ETXTBSY of a file that is neither a directory nor a mount
 * point; on Windows a sharing violation, or the removal of a running
 * program, never a read-only file, a directory or an access denial.  A rename that could not
 * succeed once the file is closed either fails with the errno it would
 * then get (ENOENT, ENOTDIR, EXDEV, EISDIR, EACCES, ...).  Otherwise the C
 * library's result and errno, unchanged, and nothing is recorded. */
int df_unlink(const char *path);
int df_rename(const char *old_path, const char *new_path);

/* Drop-in replacements for close and fclose: close, then, when a walk is
 * due (deferred(3)), carry out what can now be done.  The result and errno
 * are those of the close. */
int df_close(int fd);
int df_fclose(FILE *stream);

/* Drop-in replacements for open, fopen and freopen.  Where nothing is
 * pending they are the C library's calls; on Windows they open with read,
 * write and delete sharing, so that the program's own open files never
 * keep it from removing or renaming them (such a removal or rename is done
 * at once).  A name whose file has a removal or rename pending stands for
 * nothing: an open that would create a file there fails with EBUSY (the
 * name still holds the old file, which a new one cannot replace until it
 * is let go: truncating it would destroy what POSIX keeps under its new
 * name or in its holders), any other open with ENOENT.  The new name of a
 * pending rename stands for that rename's file: it is opened (with
 * O_CREAT and O_EXCL, or "x", EEXIST).  When the table's lock cannot be
 * had in a deferral's bound: -1 (null) with EAGAIN. */
int df_open(const char *path, int flags, ...);
FILE *df_fopen(const char *path, const char *mode);
FILE *df_freopen(const char *path, const char *mode, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* DEFERRED_H */
