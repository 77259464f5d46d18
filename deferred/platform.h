// The seam between the table's algorithm and the operating system.
//
// Everything an operating system spells its own way lives below this line:
// object names, path syntax, permissions and ownership checks, the lock and
// its recovery when an owner dies, file identities, the question whether a
// refusal is "because the file is open", and the mapping of OS errors.
// One layer per platform: deferred/unix/ holds the POSIX rules, with the
// system's own parts in a file beside them (linux.cpp), and deferred/win/
// the Windows layer.
//
// The contract, for every function below unless it says otherwise:
// - A function that can fail returns 0 or an errno value (the module above
//   makes that -1); it does not report through errno.  The errno values
//   named are the ones the algorithm tells apart; any other is a failure.
// - Pointer arguments are not null, and a layer need not check them; the
//   exceptions say so.  Strings are terminated; output buffers are written
//   only within `size`.
// - The layer keeps no pointer to its arguments beyond the call, and
//   allocates nothing on the heap; what it opens for a call it closes
//   before it returns, except the objects of an attachment (kept for the
//   life of the process) and the directories a walk keeps (released by
//   df_os_walk_end).
// - Every function may be called from any thread.
#ifndef DEFERRED_PLATFORM_H
#define DEFERRED_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "companion.h"
#include "compat.h"
#include "deferred/deferred.h"

// ---------------------------------------------------------------------------
// Policies, the same on every platform.

// How long a deferral waits for a lock whose owners make no step, and a
// flush or a snapshot (which a caller asked for); a close never waits.
const int DF_ADD_WAIT_MS = 100;
const int DF_EXPLICIT_WAIT_MS = 1000;

// The coarsest granularity df_os_now_ms may have: the close rule's 10 ms
// promise is kept with it (table.cpp).
const int DF_CLOCK_GRANULARITY_MS = 4;

// The errno of a table or companion that another build laid out otherwise
// (another version of the module, another format word): the same on every
// platform, and told apart by df_pending.
const int DF_EFORMAT = ENOEXEC;

// ---------------------------------------------------------------------------
// In-process primitives the algorithm needs, spelt by each platform with
// what its compiler offers.

// Atomic 32-bit loads (acquire) and stores (release) on shared memory, and
// an exchange and a compare-exchange (acquire and release).  Every access
// to the table's count, to the companion's flags and to the process's own
// counters shared among its threads goes through these.
int32_t df_os_load(const volatile int32_t *at);
void df_os_store(volatile int32_t *at, int32_t value);
int32_t df_os_exchange(volatile int32_t *at, int32_t value);
// Stores `value` only when *at holds `expected`; true when it did.
bool df_os_compare_exchange(volatile int32_t *at, int32_t expected, int32_t value);
// A pointer published once by one thread and read by others.
void *df_os_load_pointer(void *const volatile *at);
void df_os_store_pointer(void *volatile *at, void *value);

// Keeps the compiler from moving stores to shared memory across it, for
// a process killed between two of them.
void df_os_store_barrier();

// A monotonic clock in milliseconds, cheap enough for every close that
// finds entries pending (a few ns: no system call), with a granularity of
// DF_CLOCK_GRANULARITY_MS or finer.  Cannot fail.
uint64_t df_os_now_ms();

// ---------------------------------------------------------------------------
// Names.

// The value of the environment variable `name` when this process may
// trust it (a setuid program may not), copied into out; ENOENT when it is
// not set, ENAMETOOLONG when it does not fit.
int df_os_getenv(const char *name, char *out, std::size_t size);

// Writes the platform's name of the table of the current effective user
// into out, with ".<space>" appended when space is not null (it may be).
// space has been validated above the seam.  ENAMETOOLONG when it does not
// fit; EACCES when the user cannot be read.
int df_os_table_name(const char *space, char *out, std::size_t size);

// ---------------------------------------------------------------------------
// The shared table.

// Who the process acts as: on POSIX the effective uid, on Windows a key
// of the user SID of the thread's token (0 when it cannot be read).  A
// table belongs to one user.  Cannot fail.
struct DfUser {
    uint64_t key;
};
DfUser df_os_current_user();

// Whether this process's user can change while it runs.  Where it can (on
// POSIX a process whose real user is root, or a set-user-ID or
// set-group-ID program), a close that finds its last table empty asks
// df_os_current_user at most once per walk interval whether the user is
// another now; elsewhere the empty-table close asks nobody.  Asked once,
// when the process first attaches.
bool df_os_user_may_change();

// What a process holds of one user's table: its mapping, the companion
// with the entries' identities, and the lock that guards both.  The first
// three are filled in by df_os_open_table or df_os_create_table, and are
// the layer's: kept for the life of the process, never released; `user`,
// the user whose table it is, by the algorithm that looked it up.  On
// failure the attachment is left as it was.
struct DfAttachment {
    PendingTable *table;
    DfCompanion *companion;
    void *lock;
    DfUser user;
};

