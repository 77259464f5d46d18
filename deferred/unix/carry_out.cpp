// Carrying out a recorded entry on POSIX systems: relative to descriptors
// of its directories that were opened without following a final symbolic
// link and checked against the recorded identities, so that no swap of a
// directory between the check and the operation can redirect it.
//
//   Checked directories   open_checked and the walk's directories
//   Operations            remove_checked, rename_checked
//   The seam              df_os_walk_begin, df_os_walk_end, df_os_carry_out
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "unix.h"
#include "walk_directories.h"

using df_unix::FileStat;
using df_unix::Split;

namespace {

// ---------------------------------------------------------------------------
// Checked directories.

// The outcome of a refusal or failure that is not "open".
DfOutcome failed(int error) {
    if (df_unix::out_of_resources(error)) return DF_OUTCOME_KEEP;
    return error == ENOENT ? DF_OUTCOME_GONE : DF_OUTCOME_DROP;
}

// Whether the file `name` in `dir_fd` has the handle recorded, where one
// was recorded.
bool same_handle(int dir_fd, const char *name, const DfIdentity *identity) {
    if (identity->handle_length == 0) return true;
    // Read out of shared memory: a length no handle has is another file's.
    if (identity->handle_length > DF_IDENTITY_HANDLE_SIZE) return false;
    DfIdentity now{};
    if (df_unix::file_handle(dir_fd, name, df_unix::kStatNoFollow, &now) != 0) return false;
    return now.handle_type == identity->handle_type && now.handle_length == identity->handle_length &&
           std::memcmp(now.handle, identity->handle, identity->handle_length) == 0;
}

// Whether the file `name` in `dir_fd` has the handle recorded for the file
// a rename's new name held, where one was recorded.
bool same_target_handle(int dir_fd, const char *name, const DfIdentity *identity) {
    if (identity->target_handle == 0) return true;
    DfIdentity now{};
    if (df_unix::file_handle(dir_fd, name, df_unix::kStatNoFollow, &now) != 0) return false;
    return df_handle_key(now) == identity->target_handle;
}

// Opens the directory `dir` without following a final link and checks
// that it is the one recorded.  The descriptor, or -1 with the outcome.
int open_checked(const char *dir, uint64_t device, uint64_t file, FileStat *st, DfOutcome *outcome) {
    const int fd = df_unix::open_directory(dir, true);
    if (fd < 0) {
        // Not followed: a directory that is now a link or a file is another.
        *outcome = errno == ELOOP || errno == ENOTDIR ? DF_OUTCOME_REPLACED : failed(errno);
        return -1;
    }
    if (df_unix::stat_at(fd, "", df_unix::kStatSelf, st) != 0) {
        *outcome = failed(errno);
        df_unix::close_quietly(fd);
        return -1;
    }
    if (st->device != device || st->file != file) {
        *outcome = DF_OUTCOME_REPLACED;
        df_unix::close_quietly(fd);
        return -1;
    }
    return fd;
}

// One directory a walk keeps (walk_directories.h), with what its check
// read and the answer of its permission check.
struct CachedDirectory {
    int fd = -1;       // -1: free
    int granted = -1;  // the permission check's answer, -1 not asked yet
    uint64_t device = 0;
    uint64_t file = 0;
    FileStat st{};
    char path[DF_PATH_SIZE] = {};
    bool held() const { return fd >= 0; }
};
using WalkState = WalkDirectories<CachedDirectory>;
static_assert(sizeof(WalkState) <= sizeof(DfWalkCache::bytes), "DfWalkCache too small");
static_assert(alignof(WalkState) <= alignof(DfWalkCache), "DfWalkCache misaligned");

WalkState *state_of(DfWalkCache *cache) { return std::launder(reinterpret_cast<WalkState *>(cache->bytes)); }

void release(CachedDirectory &cached) {
    df_unix::close_quietly(cached.fd);
    cached.fd = -1;
}

// The checked descriptor of directory `dir` for an entry recorded with
// that directory's identity, from the walk's directories or opened and
// checked (and then kept there); `*granted` is its cached permission
// check.  -1 with the outcome when it is gone or another directory now.
// The descriptor stays the walk's.
int cached_directory(DfWalkCache *cache, const char *dir, uint64_t device, uint64_t file, FileStat *st, int **granted,
                     DfOutcome *outcome) {
    WalkState *state = state_of(cache);
    if (!WalkState::fits(dir)) {
        *outcome = DF_OUTCOME_DROP;
        return -1;
    }
    if (CachedDirectory *kept = state->find(dir, device, file)) {
        *st = kept->st;
        *granted = &kept->granted;
        return kept->fd;
    }
    const int fd = open_checked(dir, device, file, st, outcome);
    if (fd < 0) return -1;
    CachedDirectory *slot = state->take(dir, device, file, release);
    slot->fd = fd;
    slot->granted = -1;
    slot->st = *st;
    *granted = &slot->granted;
    return fd;
}

// ---------------------------------------------------------------------------
// Operations.

DfOutcome remove_checked(int dir_fd, const FileStat &dir, const FileStat &file, const char *name, int *granted) {
    if (df_unix::sys_unlinkat(dir_fd, name) == 0) return DF_OUTCOME_DONE;
    const int error = errno;
    if (error == EACCES && !df_unix::is_directory(file) &&
        df_unix::may_change_name(dir_fd, dir, file, ".", granted) == 0) {
        return DF_OUTCOME_KEEP;
    }
    return failed(error);
}

DfOutcome rename_checked(DfWalkCache *cache, int dir_fd, const FileStat &dir, const FileStat &file, const char *name,
                         int *granted, const char *target, const DfIdentity *identity) {
    Split to{};
    if (!df_unix::split(target, &to)) return DF_OUTCOME_DROP;
    DfOutcome outcome = DF_OUTCOME_DROP;
    FileStat to_dir{};
    int *to_granted = nullptr;
    const int to_fd = cached_directory(
        cache, to.dir, identity->target_dir_device, identity->target_dir_file, &to_dir, &to_granted, &outcome);
    if (to_fd < 0) return outcome;
    // A file at the new name that is not the one it held when the entry was
    // recorded was made after the deferral, and stays: the entry's own file
    // is removed instead, as POSIX's rename followed by that file's making
    // would have left it.  A directory there fails the rename, as it would
    // have then.
    FileStat there{};
    int rc = 0;
    const bool taken = df_unix::stat_at(to_fd, to.name, df_unix::kStatNoFollow, &there) == 0;
    if (taken && df_unix::is_directory(there)) {
        rc = df_unix::sys_renameat(dir_fd, name, to_fd, to.name);
    } else if (taken) {
        const bool recorded = there.device == identity->target_device && there.file == identity->target_file &&
                              there.birth == identity->target_birth && identity->target_file != 0 &&
                              same_target_handle(to_fd, to.name, identity);
        if (!recorded) return remove_checked(dir_fd, dir, file, name, granted);
        rc = df_unix::sys_renameat(dir_fd, name, to_fd, to.name);
    } else {
        rc = df_unix::sys_renameat_noreplace(dir_fd, name, to_fd, to.name);
        if (rc != 0 && errno == EEXIST) return remove_checked(dir_fd, dir, file, name, granted);
        if (rc != 0 && errno == EINVAL) rc = df_unix::sys_renameat(dir_fd, name, to_fd, to.name);
    }
    if (rc == 0) return DF_OUTCOME_DONE;
    const int error = errno;
    const bool open = (error == EBUSY || error == ETXTBSY) &&
                      df_unix::rename_possible(dir_fd, dir, file, to_fd, to.name, granted, to_granted) == 0;
    return open ? DF_OUTCOME_KEEP : failed(error);
}

}  // namespace

