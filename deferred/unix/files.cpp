// File operations on POSIX systems: the C library's own calls, which of
// their refusals count as "because the file is open", whether a refused
// rename could succeed later, and a file's identity.
//
//   Permission rules   who may remove or rename a name
//   Operations         df_os_unlink, df_os_rename, df_os_close, df_os_fclose
//   Later success      df_os_rename_could_succeed
//   Identities         df_os_identify
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unix.h"

using df_unix::FileStat;
using df_unix::Split;

// ---------------------------------------------------------------------------
// Permission rules.

bool df_unix::out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
}

bool df_unix::is_directory(const FileStat &st) { return S_ISDIR(st.mode); }

void df_unix::close_quietly(int fd) {
    const int saved = errno;
    if (fd >= 0) df_os_close(fd);
    errno = saved;
}

namespace {

// Write and search permission for the effective ids on `dir_name` in
// `dir_fd`; `granted` as for may_change_name.
int directory_access(int dir_fd, const char *dir_name, int *granted) {
    if (granted != nullptr && *granted >= 0) return *granted;
    const int rc = df_unix::sys_faccessat(dir_fd, dir_name, W_OK | X_OK) != 0 ? (errno == ENOENT ? ENOENT : EACCES) : 0;
    if (granted != nullptr) *granted = rc;
    return rc;
}

}  // namespace

int df_unix::may_change_name(int dir_fd, const FileStat &dir, const FileStat &file, const char *dir_name,
                             int *granted) {
    const int access = directory_access(dir_fd, dir_name, granted);
    if (access != 0) return access;
    const uid_t uid = geteuid();
    if ((dir.mode & S_ISVTX) != 0 && uid != 0 && uid != file.uid && uid != dir.uid) return EPERM;
    return 0;
}

int df_unix::rename_possible(int dir_fd, const FileStat &dir, const FileStat &file, int to_fd, const char *to_name,
                             int *granted, int *to_granted) {
    if (is_directory(file) || file.mount_root) return EBUSY;
    const std::size_t length = std::strlen(to_name);
    if (length > 0 && to_name[length - 1] == '/') return ENOTDIR;
    FileStat to_dir{};
    if (stat_at(to_fd, "", kStatSelf, &to_dir) != 0) return errno;
    const bool same_mount = dir.has_mount && to_dir.has_mount ? dir.mount == to_dir.mount : dir.device == to_dir.device;
    if (!same_mount || file.device != to_dir.device) return EXDEV;
    int rc = may_change_name(dir_fd, dir, file, ".", granted);
    if (rc != 0) return rc;
    FileStat existing{};
    const bool exists = stat_at(to_fd, to_name, kStatNoFollow, &existing) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists && is_directory(existing)) return EISDIR;
    if (exists && existing.mount_root) return EBUSY;
    if (exists) return may_change_name(to_fd, to_dir, existing, ".", to_granted);
    return directory_access(to_fd, ".", to_granted) != 0 ? EACCES : 0;
}

// ---------------------------------------------------------------------------
// Operations.

// A removal refused with EACCES counts as "open" only when the file system
// would let these ids remove that name: the name is a non-directory, the
// directory grants write and search, the sticky rule allows it.
int df_os_unlink(const char *path, bool *refused_open, DfIdentity *identity) {
    if (refused_open != nullptr) *refused_open = false;
    if (identity != nullptr) *identity = DfIdentity{};
    const int rc = df_unix::sys_unlink(path);
    if (rc == 0 || errno != EACCES || refused_open == nullptr || path == nullptr) return rc;
    const int refused = errno;
    // By name, without a descriptor: this runs on every deferral.
    Split parts{};
    FileStat dir{};
    FileStat file{};
    if (df_unix::split(path, &parts) && df_unix::stat_at(AT_FDCWD, parts.dir, df_unix::kStatFollow, &dir) == 0 &&
        df_unix::stat_at(AT_FDCWD, path, df_unix::kStatNoFollow, &file) == 0 && !df_unix::is_directory(file)) {
        *refused_open = df_unix::may_change_name(AT_FDCWD, dir, file, parts.dir) == 0;
        // The same lookups df_os_identify makes, of the same directory
        // and name: the deferral need not make them again.
        if (*refused_open && identity != nullptr) {
            identity->dir_device = dir.device;
            identity->dir_file = dir.file;
            identity->device = file.device;
            identity->file = file.file;
            identity->birth = file.birth;
            // Without a handle or a birth time the table asks again, and
            // then records nothing.
            if (df_unix::file_handle(AT_FDCWD, path, df_unix::kStatNoFollow, identity) != 0 && file.birth == 0) {
                *identity = DfIdentity{};
            }
        }
    }
    errno = refused;
    return rc;
}

