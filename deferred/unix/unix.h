// The POSIX layer's own declarations, shared by its files and by the
// system-specific file (linux.cpp) that supplies its hooks.
//
//   The lock object    its layout, in layout.h
//   What a file is     FileStat, read by the system's own call
//   Hooks              what each POSIX system spells its own way
//   Shared helpers     used by more than one file of the layer
#ifndef DEFERRED_UNIX_UNIX_H
#define DEFERRED_UNIX_UNIX_H

#include <limits.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "layout.h"
#include "platform.h"

namespace df_unix {

// The longest object name the layer makes, without its suffixes.
constexpr std::size_t kNameSize = 200;

// ---------------------------------------------------------------------------
// What a file is, as the rules below read it.

struct FileStat {
    uint64_t device;
    uint64_t file;   // the inode number
    uint64_t birth;  // birth time in ns where the file system keeps it, else 0
    uint64_t mount;  // the mount's id, where has_mount
    bool has_mount;
    bool mount_root;  // the root of a mount
    mode_t mode;
    uid_t uid;
};

// How stat_at finds its file: `name` in `dir` following a final symbolic
// link, not following it, or the descriptor `dir` itself (name "").
enum StatMode { kStatFollow, kStatNoFollow, kStatSelf };

// ---------------------------------------------------------------------------
// Hooks: what each POSIX system provides (linux.cpp on Linux).

// Reads what FileStat holds of a file.  0, or -1 with errno.
int stat_at(int dir, const char *name, StatMode mode, FileStat *out);

// Reads the file handle of a file into identity's handle fields (same
// modes as stat_at).  0, or -1 with errno (EOPNOTSUPP where the file
// system gives none, EOVERFLOW where it does not fit).
int file_handle(int dir, const char *name, StatMode mode, DfIdentity *identity);

// A descriptor that names a directory without reading it (search
// permission is enough), not following a final symbolic link when
// `nofollow`.  -1 with errno on failure.
int open_directory(const char *dir, bool nofollow);

// The C library's calls, reached where a program's --wrap or #define
// cannot redirect them.  Results and errno as the calls give them.
int sys_unlink(const char *path);
int sys_rename(const char *old_path, const char *new_path);
int sys_close(int fd);
int sys_shm_open(const char *name, int flags, mode_t mode);
int sys_fclose(std::FILE *stream);
int sys_open(const char *path, int flags, mode_t mode);
std::FILE *sys_fopen(const char *path, const char *mode);
std::FILE *sys_freopen(const char *path, const char *mode, std::FILE *stream);
int sys_unlinkat(int dir, const char *name);
int sys_renameat(int from_dir, const char *from, int to_dir, const char *to);
// renameat that never replaces: -1 with EEXIST when `to` is taken, EINVAL
// where the system or the file system cannot rename that way.
int sys_renameat_noreplace(int from_dir, const char *from, int to_dir, const char *to);
// faccessat with the effective ids.
int sys_faccessat(int dir, const char *name, int mode);

// This process's open descriptors that refer to the file `device` and
// `file` (at most max, into fds); how many.  0 where it cannot tell.
int descriptors_of(uint64_t device, uint64_t file, int *fds, int max);

// Publishes the shared object built under `temporary` as `name`,
// atomically and without replacing anything, and removes the temporary
// name.  0, EEXIST when the name is taken, or another errno.
int publish(const char *temporary, const char *name);

// A number for a new lock object's name, never 0.
uint32_t random_id();

// The environment variable's value when the process may trust it (a
// setuid program may not); null otherwise.
const char *trusted_getenv(const char *name);

// ---------------------------------------------------------------------------
// Shared helpers.

// Closes a descriptor the module opened, keeping errno.
void close_quietly(int fd);

// Errors that say the module ran short of something, not that the entry
// can never be carried out: the entry is kept for a later walk.
bool out_of_resources(int error);

bool is_directory(const FileStat &st);

// A path split into the directory that holds its final name and that name
// (trailing slashes kept with it, as the operation would see them).
struct Split {
    char dir[PATH_MAX];
    const char *name;  // within the path split
};
bool split(const char *path, Split *out);

// Whether the effective ids may remove or rename away a name in the
// directory `dir_fd` (described by `dir`, named `dir_name` from dir_fd)
// that names the file `file`: write and search permission on the
// directory, and in a sticky directory ownership of the file or of the
// directory (or root).  `granted`, when given, keeps the answer of the
// permission check for the directory: -1 not asked yet, else that answer.
int may_change_name(int dir_fd, const FileStat &dir, const FileStat &file, const char *dir_name = ".",
                    int *granted = nullptr);

// 0 when the open file `file` (named in `dir_fd`) could be renamed to
// `to_name` in `to_fd` once closed; otherwise the errno the rename would
// then get.  `granted` and `to_granted`, when given, keep the two
// directories' permission checks (see may_change_name).
int rename_possible(int dir_fd, const FileStat &dir, const FileStat &file, int to_fd, const char *to_name,
                    int *granted = nullptr, int *to_granted = nullptr);

// Initialises the table's mutex: shared between processes, robust,
// error-checking.
int init_mutex(pthread_mutex_t *mutex);

}  // namespace df_unix

#endif  // DEFERRED_UNIX_UNIX_H
