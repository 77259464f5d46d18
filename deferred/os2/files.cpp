// File operations on OS/2: the runtime's own unlink, rename, close,
// fclose, open, fopen and freopen (DosDelete, DosMove, DosClose, DosOpen
// beneath), which refusal counts as "open", the identity of a file, the
// descriptors that may refer to it, and carrying an entry out.
//
// Only the sharing violation (ERROR_SHARING_VIOLATION, 32) means "open":
// the runtime reports it and an access denial or a read-only file (5)
// alike as EACCES, so the decision is made on the platform's own error,
// _doserrno.
//
// OS/2 has no file numbers and no calls relative to a directory handle.
// A file's identity is its drive, its folded path and its creation date
// and time (2-second resolution; none on FAT), and that of its directory.
// It tells apart a file replaced under its name by one created at another
// time, and a directory replaced by one created at another time; it cannot
// tell apart two files (or directories) created under the same name within
// the same two seconds, nor anything on FAT, where every creation time is
// empty.  Between the check of an entry and its DosDelete or DosMove
// another process can swap the directory (rename it away and put another
// of the same name in its place); the call then acts on the file of that
// name in the new directory.  The platform tells every file apart this
// way or not at all, so df_os_identify never answers DF_OS_UNTELLABLE: an
// entry is recorded within these stated limits.
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2.h"

namespace {

// The handles df_os_descriptors_of looks at: the runtime's default limit
// of open files and more, each one DosQueryFileInfo (made only after a
// deferral, which is rare).
const int kScannedHandles = 256;

// The split of an absolute path into its directory (with a trailing
// separator only for a root) and its final name.
bool directory_of(const char *path, char *dir, std::size_t size) {
    const std::size_t length = std::strlen(path);
    const std::size_t prefix = df_os_prefix_length(path, length);
    std::size_t end = length;
    while (end > prefix && !df_os_is_separator(path[end - 1])) --end;
    if (end == prefix || end == length) return false;
    std::size_t cut = end - 1;
    if (cut == prefix) cut = end;  // the root keeps its separator
    if (cut >= size) return false;
    std::memcpy(dir, path, cut);
    dir[cut] = '\0';
    return true;
}

bool has_trailing_separator(const char *path) {
    const std::size_t length = std::strlen(path);
    return length > 0 && df_os_is_separator(path[length - 1]);
}

int drive_of(const char *path) {
    const int c = path[0] >= 'a' && path[0] <= 'z' ? path[0] - 32 : path[0];
    return path[1] == ':' && c >= 'A' && c <= 'Z' ? c - 'A' + 1 : 0;
}

// Identity of the directory `dir`: drive and creation in device, folded
// path in file.
int identify_directory(const char *dir, uint64_t *device, uint64_t *file) {
    FILESTATUS3 info;
    const int rc = df_os2_query(dir, &info);
    if (rc != 0) return rc;
    if ((info.attrFile & FILE_DIRECTORY) == 0) return ENOTDIR;
    *device = static_cast<uint64_t>(drive_of(dir)) | (static_cast<uint64_t>(df_os2_created(info)) << 32);
    *file = df_os2_name_hash(dir, std::strlen(dir));
    return 0;
}

// The directory of `path` still the one recorded: DONE when it is, GONE
// when there is none, REPLACED when another stands under its name.
DfOutcome check_directory(const char *path, uint64_t device, uint64_t file) {
    char dir[CCHMAXPATH];
    if (!directory_of(path, dir, sizeof dir)) return DF_OUTCOME_DROP;
    uint64_t now_device = 0;
    uint64_t now_file = 0;
    const int rc = identify_directory(dir, &now_device, &now_file);
    if (rc == ENOMEM || rc == EMFILE) return DF_OUTCOME_KEEP;
    if (rc == ENOENT) return DF_OUTCOME_GONE;
    if (rc == ENOTDIR) return DF_OUTCOME_REPLACED;
    if (rc != 0) return DF_OUTCOME_DROP;
    return now_device == device && now_file == file ? DF_OUTCOME_DONE : DF_OUTCOME_REPLACED;
}

// The outcome of the runtime's unlink or rename of an entry.
DfOutcome outcome_of(int rc, unsigned long os_error, bool by_name) {
    if (rc == 0) return DF_OUTCOME_DONE;
    if (os_error == ERROR_SHARING_VIOLATION) return DF_OUTCOME_KEEP;
    if (os_error == ERROR_NOT_ENOUGH_MEMORY || os_error == ERROR_TOO_MANY_OPEN_FILES) return DF_OUTCOME_KEEP;
    if (os_error == ERROR_FILE_NOT_FOUND || os_error == ERROR_PATH_NOT_FOUND) return DF_OUTCOME_GONE;
    // An entry another program recorded stays on any other failure, as
    // that program's own walk keeps it.
    return by_name ? DF_OUTCOME_KEEP : DF_OUTCOME_DROP;
}

int run_unlink(const char *path, unsigned long *os_error) {
    _doserrno = 0;
    const int rc = DF_OS2_CALL(DfUnlinkCall, DF_OS2_UNLINK)(path);
    *os_error = _doserrno;
    return rc;
}

int run_rename(const char *old_path, const char *new_path, unsigned long *os_error) {
    _doserrno = 0;
    const int rc = DF_OS2_CALL(DfRenameCall, DF_OS2_RENAME)(old_path, new_path);
    *os_error = _doserrno;
    return rc;
}

}  // namespace