// ---------------------------------------------------------------------------
// The seam.

void df_os_walk_begin(DfWalkCache *cache) { ::new (static_cast<void *>(cache->bytes)) WalkState{}; }

void df_os_walk_end(DfWalkCache *cache) { state_of(cache)->release_all(release); }

// An entry without an identity is never carried out blind here.
DfOutcome df_os_carry_out(DfWalkCache *cache, const char *source, const char *target, const DfIdentity *identity) {
    if (identity == nullptr) return DF_OUTCOME_DROP;
    Split from{};
    if (!df_unix::split(source, &from)) return DF_OUTCOME_DROP;
    DfOutcome outcome = DF_OUTCOME_DROP;
    FileStat dir{};
    int *granted = nullptr;
    const int dir_fd =
        cached_directory(cache, from.dir, identity->dir_device, identity->dir_file, &dir, &granted, &outcome);
    if (dir_fd < 0) return outcome;
    FileStat file{};
    if (df_unix::stat_at(dir_fd, from.name, df_unix::kStatNoFollow, &file) != 0) return failed(errno);
    if (file.device != identity->device || file.file != identity->file || file.birth != identity->birth ||
        !same_handle(dir_fd, from.name, identity)) {
        return DF_OUTCOME_REPLACED;  // another file under that name now
    }
    if (target == nullptr || target[0] == '\0') return remove_checked(dir_fd, dir, file, from.name, granted);
    return rename_checked(cache, dir_fd, dir, file, from.name, granted, target, identity);
}

bool df_os_carries_out_unidentified() { return false; }
