// What the POSIX layer needs of Linux in particular.
//
//   System calls      one table of the calls the layer makes, by default
//                     the C library's by dynamic symbol (so that a preloaded
//                     stand-in, the emulation, is the one reached)
//   Files             statx and O_PATH descriptors
//   Shared objects    publishing under /dev/shm with link(), random names
//   Environment       secure_getenv
//   Clock             the coarse monotonic clock where it is fine enough
#if !defined(__linux__)
#error "linux.cpp is Linux's part of the POSIX layer; another system brings its own"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "unix.h"

namespace {

// Where Linux keeps the objects that shm_open names; link() publishes there.
constexpr const char *kShmDirectory = "/dev/shm";

// ---------------------------------------------------------------------------
// The system calls, in one table.

using UnlinkCall = int (*)(const char *);
using RenameCall = int (*)(const char *, const char *);
using CloseCall = int (*)(int);
using FcloseCall = int (*)(std::FILE *);
using UnlinkatCall = int (*)(int, const char *, int);
using RenameatCall = int (*)(int, const char *, int, const char *);
using OpenatCall = int (*)(int, const char *, int, ...);
using StatxCall = int (*)(int, const char *, int, unsigned, struct statx *);
using FaccessatCall = int (*)(int, const char *, int, int);
using ShmOpenCall = int (*)(const char *, int, mode_t);
using NameToHandleAtCall = int (*)(int, const char *, struct file_handle *, int *, int);
using Renameat2Call = int (*)(int, const char *, int, const char *, unsigned);
using OpenCall = int (*)(const char *, int, ...);
using FopenCall = std::FILE *(*)(const char *, const char *);
using FreopenCall = std::FILE *(*)(const char *, const char *, std::FILE *);

// Where there is no dynamic symbol (a static program), the same calls under
// names that --wrap=unlink, rename, close or fclose leave alone: a fallback
// naming the wrapped function itself would be routed back into the module.
int unlink_in_cwd(const char *path) { return ::unlinkat(AT_FDCWD, path, 0); }
int rename_in_cwd(const char *old_path, const char *new_path) {
    return ::renameat(AT_FDCWD, old_path, AT_FDCWD, new_path);
}
extern "C" int __close(int fd);                // NOLINT(bugprone-reserved-identifier): glibc's own name
extern "C" int _IO_fclose(std::FILE *stream);  // NOLINT(bugprone-reserved-identifier): glibc's own name

// Where the C library has no renameat2, the rename that never replaces is
// not to be had.
int no_renameat2(int /*from_dir*/, const char * /*from*/, int /*to_dir*/, const char * /*to*/, unsigned /*flags*/) {
    errno = EINVAL;
    return -1;
}

// The same for open, fopen and freopen, whose names --wrap may route to
// the module: openat, a stream made on its descriptor, and freopen64
// (never wrapped).
int open_in_cwd(const char *path, int flags, ...) {  // NOLINT(cert-dcl50-cpp): open's own shape
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(args);
    }
    return ::openat(AT_FDCWD, path, flags, mode);
}

std::FILE *fopen_in_cwd(const char *path, const char *mode) {
    int flags = mode[0] == 'r'   ? O_RDONLY
                : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                                 : O_WRONLY | O_CREAT | O_APPEND;
    for (const char *c = mode; *c != '\0'; ++c) {
        if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
        if (*c == 'x') flags |= O_EXCL;
        if (*c == 'e') flags |= O_CLOEXEC;
    }
    const int fd = ::openat(AT_FDCWD, path, flags, 0666);
    if (fd < 0) return nullptr;
    std::FILE *stream = fdopen(fd, mode);
    if (stream == nullptr) df_unix::close_quietly(fd);
    return stream;
}

std::FILE *freopen_in_cwd(const char *path, const char *mode, std::FILE *stream) {
    return ::freopen64(path, mode, stream);
}

template <typename Call>
DfSyscallFunction erased(Call call) noexcept {
    return reinterpret_cast<DfSyscallFunction>(call);
}