// Removal refused as open: the platform's sharing violation, nothing else.
// The identity is left for the table to read.
int df_os_unlink(const char *path, bool *refused_open, DfIdentity *identity) {
    if (refused_open != NULL) *refused_open = false;
    if (identity != NULL) std::memset(identity, 0, sizeof *identity);
    if (path == NULL) {
        errno = EINVAL;
        return -1;
    }
    unsigned long os_error = 0;
    const int rc = run_unlink(path, &os_error);
    if (rc != 0 && refused_open != NULL) *refused_open = os_error == ERROR_SHARING_VIOLATION;
    return rc;
}

// The runtime's rename never replaces an existing name (EACCES); that is
// kept.
int df_os_rename(const char *old_path, const char *new_path, bool *refused_open) {
    if (refused_open != NULL) *refused_open = false;
    if (old_path == NULL || new_path == NULL) {
        errno = EINVAL;
        return -1;
    }
    unsigned long os_error = 0;
    const int rc = run_rename(old_path, new_path, &os_error);
    if (rc != 0 && refused_open != NULL) *refused_open = os_error == ERROR_SHARING_VIOLATION;
    return rc;
}

int df_os_close(int fd) { return DF_OS2_CALL(DfCloseCall, DF_OS2_CLOSE)(fd); }

int df_os_fclose(std::FILE *stream) { return DF_OS2_CALL(DfFcloseCall, DF_OS2_FCLOSE)(stream); }

// What the rename would answer once the file is closed: a trailing
// separator on a file's name ENOTDIR, a missing directory of the new name
// ENOENT, another drive EXDEV, an existing new name EACCES (the runtime's
// answer to DosMove's refusal to replace), unless it is the same name in
// another spelling.
int df_os_rename_could_succeed(const char *old_path, const char *new_path) {
    if (old_path == NULL || new_path == NULL) return EINVAL;
    FILESTATUS3 info;
    int rc = df_os2_query(old_path, &info);
    if (rc != 0) return rc;
    const bool directory = (info.attrFile & FILE_DIRECTORY) != 0;
    if (!directory && (has_trailing_separator(old_path) || has_trailing_separator(new_path))) return ENOTDIR;
    char dir[CCHMAXPATH];
    if (!directory_of(new_path, dir, sizeof dir)) return EINVAL;
    rc = df_os2_query(dir, &info);
    if (rc != 0) return rc == ENOMEM || rc == EMFILE ? rc : ENOENT;
    if ((info.attrFile & FILE_DIRECTORY) == 0) return ENOENT;
    if (drive_of(old_path) != drive_of(new_path)) return EXDEV;
    const bool same_name =
        df_os2_name_hash(old_path, std::strlen(old_path)) == df_os2_name_hash(new_path, std::strlen(new_path));
    if (!same_name && df_os2_query(new_path, &info) == 0) return EACCES;
    return 0;
}

int df_os_identify(const char *path, const char *target, DfIdentity *identity) {
    if (path == NULL || identity == NULL) return EINVAL;
    std::memset(identity, 0, sizeof *identity);
    char dir[CCHMAXPATH];
    if (!directory_of(path, dir, sizeof dir)) return EINVAL;
    int rc = identify_directory(dir, &identity->dir_device, &identity->dir_file);
    if (rc != 0) return rc;
    if (target != NULL) {
        if (!directory_of(target, dir, sizeof dir)) return EINVAL;
        rc = identify_directory(dir, &identity->target_dir_device, &identity->target_dir_file);
        if (rc != 0) return rc;
    }
    FILESTATUS3 info;
    rc = df_os2_query(path, &info);
    if (rc != 0) return rc;
    if ((info.attrFile & FILE_DIRECTORY) != 0) return EISDIR;
    identity->device = static_cast<uint64_t>(drive_of(path));
    identity->file = df_os2_name_hash(path, std::strlen(path));
    identity->birth = df_os2_created(info);
    return 0;
}

// Nothing is kept from entry to entry: there are no directory handles.
void df_os_walk_begin(DfWalkCache *cache) { (void)cache; }
void df_os_walk_end(DfWalkCache *cache) { (void)cache; }

