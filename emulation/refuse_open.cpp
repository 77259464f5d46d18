// librefuse_open.so: the rules of a platform that refuses to remove or
// rename an open file, emulated on Linux for tests and demonstrations.
//
// Preloaded (LD_PRELOAD), it makes unlink and unlinkat fail with EACCES,
// and rename, renameat and renameat2 fail with EBUSY, while the file named
// (for a rename, the old name) is open in any process whose descriptors
// the caller can see under /proc/*/fd.  A name that is a symbolic link
// refers to the link itself, which is never open; a directory is left to
// the real call.  Like the platform it stands for, it refuses before any
// other check (permissions included).  Everything else passes through to
// the C library unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool all_digits(const char *name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// Whether any descriptor of process `pid` refers to the file (dev, ino).
bool process_holds(const char *pid, dev_t dev, ino_t ino) {
    char dir_path[300];
    std::snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", pid);
    DIR *fds = opendir(dir_path);
    if (fds == nullptr) return false;
    bool held = false;
    while (!held) {
        const dirent *fd = readdir(fds);
        if (fd == nullptr) break;
        if (!all_digits(fd->d_name)) continue;
        char fd_path[600];
        std::snprintf(fd_path, sizeof fd_path, "%s/%s", dir_path, fd->d_name);
        struct stat st {};
        held = stat(fd_path, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
    closedir(fds);
    return held;
}

// Whether the non-directory that `path` names relative to `dir` (not
// following a final symbolic link) is open in a process this one can see.
bool is_open(int dir, const char *path) {
    struct stat target {};
    if (path == nullptr || fstatat(dir, path, &target, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(target.st_mode) || S_ISDIR(target.st_mode)) return false;
    DIR *processes = opendir("/proc");
    if (processes == nullptr) return false;
    bool open = false;
    while (!open) {
        const dirent *process = readdir(processes);
        if (process == nullptr) break;
        open = all_digits(process->d_name) && process_holds(process->d_name, target.st_dev, target.st_ino);
    }
    closedir(processes);
    return open;
}

template <typename Call>
Call next(const char *name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// Fails with `error` when the file is open; otherwise restores errno and
// lets the real call go ahead.
bool refuse(int dir, const char *path, int error) {
    const int saved = errno;
    if (is_open(dir, path)) {
        errno = error;
        return true;
    }
    errno = saved;
    return false;
}

}  // namespace

extern "C" int unlink(const char *path) {
    static const auto real = next<int (*)(const char *)>("unlink");
    return refuse(AT_FDCWD, path, EACCES) ? -1 : real(path);
}

extern "C" int unlinkat(int dir, const char *path, int flags) {
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    return (flags & AT_REMOVEDIR) == 0 && refuse(dir, path, EACCES) ? -1 : real(dir, path, flags);
}

extern "C" int rename(const char *old_path, const char *new_path) {
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return refuse(AT_FDCWD, old_path, EBUSY) ? -1 : real(old_path, new_path);
}

extern "C" int renameat(int old_dir, const char *old_path, int new_dir, const char *new_path) {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return refuse(old_dir, old_path, EBUSY) ? -1 : real(old_dir, old_path, new_dir, new_path);
}

extern "C" int renameat2(int old_dir, const char *old_path, int new_dir, const char *new_path, unsigned flags) {
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return refuse(old_dir, old_path, EBUSY) ? -1 : real(old_dir, old_path, new_dir, new_path, flags);
}