// A rename refused with EBUSY or ETXTBSY counts as "open" only for a source
// that is not a directory nor a mount point, onto a name that is not a
// mount point.  Whether it could succeed later is asked separately.
int df_os_rename(const char *old_path, const char *new_path, bool *refused_open) {
    if (refused_open != nullptr) *refused_open = false;
    const int rc = df_unix::sys_rename(old_path, new_path);
    if (rc == 0 || (errno != EBUSY && errno != ETXTBSY) || refused_open == nullptr || old_path == nullptr ||
        new_path == nullptr) {
        return rc;
    }
    const int refused = errno;
    FileStat source{};
    FileStat target{};
    if (df_unix::stat_at(AT_FDCWD, old_path, df_unix::kStatNoFollow, &source) == 0 && !df_unix::is_directory(source) &&
        !source.mount_root) {
        const bool target_exists = df_unix::stat_at(AT_FDCWD, new_path, df_unix::kStatNoFollow, &target) == 0;
        *refused_open = !target_exists || !target.mount_root;
    }
    errno = refused;
    return rc;
}

int df_os_close(int fd) { return df_unix::sys_close(fd); }

int df_os_fclose(std::FILE *stream) { return df_unix::sys_fclose(stream); }

int df_os_stream_descriptor(std::FILE *stream) { return stream != nullptr ? fileno(stream) : -1; }

int df_os_descriptors_of(const DfIdentity *identity, int *fds, int max) {
    if (identity == nullptr || identity->file == 0 || max <= 0) return 0;
    return df_unix::descriptors_of(identity->device, identity->file, fds, max);
}

unsigned df_os_open_intent(int flags) {
    unsigned intent = 0;
    if ((flags & O_ACCMODE) != O_RDONLY) intent |= DF_OPEN_WRITE;
    if ((flags & O_CREAT) != 0) intent |= DF_OPEN_CREATE | DF_OPEN_NEEDS_MODE;
    if ((flags & O_TRUNC) != 0) intent |= DF_OPEN_TRUNCATE;
    if ((flags & O_EXCL) != 0) intent |= DF_OPEN_EXCLUSIVE;
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) intent |= DF_OPEN_NEEDS_MODE;
#endif
    return intent;
}

int df_os_open(const char *path, int flags, int mode, bool existing_only) {
    if (existing_only) flags &= ~(O_CREAT | O_EXCL);
    return df_unix::sys_open(path, flags, static_cast<mode_t>(mode));
}

std::FILE *df_os_fopen(const char *path, const char *mode) { return df_unix::sys_fopen(path, mode); }

std::FILE *df_os_freopen(const char *path, const char *mode, std::FILE *stream) {
    return df_unix::sys_freopen(path, mode, stream);
}

// ---------------------------------------------------------------------------
// Later success.

int df_os_rename_could_succeed(const char *old_path, const char *new_path) {
    Split from{};
    Split to{};
    if (!df_unix::split(old_path, &from) || !df_unix::split(new_path, &to)) return EINVAL;
    int rc = 0;
    const int dir_fd = df_unix::open_directory(from.dir, false);
    const int to_fd = dir_fd < 0 ? -1 : df_unix::open_directory(to.dir, false);
    FileStat dir{};
    FileStat file{};
    if (dir_fd < 0 || to_fd < 0 || df_unix::stat_at(dir_fd, "", df_unix::kStatSelf, &dir) != 0 ||
        df_unix::stat_at(dir_fd, from.name, df_unix::kStatNoFollow, &file) != 0) {
        rc = errno;
    } else {
        rc = df_unix::rename_possible(dir_fd, dir, file, to_fd, to.name);
    }
    df_unix::close_quietly(to_fd);
    df_unix::close_quietly(dir_fd);
    return rc;
}

// ---------------------------------------------------------------------------
// Identities.

int df_os_identify(const char *path, const char *target, DfIdentity *identity) {
    Split parts{};
    *identity = DfIdentity{};
    if (path == nullptr || !df_unix::split(path, &parts)) return EINVAL;
    FileStat st{};
    if (df_unix::stat_at(AT_FDCWD, parts.dir, df_unix::kStatFollow, &st) != 0) return errno;
    identity->dir_device = st.device;
    identity->dir_file = st.file;
    if (target != nullptr) {
        if (!df_unix::split(target, &parts)) return EINVAL;
        if (df_unix::stat_at(AT_FDCWD, parts.dir, df_unix::kStatFollow, &st) != 0) return errno;
        identity->target_dir_device = st.device;
        identity->target_dir_file = st.file;
    }
    if (df_unix::stat_at(AT_FDCWD, path, df_unix::kStatNoFollow, &st) != 0) return errno;
    identity->device = st.device;
    identity->file = st.file;
    identity->birth = st.birth;
    // The file handle (with the inode's generation) tells files of one
    // number apart where no birth time does; where neither exists nothing
    // can, and the entry is not recorded.
    if (df_unix::file_handle(AT_FDCWD, path, df_unix::kStatNoFollow, identity) != 0 && st.birth == 0) {
        return DF_OS_UNTELLABLE;
    }
    return 0;
}