// Each call the layer makes: its name, the function in use (null until the
// first use, or after a test puts the default back), and the function
// reached where the dynamic linker has none of that name.  By default a
// call is the function of its name as the dynamic linker resolves it for
// the program, so that a preloaded stand-in (the emulation) is the one
// reached.  The fuzz target's build has no defaults: a call it did not
// replace fails at once, before it touches a real file.
struct Syscall {
    const char *name;
    std::atomic<DfSyscallFunction> current;
    DfSyscallFunction fallback;
};
Syscall syscalls[] = {
    {"unlink", {nullptr}, erased(&unlink_in_cwd)},
    {"rename", {nullptr}, erased(&rename_in_cwd)},
    {"close", {nullptr}, erased(&__close)},
    {"fclose", {nullptr}, erased(&_IO_fclose)},
    {"unlinkat", {nullptr}, erased(&::unlinkat)},
    {"renameat", {nullptr}, erased(&::renameat)},
    {"openat", {nullptr}, erased(static_cast<int (*)(int, const char *, int, ...)>(&::openat))},
    {"statx", {nullptr}, erased(&::statx)},
    {"faccessat", {nullptr}, erased(&::faccessat)},
    {"shm_open", {nullptr}, erased(&::shm_open)},
    {"name_to_handle_at", {nullptr}, erased(&::name_to_handle_at)},
    {"renameat2", {nullptr}, erased(&no_renameat2)},
    {"open", {nullptr}, erased(&open_in_cwd)},
    {"fopen", {nullptr}, erased(&fopen_in_cwd)},
    {"freopen", {nullptr}, erased(&freopen_in_cwd)},
};
enum Index {
    kUnlink,
    kRename,
    kClose,
    kFclose,
    kUnlinkat,
    kRenameat,
    kOpenat,
    kStatx,
    kFaccessat,
    kShmOpen,
    kNameToHandleAt,
    kRenameat2,
    kOpen,
    kFopen,
    kFreopen
};

Syscall *find_syscall(const char *name) {
    for (Syscall &call : syscalls) {
        if (name != nullptr && std::strcmp(call.name, name) == 0) return &call;
    }
    return nullptr;
}

DfSyscallFunction default_of(const Syscall &call) {
#if defined(DEFERRED_FUZZ_SYSCALLS)
    (void)call;
    std::abort();
#else
    auto found = reinterpret_cast<DfSyscallFunction>(dlsym(RTLD_DEFAULT, call.name));
    return found != nullptr ? found : call.fallback;
#endif
}

DfSyscallFunction resolved(Syscall &call) {
    DfSyscallFunction function = call.current.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = default_of(call);
        call.current.store(function, std::memory_order_release);
    }
    return function;
}

template <typename Call>
Call syscall_at(Index index) {
    return reinterpret_cast<Call>(resolved(syscalls[index]));
}

// ---------------------------------------------------------------------------
// Files.

uint64_t device_of(const struct statx &st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }
uint64_t birth_of(const struct statx &st) {
    if ((st.stx_mask & STATX_BTIME) == 0) return 0;
    return static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000U + st.stx_btime.tv_nsec;
}

int shm_path(char *out, std::size_t size, const char *name) {
    const int written = std::snprintf(out, size, "%s%s", kShmDirectory, name);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

}  // namespace

namespace df_unix {

int sys_unlink(const char *path) { return syscall_at<UnlinkCall>(kUnlink)(path); }
int sys_rename(const char *old_path, const char *new_path) {
    return syscall_at<RenameCall>(kRename)(old_path, new_path);
}
int sys_close(int fd) { return syscall_at<CloseCall>(kClose)(fd); }
int sys_shm_open(const char *name, int flags, mode_t mode) {
    return syscall_at<ShmOpenCall>(kShmOpen)(name, flags, mode);
}
int sys_fclose(std::FILE *stream) { return syscall_at<FcloseCall>(kFclose)(stream); }
int sys_unlinkat(int dir, const char *name) { return syscall_at<UnlinkatCall>(kUnlinkat)(dir, name, 0); }
int sys_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return syscall_at<RenameatCall>(kRenameat)(from_dir, from, to_dir, to);
}
int sys_renameat_noreplace(int from_dir, const char *from, int to_dir, const char *to) {
    return syscall_at<Renameat2Call>(kRenameat2)(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}
int sys_open(const char *path, int flags, mode_t mode) { return syscall_at<OpenCall>(kOpen)(path, flags, mode); }
std::FILE *sys_fopen(const char *path, const char *mode) { return syscall_at<FopenCall>(kFopen)(path, mode); }
std::FILE *sys_freopen(const char *path, const char *mode, std::FILE *stream) {
    return syscall_at<FreopenCall>(kFreopen)(path, mode, stream);
}
int sys_faccessat(int dir, const char *name, int mode) {
    return syscall_at<FaccessatCall>(kFaccessat)(dir, name, mode, AT_EACCESS);
}

int stat_at(int dir, const char *name, StatMode mode, FileStat *out) {
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_BTIME | STATX_MNT_ID;
    const int flags = mode == kStatNoFollow ? AT_SYMLINK_NOFOLLOW : mode == kStatSelf ? AT_EMPTY_PATH : 0;
    struct statx st {};
    if (syscall_at<StatxCall>(kStatx)(dir, name, flags | AT_STATX_SYNC_AS_STAT, mask, &st) != 0) return -1;
    out->device = device_of(st);
    out->file = st.stx_ino;
    out->birth = birth_of(st);
    out->has_mount = (st.stx_mask & STATX_MNT_ID) != 0;
    out->mount = st.stx_mnt_id;
    out->mount_root =
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    out->mode = st.stx_mode;
    out->uid = st.stx_uid;
    return 0;
}

int file_handle(int dir, const char *name, StatMode mode, DfIdentity *identity) {
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + DF_IDENTITY_HANDLE_SIZE];
    auto *handle = reinterpret_cast<struct file_handle *>(storage);
    handle->handle_bytes = DF_IDENTITY_HANDLE_SIZE;
    int mount_id = 0;
    const int flags = mode == kStatFollow ? AT_SYMLINK_FOLLOW : mode == kStatSelf ? AT_EMPTY_PATH : 0;
    if (syscall_at<NameToHandleAtCall>(kNameToHandleAt)(dir, name, handle, &mount_id, flags) != 0) return -1;
    identity->handle_length = handle->handle_bytes;
    identity->handle_type = handle->handle_type;
    std::memcpy(identity->handle, handle->f_handle, handle->handle_bytes);
    return 0;
}