// Gives access to the existing table named `name`, with its companion and
// its lock ready to use.  ENOENT only when there is no table; EACCES when
// an object under that name must not be trusted (another owner, writable
// by others); DF_EFORMAT when its companion has another magic or format
// word (another version of the module made it); EINVAL when it is not an
// object this module makes (its type or size); ENOLCK where the table
// names its lock (POSIX) and that lock is missing or damaged (the table's
// `lock` field overwritten, say).  A table that exists is never reported
// missing, so none is created over it.
int df_os_open_table(const char *name, DfAttachment *shared);

// Creates the table named `name`, zero-filled, with its companion and lock,
// and publishes it under its name only once all of it is usable.  Storage
// is reserved at creation, so that a full file system makes this fail
// (ENOSPC) instead of faulting later.  EEXIST when another object holds the
// name; EACCES and DF_EFORMAT as for an open.  Nothing is left behind on
// failure.
int df_os_create_table(const char *name, DfAttachment *shared);

// Waits until the calling thread owns the table's lock: without limit when
// timeout_ms is negative, not at all when it is 0 (a close), at most about
// timeout_ms otherwise (DF_ADD_WAIT_MS, DF_EXPLICIT_WAIT_MS).  DF_ETIMEDOUT
// when it is not had in time, whatever the platform's own answer for a lock
// that is taken.  When the previous owner died holding it, ownership passes
// to the caller and the result is 0: every owner checks the table.
int df_os_lock(DfAttachment *shared, int timeout_ms);

// Gives up ownership of the table's lock, which the calling thread owns.
int df_os_unlock(DfAttachment *shared);

// ---------------------------------------------------------------------------
// Paths.

// The platform's preferred separator, and whether c separates components.
char df_os_separator();
bool df_os_is_separator(char c);

// Length of the part of path that is not a component (a drive "C:", or a
// UNC prefix "\\server\share\"); 0 where the platform has none.  path
// has `length` characters.
std::size_t df_os_prefix_length(const char *path, std::size_t length);

// True when path is absolute on this platform; false for a null path.
bool df_os_path_is_absolute(const char *path);

// Whether two absolute paths in the form the table records (directory
// canonical, final name as given) name the same directory entry: equal
// bytes on POSIX; on Windows equal without regard to case, the final
// name's trailing dots and spaces dropped (the directory part is already
// in its long canonical form; a file reached by a short 8.3 alias is
// matched by its identity instead).
bool df_os_same_name(const char *a, const char *b);

// True where a rename replaces a file that holds the new name (POSIX);
// false where it fails instead (Windows: EEXIST).
bool df_os_rename_replaces();

// Writes the absolute, canonical form of the existing directory dir into
// out (size bytes).  0, or the error of the resolution (ENOENT, ENOTDIR,
// EACCES, ELOOP; ENAMETOOLONG when it does not fit).
int df_os_real_directory(const char *dir, char *out, std::size_t size);

// ---------------------------------------------------------------------------
// File operations.

// The C library's own unlink, rename, close and fclose, with its results and
// errno, reached under names that a program's --wrap or #define cannot
// redirect.  Unlike the functions above these return the C library's
// result (0 or -1, EOF for fclose) and set errno as it does.  The paths may
// be null: the result is then the platform's own for a null name (EFAULT
// from the C library on POSIX, EINVAL on Windows, whose runtime would
// treat a null name as fatal).  For unlink and rename, *refused_open tells
// whether a failure was a refusal because the file is open (only such a
// refusal is deferred); it is false on success and on every other failure.
// refused_open may be null: nothing is then classified.  For a removal
// refused because open, `identity` (when not null) receives what
// df_os_identify would read for the file, when the classification read it
// anyway; otherwise it is left all zero and the table reads it.
int df_os_unlink(const char *path, bool *refused_open, DfIdentity *identity);
int df_os_rename(const char *old_path, const char *new_path, bool *refused_open);
int df_os_close(int fd);
int df_os_fclose(std::FILE *stream);

// The descriptor beneath a stream, or -1 where there is none.
int df_os_stream_descriptor(std::FILE *stream);

// Writes into fds (at most max) this process's open descriptors that refer
// to the file `identity` names (its device and file number), duplicates
// included, and returns how many.  0 where the platform cannot tell.
int df_os_descriptors_of(const DfIdentity *identity, int *fds, int max);

// What an open asks for, read from its flags (df_os_open_intent) or from
// fopen's mode (above the seam): it writes, may create, truncates, creates
// only (O_EXCL, "x"), and whether open's third argument is passed.
enum DfOpenIntent {
    DF_OPEN_WRITE = 1,
    DF_OPEN_CREATE = 2,
    DF_OPEN_TRUNCATE = 4,
    DF_OPEN_EXCLUSIVE = 8,
    DF_OPEN_NEEDS_MODE = 16
};
unsigned df_os_open_intent(int flags);