// With an identity: the directories and the file checked against it, then
// the runtime's call by name.  A rename's new name that holds a file now
// held none when the entry was recorded (a deferred rename onto an
// existing name fails at once: DosMove never replaces), so that file was
// made after the deferral and stays, and the entry's own file is removed
// instead, as POSIX's rename followed by that file's making would have
// left it; a directory there fails the rename, as it would have then.
// Without an identity (an entry another program recorded, which has no
// companion identity), the call by name alone, as that program's walk
// makes it.
DfOutcome df_os_carry_out(DfWalkCache *cache, const char *source, const char *target, const DfIdentity *identity) {
    (void)cache;
    if (source == NULL) return DF_OUTCOME_DROP;
    const bool rename = target != NULL && target[0] != '\0';
    bool taken_since = false;
    if (identity != NULL) {
        DfOutcome checked = check_directory(source, identity->dir_device, identity->dir_file);
        if (checked == DF_OUTCOME_DONE && rename) {
            checked = check_directory(target, identity->target_dir_device, identity->target_dir_file);
        }
        if (checked != DF_OUTCOME_DONE) return checked;
        FILESTATUS3 info;
        const int rc = df_os2_query(source, &info);
        if (rc == ENOMEM || rc == EMFILE) return DF_OUTCOME_KEEP;
        if (rc == ENOENT) return DF_OUTCOME_GONE;
        if (rc != 0) return DF_OUTCOME_DROP;
        if ((info.attrFile & FILE_DIRECTORY) != 0 || identity->device != static_cast<uint64_t>(drive_of(source)) ||
            identity->file != df_os2_name_hash(source, std::strlen(source)) ||
            identity->birth != df_os2_created(info)) {
            return DF_OUTCOME_REPLACED;
        }
        // The same name in another spelling is the file itself.
        if (rename && !df_os_same_name(source, target) && df_os2_query(target, &info) == 0) {
            taken_since = (info.attrFile & FILE_DIRECTORY) == 0;
        }
    }
    unsigned long os_error = 0;
    const int rc = rename && !taken_since ? run_rename(source, target, &os_error) : run_unlink(source, &os_error);
    return outcome_of(rc, os_error, identity == NULL);
}

// Entries another program wrote without the companion, by name.
bool df_os_carries_out_unidentified() { return true; }

// ---------------------------------------------------------------------------
// Opening, and the descriptors that refer to a file.

int df_os_stream_descriptor(std::FILE *stream) { return stream != NULL ? fileno(stream) : -1; }

// OS/2 gives no way to learn which file a handle refers to, or its drive:
// the best it offers is the handle's creation date and time
// (DosQueryFileInfo), compared with the recorded file's.  A handle of
// another file created in the same two seconds is reported too, which
// costs that descriptor's close one walk and nothing else; where the file
// system keeps no creation time (FAT) nothing is reported, and an entry is
// then carried out by the closes owed to its deferral and the close rule's
// interval.  The runtime's descriptors are the platform's handles.
int df_os_descriptors_of(const DfIdentity *identity, int *fds, int max) {
    if (identity == NULL || fds == NULL || identity->birth == 0 || max <= 0) return 0;
    int found = 0;
    for (int fd = 0; fd < kScannedHandles && found < max; ++fd) {
        FILESTATUS3 info;
        const APIRET os = DF_OS2_CALL(DfQueryFileInfoCall, DF_OS2_QUERY_FILE_INFO)(
            static_cast<HFILE>(fd), FIL_STANDARD, &info, sizeof info);
        if (os != NO_ERROR || (info.attrFile & FILE_DIRECTORY) != 0) continue;
        if (df_os2_created(info) == identity->birth) fds[found++] = fd;
    }
    return found;
}

unsigned df_os_open_intent(int flags) {
    unsigned intent = 0;
    if ((flags & (O_WRONLY | O_RDWR)) != 0) intent |= DF_OPEN_WRITE;
    if ((flags & O_CREAT) != 0) intent |= DF_OPEN_CREATE | DF_OPEN_NEEDS_MODE;
    if ((flags & O_TRUNC) != 0) intent |= DF_OPEN_TRUNCATE;
    if ((flags & O_EXCL) != 0) intent |= DF_OPEN_EXCLUSIVE;
    return intent;
}

// The runtime's own calls.  The platform refuses to delete or move any
// file a process holds, whatever the share mode it was opened with, so
// there is no opening that would let a program's own files be removed
// while it holds them (as on Windows): their removal and rename are
// deferred as any other's.
int df_os_open(const char *path, int flags, int mode, bool existing_only) {
    if (existing_only) flags &= ~(O_CREAT | O_EXCL);
    return DF_OS2_CALL(DfOpenCall, DF_OS2_OPEN)(path, flags, mode);
}

std::FILE *df_os_fopen(const char *path, const char *mode) {
    return DF_OS2_CALL(DfFopenCall, DF_OS2_FOPEN)(path, mode);
}

std::FILE *df_os_freopen(const char *path, const char *mode, std::FILE *stream) {
    return DF_OS2_CALL(DfFreopenCall, DF_OS2_FREOPEN)(path, mode, stream);
}