int open_directory(const char *dir, bool nofollow) {
    return syscall_at<OpenatCall>(kOpenat)(
        AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
}

// ---------------------------------------------------------------------------
// Shared objects.

int publish(const char *temporary, const char *name) {
    char from[kNameSize + 16];
    char to[kNameSize + 16];
    int rc = shm_path(from, sizeof from, temporary);
    if (rc == 0) rc = shm_path(to, sizeof to, name);
    if (rc == 0 && link(from, to) != 0) rc = errno;
    shm_unlink(temporary);
    return rc;
}

// Reads /proc/self/fd with getdents64 into a buffer of its own (no heap,
// no directory stream), and looks at each descriptor's file with statx:
// other threads open and close descriptors meanwhile, and one that is
// closed or names another file now is simply not matched.  Raw system
// calls, none of them one that a test or the fuzz target stands in for.
int descriptors_of(uint64_t device, uint64_t file, int *fds, int max) {
    const int dir =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return 0;
    int found = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long length = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (length <= 0) break;
        for (long at = 0; at < length;) {
            const char *record = buffer + at;
            unsigned short size = 0;
            std::memcpy(&size, record + 16, sizeof size);
            const char *name = record + 19;
            at += size;
            if (size == 0) break;
            int fd = 0;
            bool number = name[0] != '\0';
            for (const char *c = name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9' && fd < 100000000;
                fd = fd * 10 + (*c - '0');
            }
            struct statx st {};
            if (!number || fd == dir ||
                syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO, &st) != 0) {
                continue;
            }
            if (device_of(st) == device && st.stx_ino == file && found < max) fds[found++] = fd;
        }
    }
    syscall(SYS_close, dir);
    return found;
}

uint32_t random_id() {
    uint32_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        id = static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 12);
    }
    return id == 0 ? 1 : id;
}

// ---------------------------------------------------------------------------
// Environment.

const char *trusted_getenv(const char *name) { return secure_getenv(name); }

}  // namespace df_unix

// ---------------------------------------------------------------------------
// The system-call table, for tests.

int df_os_set_syscall(const char *name, DfSyscallFunction call) {
    Syscall *found = find_syscall(name);
    if (found == nullptr) return ENOENT;
    found->current.store(call, std::memory_order_release);
    return 0;
}

DfSyscallFunction df_os_get_syscall(const char *name) {
    Syscall *found = find_syscall(name);
    return found == nullptr ? nullptr : resolved(*found);
}

const char *df_os_next_syscall(const char *name) {
    if (name == nullptr) return syscalls[0].name;
    for (std::size_t i = 0; i + 1 < std::size(syscalls); ++i) {
        if (std::strcmp(syscalls[i].name, name) == 0) return syscalls[i + 1].name;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Clock.

// The coarse clock (read in user space, a few ns) when its granularity is
// DF_CLOCK_GRANULARITY_MS or finer, as on kernels with HZ 250 or more; otherwise the precise
// one (also in user space, tens of ns).  Chosen at the first reading.
namespace {
std::atomic<int> now_clock{-1};
}  // namespace

uint64_t df_os_now_ms() {
    int clock = now_clock.load(std::memory_order_relaxed);
    if (clock < 0) {
        struct timespec resolution {};
        const bool coarse = clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) == 0 && resolution.tv_sec == 0 &&
                            resolution.tv_nsec <= DF_CLOCK_GRANULARITY_MS * 1000000L;
        clock = coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC;
        now_clock.store(clock, std::memory_order_relaxed);
    }
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000U + static_cast<uint64_t>(now.tv_nsec) / 1000000U;
}