// The C library's open, fopen and freopen, reached under names a program's
// --wrap or #define cannot redirect; on Windows the file is opened with
// read, write and delete sharing.  `existing_only` opens only a file that
// exists (the flags that create are dropped).  Results and errno are the
// calls' own.
int df_os_open(const char *path, int flags, int mode, bool existing_only);
std::FILE *df_os_fopen(const char *path, const char *mode);
std::FILE *df_os_freopen(const char *path, const char *mode, std::FILE *stream);

// 0 when a rename of old_path to new_path, refused now because the file is
// open, could succeed once it is closed; otherwise the errno the rename
// would then fail with (ENOENT for a missing directory of the new name,
// ENOTDIR for "x/" naming a file, EXDEV, EISDIR, EEXIST where a rename
// never replaces, ...).  EINVAL, ENAMETOOLONG, EMFILE, ENFILE and ENOMEM
// say the layer could not look.  The paths are the absolute forms the
// table records.
int df_os_rename_could_succeed(const char *old_path, const char *new_path);

// Reads the identity of the file `path` names (not following a final
// symbolic link) and of the directory it is in, and for a rename (target
// not null; it may be) of the directory of `target`.  ENOENT when the file
// does not exist; the error of a directory's lookup when that fails;
// EINVAL for a path without a final name.  The identity is all zero
// before it is filled in, and on failure the entry is recorded as absent
// (`present` 0) and dropped when walked.  DF_OS_UNTELLABLE when the file
// exists but nothing the platform offers tells it from a later file given
// the same number (no birth time, no file handle): then nothing is
// recorded and the refusal stands.
enum { DF_OS_UNTELLABLE = -1 };
int df_os_identify(const char *path, const char *target, DfIdentity *identity);

// What one walk keeps from entry to entry, under the table's lock: the
// platform may keep there a directory it opened and checked for one entry
// and work in it for the walk's next entries recorded in that directory
// under the same path and identity (a walk checks each directory once,
// when it first comes to it; each entry's file is still checked on its
// own).  Opaque above the seam; begun before a walk's first entry, ended
// (everything it holds released) after its last.  The union gives it the
// strictest alignment a platform's state needs.
struct DfWalkCache {
    union {
        unsigned char bytes[2048];
        uint64_t align_integer;
        long double align_float;
        void *align_pointer;
    };
};
void df_os_walk_begin(DfWalkCache *cache);
void df_os_walk_end(DfWalkCache *cache);

// Carries out a recorded entry if its path still names the file that
// `identity` recorded, in the same directory, through handles that no
// swap between the check and the operation can redirect where the platform
// has such handles (OS/2 has none: docs/os2.md says what a swap can do
// there).  `cache` is the
// walk's, begun and not yet ended; target is null or "" for a removal.
// identity is null (it may be) for an entry that another program wrote
// without the companion: the OS/2 layer carries it out by name, as the
// programs of that platform that share the table do; the others drop it
// (DF_OUTCOME_DROP, which the walk reports as an unreadable slot).
// Cannot fail: every failure is one of the outcomes.
enum DfOutcome {
    DF_OUTCOME_DONE,     // carried out
    DF_OUTCOME_KEEP,     // refused because the file is still open (or the
                         // module ran out of descriptors or memory): the entry stays
    DF_OUTCOME_DROP,     // failed for a reason waiting cannot change
    DF_OUTCOME_GONE,     // its file, or a directory of it, is gone: dropped
    DF_OUTCOME_REPLACED  // its name, or a directory's, names another
                         // file now: dropped
};
DfOutcome df_os_carry_out(DfWalkCache *cache, const char *source, const char *target, const DfIdentity *identity);

// Whether df_os_carry_out carries out an entry without an identity (OS/2:
// by name); where it does not, the walk drops such an entry without a
// call, before the order rule, as unreadable.
bool df_os_carries_out_unidentified();

// ---------------------------------------------------------------------------
// The system calls, for tests.

// Each layer reaches the system calls it makes through one table of them:
// a name, the function in use, and the platform's default.  Tests, the
// fuzz target and the benchmark put functions of their own in place of
// some, to produce refusals and failures the system does not give on
// demand.  These three functions are the static library's: neither the
// shared library nor the DLL exports them.
typedef void (*DfSyscallFunction)();

// Puts `call` in place of the call `name`, or its default back when call
// is null.  0, or ENOENT when the layer makes no call of that name.  Not
// while another thread is inside the module.
int df_os_set_syscall(const char *name, DfSyscallFunction call);

// The function in use for `name` (its default, found now, when none was
// put in place); null for a name the layer does not make.
DfSyscallFunction df_os_get_syscall(const char *name);

// The name of the call after `name` in the table, the first for null;
// null after the last.
const char *df_os_next_syscall(const char *name);

#endif  // DEFERRED_PLATFORM_H
