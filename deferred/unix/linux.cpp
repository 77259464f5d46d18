// What the POSIX layer needs of Linux in particular.
//
//   The C library     its calls by dynamic symbol (so that a preloaded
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
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unix.h"

namespace {

// Where Linux keeps the objects that shm_open names; link() publishes there.
constexpr const char *kShmDirectory = "/dev/shm";

// ---------------------------------------------------------------------------
// The C library, by dynamic symbol.

using UnlinkCall = int (*)(const char *);
using RenameCall = int (*)(const char *, const char *);
using CloseCall = int (*)(int);
using FcloseCall = int (*)(std::FILE *);
using UnlinkatCall = int (*)(int, const char *, int);
using RenameatCall = int (*)(int, const char *, int, const char *);
using OpenatCall = int (*)(int, const char *, int, ...);
using StatxCall = int (*)(int, const char *, int, unsigned, struct statx *);
using FaccessatCall = int (*)(int, const char *, int, int);

// The function of that name as the dynamic linker resolves it for the
// program, or `fallback` where there is no dynamic symbol.
template <typename Call, typename Fallback>
Call resolve(std::atomic<Call> &cache, const char *name, Fallback fallback) {
    Call call = cache.load(std::memory_order_acquire);
    if (call == nullptr) {
        call = reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, name));
        if (call == nullptr) call = fallback;
        cache.store(call, std::memory_order_release);
    }
    return call;
}

// Where there is no dynamic symbol (a static program), the same calls under
// names that --wrap=unlink, rename, close or fclose leave alone: a fallback
// naming the wrapped function itself would be routed back into the module.
int unlink_in_cwd(const char *path) { return ::unlinkat(AT_FDCWD, path, 0); }
int rename_in_cwd(const char *old_path, const char *new_path) {
    return ::renameat(AT_FDCWD, old_path, AT_FDCWD, new_path);
}
extern "C" int __close(int fd);                // NOLINT(bugprone-reserved-identifier): glibc's own name
extern "C" int _IO_fclose(std::FILE *stream);  // NOLINT(bugprone-reserved-identifier): glibc's own name

std::atomic<UnlinkCall> unlink_call{nullptr};
std::atomic<RenameCall> rename_call{nullptr};
std::atomic<CloseCall> close_call{nullptr};
std::atomic<FcloseCall> fclose_call{nullptr};
std::atomic<UnlinkatCall> unlinkat_call{nullptr};
std::atomic<RenameatCall> renameat_call{nullptr};
std::atomic<OpenatCall> openat_call{nullptr};
std::atomic<StatxCall> statx_call{nullptr};
std::atomic<FaccessatCall> faccessat_call{nullptr};

int call_openat(int dir, const char *name, int flags) {
    return resolve(openat_call, "openat", &::openat)(dir, name, flags);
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

int sys_unlink(const char *path) { return resolve(unlink_call, "unlink", &unlink_in_cwd)(path); }
int sys_rename(const char *old_path, const char *new_path) {
    return resolve(rename_call, "rename", &rename_in_cwd)(old_path, new_path);
}
int sys_close(int fd) { return resolve(close_call, "close", &__close)(fd); }
int sys_fclose(std::FILE *stream) { return resolve(fclose_call, "fclose", &_IO_fclose)(stream); }
int sys_unlinkat(int dir, const char *name) { return resolve(unlinkat_call, "unlinkat", &::unlinkat)(dir, name, 0); }
int sys_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return resolve(renameat_call, "renameat", &::renameat)(from_dir, from, to_dir, to);
}
int sys_faccessat(int dir, const char *name, int mode) {
    return resolve(faccessat_call, "faccessat", &::faccessat)(dir, name, mode, AT_EACCESS);
}

int stat_at(int dir, const char *name, StatMode mode, FileStat *out) {
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_BTIME | STATX_MNT_ID;
    const int flags = mode == kStatNoFollow ? AT_SYMLINK_NOFOLLOW : mode == kStatSelf ? AT_EMPTY_PATH : 0;
    struct statx st {};
    if (resolve(statx_call, "statx", &::statx)(dir, name, flags | AT_STATX_SYNC_AS_STAT, mask, &st) != 0) return -1;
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

int open_directory(const char *dir, bool nofollow) {
    return call_openat(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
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
// Clock.

// The coarse clock (read in user space, a few ns) when its granularity is
// 4 ms or finer, as on kernels with HZ 250 or more; otherwise the precise
// one (also in user space, tens of ns).  Chosen at the first reading.
namespace {
std::atomic<int> now_clock{-1};
}  // namespace

uint64_t df_os_now_ms() {
    int clock = now_clock.load(std::memory_order_relaxed);
    if (clock < 0) {
        struct timespec resolution {};
        const bool coarse = clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) == 0 && resolution.tv_sec == 0 &&
                            resolution.tv_nsec <= 4000000L;
        clock = coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC;
        now_clock.store(clock, std::memory_order_relaxed);
    }
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000U + static_cast<uint64_t>(now.tv_nsec) / 1000000U;
}
