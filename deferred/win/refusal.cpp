// What counts as "refused because the file is open" on Windows, and
// whether a refused rename could succeed once the file is closed.
//
// "Refused because the file is open" is the platform's sharing violation
// (OS error 32), and for a removal also the access denial (OS error 5)
// that a mapped image (a running program) gets: told apart from a
// read-only file, a directory and a real access denial by the file's
// attributes and by opening it for deletion.
//
//   Classification   may_delete, classify_denied_removal, unlink_result, rename_result
//   The seam         df_os_unlink, df_os_rename, df_os_rename_could_succeed
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "win.h"

using df_win::FileId;
using df_win::has_trailing_separator;
using df_win::identify_directory;
using df_win::identify_in;
using df_win::may_delete;
using df_win::open_no_follow;
using df_win::read_id;
using df_win::rename_result;
using df_win::same_file;
using df_win::Split;
using df_win::split;

// The access check comes before the sharing check, so a denial shows even
// while a holder refuses sharing (which is the answer expected here, and
// allowed).
bool df_win::may_delete(const char *path) {
    HANDLE handle = open_no_follow(path, DELETE | FILE_READ_ATTRIBUTES);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    return GetLastError() != ERROR_ACCESS_DENIED;
}

namespace {

// A removal refused with OS error 5 may be a running program (its image is
// mapped), a read-only file, a directory, a file already being removed or
// a real denial.  Only the first is "in use": the file is neither
// read-only nor a directory, can be opened for deletion, and still cannot
// be marked for it.  When marking it succeeds, whatever stood in the way
// has gone and the removal is done now.
enum class Denied { kOther, kInUse, kRemoved };

Denied classify_denied_removal(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        return Denied::kOther;
    }
    HANDLE handle = open_no_follow(path, DELETE | FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION ? Denied::kInUse : Denied::kOther;
    }
    Denied result = Denied::kOther;
    FileId id{};
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!read_id(handle, &id) || (id.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        result = Denied::kOther;
    } else if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        result = Denied::kRemoved;
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
        result = Denied::kInUse;
    }
    CloseHandle(handle);
    return result;
}

// The classification of the runtime's unlink result: rc and errno as the
// runtime gave them, with the OS error it reported.
int unlink_result(const char *path, int rc, int error, unsigned long os_error, bool *refused_open) {
    *refused_open = false;
    if (rc == 0 || error != EACCES) {
        errno = error;
        return rc;
    }
    if (os_error == ERROR_SHARING_VIOLATION) {
        // A read-only file stays so once closed, and one this user may not
        // delete too: its removal would never succeed.
        const DWORD attributes = GetFileAttributesA(path);
        *refused_open = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0 && may_delete(path);
    } else if (os_error == ERROR_ACCESS_DENIED) {
        const Denied denied = classify_denied_removal(path);
        if (denied == Denied::kRemoved) return 0;
        *refused_open = denied == Denied::kInUse;
    }
    errno = error;
    return rc;
}

bool is_directory(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Only a sharing
// violation is "in use" (a running program can be renamed), and only for a
// source that may be in use: not a directory, and one this user may open
// for deletion (which a rename needs).  The EBUSY that says so to the
// caller; a real access denial stays EACCES.
int df_win::rename_result(int rc, int error, unsigned long os_error, bool may_be_in_use, bool *refused_open) {
    *refused_open = false;
    errno = error;
    if (rc != 0 && error == EACCES && os_error == ERROR_SHARING_VIOLATION && may_be_in_use) {
        *refused_open = true;
        errno = EBUSY;
    }
    return rc;
}

// The runtime treats a null name as a fatal invalid parameter.  The
// identity is left for the table to read: the classification never looks
// at the directory, and for a held file its open for deletion fails on the
// holder's sharing before anything of the file is read.
int df_os_unlink(const char *path, bool *refused_open, DfIdentity *identity) {
    if (refused_open != nullptr) *refused_open = false;
    if (identity != nullptr) *identity = DfIdentity{};
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int saved = errno;
    if (df_win::remove_freeing_name(path) == 0) {
        errno = saved;
        return 0;
    }
    _doserrno = 0;
    const int rc = df_win::runtime_unlink(path);
    if (refused_open == nullptr) return rc;
    const int result = unlink_result(path, rc, errno, _doserrno, refused_open);
    if (result == 0) errno = saved;
    return result;
}

// The runtime's rename never replaces an existing target (EEXIST); that is
// kept.
int df_os_rename(const char *old_path, const char *new_path, bool *refused_open) {
    if (refused_open != nullptr) *refused_open = false;
    if (old_path == nullptr || new_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    SetLastError(0);
    _doserrno = 0;
    const int rc = df_win::runtime_rename(old_path, new_path);
    if (rc == 0 || refused_open == nullptr) return rc;
    const int error = errno;
    const unsigned long os_error = _doserrno != 0 ? _doserrno : GetLastError();
    const bool may_be_in_use = os_error == ERROR_SHARING_VIOLATION && !is_directory(old_path) && may_delete(old_path);
    return rename_result(rc, error, os_error, may_be_in_use, refused_open);
}

// What the rename would answer once the file is closed: a missing (or
// non-directory) directory of the new name ENOENT, an existing new name
// EEXIST (the runtime's rename never replaces; another spelling of the
// same file is allowed).  A trailing separator on a file's old or new name
// is ENOTDIR, as the module answers for a directory part that is a file
// (the runtime says EINVAL, which the wrappers read as "could not look").  A deferred rename is carried out
// through the file's handle, which cannot move it to another volume: EXDEV
// there, though the runtime's own rename would copy.
int df_os_rename_could_succeed(const char *old_path, const char *new_path) {
    if (old_path == nullptr || new_path == nullptr) return EINVAL;
    Split old_parts;
    Split new_parts;
    if (!split(old_path, &old_parts) || !split(new_path, &new_parts)) return EINVAL;
    FileId old_dir{};
    FileId old_id{};
    int rc = identify_directory(old_parts.dir, &old_dir);
    if (rc == 0) rc = identify_in(old_path, old_dir.volume, &old_id);
    if (rc != 0) return rc;
    const bool directory = (old_id.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory && (has_trailing_separator(old_path) || has_trailing_separator(new_path))) return ENOTDIR;

    FileId new_dir{};
    rc = identify_directory(new_parts.dir, &new_dir);
    if (rc != 0) return rc == ENOTDIR ? ENOENT : rc;
    FileId taken{};
    if (identify_in(new_path, new_dir.volume, &taken) == 0 && !same_file(taken, old_id.volume, old_id.file)) {
        return EEXIST;
    }
    return new_dir.volume == old_id.volume ? 0 : EXDEV;
}
