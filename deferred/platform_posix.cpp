// The platform seam on Linux: POSIX calls with Linux's shared memory.
//
// The table is a POSIX shared-memory object of exactly DF_TABLE_SIZE bytes
// named "/SHAREMEM.VELK1.<euid>" (with ".<namespace>" appended when
// DF_TABLE_NAMESPACE is set, for tests).  Its lock is a process-shared,
// robust, error-checking pthread mutex in a second object named
// "<table name>.lock.<8 hex digits>"; the table's 4-byte lock field holds
// that 32-bit number.  The same object holds, after the mutex, the
// companion: the identity of the file each slot is about.  A robust mutex
// is handed to the next waiter by the kernel when its owner dies, and its
// uncontended request and release stay in user space.
//
// A new table is built under a temporary name and published with link(),
// which fails when the name is taken: no process can find a table whose
// lock is not ready yet, and of two creators exactly one wins.  Every
// object's storage is reserved (posix_fallocate) before it is mapped, so
// that a full /dev/shm makes attaching fail instead of a later SIGBUS.
//
// Every object found by name is checked before it is mapped: owned by the
// effective user, writable by nobody else, a regular file of the expected
// size.  Another user could otherwise plant a table whose entries this
// user's processes would carry out with this user's rights.
//
// File operations reach the C library through the dynamic linker
// (dlsym), never by the names a program may route to the module with
// --wrap, and so that a preloaded stand-in for a refusing platform is the
// one reached.  A recorded entry is carried out relative to descriptors of
// its directories that were opened without following a final symbolic
// link and checked against the recorded identities.
#if !defined(__linux__)
// Linux's own parts: shm objects as files under /dev/shm (published with
// link()), secure_getenv, getrandom, statx.  Another POSIX system needs
// its own spelling of these, in a platform file of its own.
#error "platform_posix.cpp is written for Linux"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"

namespace {

// Where Linux keeps the objects that shm_open names; link() publishes there.
constexpr const char *kShmDirectory = "/dev/shm";
constexpr std::size_t kNameSize = 200;

// The lock object: the table's mutex, then the companion.
struct LockObject {
    pthread_mutex_t mutex;
    DfCompanion companion;
};
constexpr std::size_t kLockSize = sizeof(LockObject);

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

int call_unlinkat(int dir, const char *name) { return resolve(unlinkat_call, "unlinkat", &::unlinkat)(dir, name, 0); }
int call_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return resolve(renameat_call, "renameat", &::renameat)(from_dir, from, to_dir, to);
}
int call_openat(int dir, const char *name, int flags) {
    return resolve(openat_call, "openat", &::openat)(dir, name, flags);
}
int call_statx(int dir, const char *name, int flags, struct statx *out) {
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_BTIME | STATX_MNT_ID;
    return resolve(statx_call, "statx", &::statx)(dir, name, flags | AT_STATX_SYNC_AS_STAT, mask, out);
}
int call_faccessat(int dir, const char *name, int mode) {
    return resolve(faccessat_call, "faccessat", &::faccessat)(dir, name, mode, AT_EACCESS);
}

// ---------------------------------------------------------------------------
// Files and their identities.

// Errors that say the module ran short of something, not that the entry
// can never be carried out: the entry is kept for a later walk.
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR; }

uint64_t device_of(const struct statx &st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }
uint64_t birth_of(const struct statx &st) {
    if ((st.stx_mask & STATX_BTIME) == 0) return 0;
    return static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000U + st.stx_btime.tv_nsec;
}
bool is_directory(const struct statx &st) { return S_ISDIR(st.stx_mode); }
bool is_mount_root(const struct statx &st) {
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// A path split into the directory that holds its final name and that name
// (trailing slashes kept with it, as the operation would see them).
struct Split {
    char dir[PATH_MAX];
    const char *name;  // within the path split
};

bool split(const char *path, Split *out) {
    const std::size_t length = std::strlen(path);
    std::size_t end = length;
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0 || length >= PATH_MAX) return false;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    // The directory without its trailing slashes: with one, a final
    // symbolic link would be followed whatever O_NOFOLLOW says.
    std::size_t dir_end = start;
    while (dir_end > 1 && path[dir_end - 1] == '/') --dir_end;
    if (start == 0) {
        std::strcpy(out->dir, ".");
    } else {
        std::memcpy(out->dir, path, dir_end);
        out->dir[dir_end] = '\0';
    }
    out->name = path + start;
    return true;
}

// A descriptor that names a directory without reading it (search
// permission is enough), not following a final symbolic link when
// `nofollow`.  -1 with errno on failure.
int open_directory(const char *dir, bool nofollow) {
    return call_openat(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
}

// Whether the effective ids may remove or rename away a name in the
// directory `dir_fd` (described by `dir`) that names the file `file`:
// write and search permission on the directory, and in a sticky directory
// ownership of the file or of the directory (or root).
// `granted`, when given, keeps the answer of the permission check for the
// directory: -1 not asked yet, else that answer.
int directory_access(int dir_fd, const char *dir_name, int *granted) {
    if (granted != nullptr && *granted >= 0) return *granted;
    const int rc = call_faccessat(dir_fd, dir_name, W_OK | X_OK) != 0 ? (errno == ENOENT ? ENOENT : EACCES) : 0;
    if (granted != nullptr) *granted = rc;
    return rc;
}

int may_change_name(int dir_fd, const struct statx &dir, const struct statx &file, const char *dir_name = ".",
                    int *granted = nullptr) {
    const int access = directory_access(dir_fd, dir_name, granted);
    if (access != 0) return access;
    const uid_t uid = geteuid();
    if ((dir.stx_mode & S_ISVTX) != 0 && uid != 0 && uid != file.stx_uid && uid != dir.stx_uid) return EPERM;
    return 0;
}

// Closes a descriptor the module opened, keeping errno.
void close_quietly(int fd) {
    const int saved = errno;
    if (fd >= 0) df_os_close(fd);
    errno = saved;
}

// 0 when the open file `file` (named `name` in `dir_fd`) could be renamed
// to `to_name` in `to_fd` once closed; otherwise the errno the rename would
// then get.
// `granted` and `to_granted`, when given, keep the two directories'
// permission checks (see directory_access).
int rename_possible(int dir_fd, const struct statx &dir, const struct statx &file, int to_fd, const char *to_name,
                    int *granted = nullptr, int *to_granted = nullptr) {
    if (is_directory(file) || is_mount_root(file)) return EBUSY;
    const std::size_t length = std::strlen(to_name);
    if (length > 0 && to_name[length - 1] == '/') return ENOTDIR;
    struct statx to_dir {};
    if (call_statx(to_fd, "", AT_EMPTY_PATH, &to_dir) != 0) return errno;
    const bool same_mount = (dir.stx_mask & to_dir.stx_mask & STATX_MNT_ID) != 0 ? dir.stx_mnt_id == to_dir.stx_mnt_id
                                                                                 : device_of(dir) == device_of(to_dir);
    if (!same_mount || device_of(file) != device_of(to_dir)) return EXDEV;
    int rc = may_change_name(dir_fd, dir, file, ".", granted);
    if (rc != 0) return rc;
    struct statx existing {};
    const bool exists = call_statx(to_fd, to_name, AT_SYMLINK_NOFOLLOW, &existing) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists && is_directory(existing)) return EISDIR;
    if (exists && is_mount_root(existing)) return EBUSY;
    if (exists) return may_change_name(to_fd, to_dir, existing, ".", to_granted);
    return directory_access(to_fd, ".", to_granted) != 0 ? EACCES : 0;
}

// Opens the directory `dir` without following a final link and checks
// that it is the one recorded.  The descriptor, or -1 with the outcome.
int open_checked(const char *dir, uint64_t device, uint64_t file, struct statx *st, DfOutcome *outcome) {
    const int fd = open_directory(dir, true);
    if (fd < 0) {
        *outcome = out_of_resources(errno) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
        return -1;
    }
    if (call_statx(fd, "", AT_EMPTY_PATH, st) != 0 || device_of(*st) != device || st->stx_ino != file) {
        *outcome = out_of_resources(errno) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
        close_quietly(fd);
        return -1;
    }
    return fd;
}

// A walk's directories: the descriptor of each directory opened and
// checked for one entry, with what the check read, kept for the walk's
// other entries that name it by the same path and were recorded with the
// same identity.  A walk checks each directory once, when it first comes
// to it, and from then on works in exactly that directory (its number
// cannot be reused while the descriptor is open); each entry's file is
// still checked on its own.  Two: a rename's two directories, or the one
// most entries share.
struct CachedDirectory {
    int fd = -1;       // -1: free
    int granted = -1;  // the permission check's answer, -1 not asked yet
    uint64_t device = 0;
    uint64_t file = 0;
    struct statx st {};
    char path[DF_PATH_SIZE] = {};
};
struct WalkState {
    CachedDirectory dirs[2];
    int next = 0;  // the one to reuse when neither matches: not the last used
};
static_assert(sizeof(WalkState) <= sizeof(DfWalkCache::bytes), "DfWalkCache too small");
static_assert(alignof(WalkState) <= alignof(DfWalkCache), "DfWalkCache misaligned");

WalkState *state_of(DfWalkCache *cache) { return std::launder(reinterpret_cast<WalkState *>(cache->bytes)); }

// The checked descriptor of directory `dir` for an entry recorded with
// that directory's identity, from the cache or opened and checked (and
// then kept there); `*granted` is its cached permission check.  -1 with
// the outcome when it is gone or another directory now.  The descriptor
// stays the cache's.
int cached_directory(DfWalkCache *cache, const char *dir, uint64_t device, uint64_t file, struct statx *st,
                     int **granted, DfOutcome *outcome) {
    WalkState *state = state_of(cache);
    const std::size_t length = std::strlen(dir);
    if (length >= DF_PATH_SIZE) {  // longer than any recorded path
        *outcome = DF_OUTCOME_DROP;
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        CachedDirectory &cached = state->dirs[i];
        if (cached.fd < 0 || cached.device != device || cached.file != file || std::strcmp(cached.path, dir) != 0) {
            continue;
        }
        // The other one goes first: a rename's second directory never
        // evicts its first.
        state->next = 1 - i;
        *st = cached.st;
        *granted = &cached.granted;
        return cached.fd;
    }
    const int fd = open_checked(dir, device, file, st, outcome);
    if (fd < 0) return -1;
    CachedDirectory &slot = state->dirs[state->next];
    state->next = 1 - state->next;
    close_quietly(slot.fd);
    slot.fd = fd;
    slot.granted = -1;
    slot.device = device;
    slot.file = file;
    slot.st = *st;
    std::memcpy(slot.path, dir, length + 1);
    *granted = &slot.granted;
    return fd;
}

// ---------------------------------------------------------------------------
// Shared objects.

int lock_name(char *out, std::size_t size, const char *table, uint32_t id) {
    const int written = std::snprintf(out, size, "%s.lock.%08x", table, static_cast<unsigned>(id));
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// Whether an object found by name may be used: a regular file of exactly
// `size` bytes, owned by the effective user and writable by no one else.
// EACCES when it belongs to someone else or others may write it; EINVAL
// when it is not what this module creates (a wrong size would also make
// the mapping fault).
int check_object(int fd, off_t size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
    if (!S_ISREG(st.st_mode) || st.st_size != size) return EINVAL;
    return 0;
}

// Opens and maps an existing object after checking it.  Its storage is
// reserved first (a no-op when its creator did so), so that touching the
// mapping can never fault on a full file system.  The descriptor is closed
// again: the mapping is all the process keeps.
int map_existing(const char *name, std::size_t size, void **out) {
    const int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    int rc = check_object(fd, static_cast<off_t>(size));
    if (rc == 0) rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc == 0) {
        void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            rc = errno;
        } else {
            *out = address;
        }
    }
    close_quietly(fd);
    return rc;
}

// Creates a new object that no other may hold yet, zero-filled and with
// its storage reserved, mode 0600 whatever the umask, and maps it.  EEXIST
// when the name is taken; nothing is left behind on any failure.
int map_new(const char *name, std::size_t size, void **out) {
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return errno;
    int rc = fchmod(fd, S_IRUSR | S_IWUSR) != 0 ? errno : 0;
    if (rc == 0) rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc == 0) {
        void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            rc = errno;
        } else {
            *out = address;
        }
    }
    close_quietly(fd);
    if (rc != 0) shm_unlink(name);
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

int init_mutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // A thread asking again for the lock it owns gets EDEADLK, not a hang.
    if (rc == 0) rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    // The analyzer takes errno as possibly 0 after a failed mmap and so
    // reaches here with no mapping; map_new maps whenever it returns 0.
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);  // NOLINT(clang-analyzer-core.NonNullParamChecker)
    pthread_mutexattr_destroy(&attributes);
    return rc;
}

// Creates a lock object under a fresh number, with its mutex and an empty
// companion.
int create_lock(const char *table, uint32_t *id, char *lock, std::size_t size, LockObject **out) {
    int rc = EEXIST;
    void *mapped = nullptr;
    for (int attempt = 0; attempt < 16 && rc == EEXIST; ++attempt) {
        *id = random_id();
        rc = lock_name(lock, size, table, *id);
        if (rc == 0) rc = map_new(lock, kLockSize, &mapped);
    }
    if (rc != 0) return rc;
    auto *object = static_cast<LockObject *>(mapped);
    rc = init_mutex(&object->mutex);
    if (rc != 0) {
        munmap(mapped, kLockSize);
        shm_unlink(lock);
        return rc;
    }
    object->companion.magic = DF_COMPANION_MAGIC;
    object->companion.version = DF_COMPANION_VERSION;
    *out = object;
    return 0;
}

int shm_path(char *out, std::size_t size, const char *name) {
    const int written = std::snprintf(out, size, "%s%s", kShmDirectory, name);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// Publishes the object built under `temporary` as `name`, atomically and
// without replacing anything.  EEXIST when the name is taken.
int publish(const char *temporary, const char *name) {
    char from[kNameSize + 16];
    char to[kNameSize + 16];
    int rc = shm_path(from, sizeof from, temporary);
    if (rc == 0) rc = shm_path(to, sizeof to, name);
    if (rc == 0 && link(from, to) != 0) rc = errno;
    shm_unlink(temporary);
    return rc;
}

pthread_mutex_t setup_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// ---------------------------------------------------------------------------
// In-process primitives.

void df_os_setup_lock() { pthread_mutex_lock(&setup_mutex); }
void df_os_setup_unlock() { pthread_mutex_unlock(&setup_mutex); }

int32_t df_os_load(const volatile int32_t *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
// The builtins write through `at`, which the analyzer does not see.
// NOLINTNEXTLINE(readability-non-const-parameter)
void df_os_store(volatile int32_t *at, int32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
// NOLINTNEXTLINE(readability-non-const-parameter)
int32_t df_os_exchange(volatile int32_t *at, int32_t value) { return __atomic_exchange_n(at, value, __ATOMIC_ACQ_REL); }
// NOLINTNEXTLINE(readability-non-const-parameter)
bool df_os_compare_exchange(volatile int32_t *at, int32_t expected, int32_t value) {
    return __atomic_compare_exchange_n(at, &expected, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
void *df_os_load_pointer(void *const volatile *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void df_os_store_pointer(void *volatile *at, void *value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
void df_os_store_barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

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

// ---------------------------------------------------------------------------
// Names.

int df_os_getenv(const char *name, char *out, std::size_t size) {
    const char *value = secure_getenv(name);
    if (value == nullptr) return ENOENT;
    const std::size_t length = std::strlen(value);
    if (length >= size) return ENAMETOOLONG;
    std::memcpy(out, value, length + 1);
    return 0;
}

// DF_TABLE_NAME with its leading backslash turned into the slash shm_open
// wants and the others into dots, then the effective user id.
int df_os_table_name(const char *space, char *out, std::size_t size) {
    char base[sizeof DF_TABLE_NAME];
    std::size_t n = 0;
    for (const char *c = DF_TABLE_NAME; *c != '\0'; ++c, ++n) base[n] = *c != '\\' ? *c : n == 0 ? '/' : '.';
    base[n] = '\0';
    const auto uid = static_cast<unsigned>(geteuid());
    const int written = space == nullptr ? std::snprintf(out, size, "%s.%u", base, uid)
                                         : std::snprintf(out, size, "%s.%u.%s", base, uid, space);
    return written > 0 && static_cast<std::size_t>(written) < size && written < static_cast<int>(kNameSize)
               ? 0
               : ENAMETOOLONG;
}

// ---------------------------------------------------------------------------
// The shared table.

DfUser df_os_current_user() { return DfUser{static_cast<uint64_t>(geteuid())}; }

int df_os_open_table(const char *name, DfShared *shared) {
    void *table = nullptr;
    int rc = map_existing(name, DF_TABLE_SIZE, &table);
    if (rc != 0) return rc;

    auto *pending = static_cast<PendingTable *>(table);
    const uint32_t id = __atomic_load_n(&pending->lock, __ATOMIC_ACQUIRE);
    char lock[kNameSize + 16];
    void *mapped = nullptr;
    rc = id == 0 ? EINVAL : lock_name(lock, sizeof lock, name, id);
    if (rc == 0) rc = map_existing(lock, kLockSize, &mapped);
    auto *object = static_cast<LockObject *>(mapped);
    if (rc == 0 && object == nullptr) rc = EINVAL;
    if (rc == 0 &&
        (object->companion.magic != DF_COMPANION_MAGIC || object->companion.version != DF_COMPANION_VERSION)) {
        munmap(mapped, kLockSize);
        rc = EINVAL;
    }
    if (rc != 0) {
        munmap(table, DF_TABLE_SIZE);
        return rc;
    }
    shared->table = pending;
    shared->companion = &object->companion;
    shared->lock = &object->mutex;
    return 0;
}

int df_os_create_table(const char *name, DfShared *shared) {
    static std::atomic<unsigned> serial{0};
    uint32_t id = 0;
    char lock[kNameSize + 16];
    LockObject *object = nullptr;
    int rc = create_lock(name, &id, lock, sizeof lock, &object);
    if (rc != 0) return rc;

    char temporary[kNameSize + 32];
    void *table = nullptr;
    const int written = std::snprintf(
        temporary, sizeof temporary, "%s.new.%ld.%u", name, static_cast<long>(getpid()), serial.fetch_add(1));
    rc = written > 0 && static_cast<std::size_t>(written) < sizeof temporary ? 0 : ENAMETOOLONG;
    if (rc == 0) rc = map_new(temporary, DF_TABLE_SIZE, &table);
    if (rc == 0) {
        __atomic_store_n(&static_cast<PendingTable *>(table)->lock, id, __ATOMIC_RELEASE);
        rc = publish(temporary, name);
        if (rc != 0) munmap(table, DF_TABLE_SIZE);
    }
    if (rc != 0) {
        munmap(object, kLockSize);
        shm_unlink(lock);
        return rc;
    }
    shared->table = static_cast<PendingTable *>(table);
    shared->companion = &object->companion;
    shared->lock = &object->mutex;
    return 0;
}

namespace {

// Waits at most timeout_ms (> 0) for the mutex.  pthread_mutex_clocklock
// would make the wait immune to a change of the time of day, but the
// thread sanitizer does not know it.
int timed_lock(pthread_mutex_t *mutex, int timeout_ms) {
    struct timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(mutex, &until);
}

}  // namespace

int df_os_lock(DfShared *shared, int timeout_ms) {
    auto *mutex = static_cast<pthread_mutex_t *>(shared->lock);
    int rc = 0;
    if (timeout_ms < 0) {
        rc = pthread_mutex_lock(mutex);
    } else {
        // A free lock, or one a dead owner left, is had without a clock
        // read (and a dead owner's through the call the thread sanitizer
        // follows).
        rc = pthread_mutex_trylock(mutex);
        if (rc == EBUSY) rc = timeout_ms == 0 ? ETIMEDOUT : timed_lock(mutex, timeout_ms);
    }
    // The owner died holding the lock: take it over.  The table itself needs
    // no repair beyond what every owner checks.
    if (rc == EOWNERDEAD) return pthread_mutex_consistent(mutex);
    return rc;
}

int df_os_unlock(DfShared *shared) { return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(shared->lock)); }

// ---------------------------------------------------------------------------
// Paths.

char df_os_separator() { return '/'; }
bool df_os_is_separator(char c) { return c == '/'; }
std::size_t df_os_prefix_length(const char * /*path*/, std::size_t /*length*/) { return 0; }
bool df_os_path_is_absolute(const char *path) { return path != nullptr && path[0] == '/'; }

int df_os_real_directory(const char *dir, char *out, std::size_t size) {
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return errno;
    const std::size_t length = std::strlen(resolved);
    if (length >= size) return ENAMETOOLONG;
    std::memcpy(out, resolved, length + 1);
    return 0;
}

// ---------------------------------------------------------------------------
// File operations.

// A removal refused with EACCES counts as "open" only when the file system
// would let these ids remove that name: the name is a non-directory, the
// directory grants write and search, the sticky rule allows it.
int df_os_unlink(const char *path, bool *refused_open, DfIdentity *identity) {
    if (refused_open != nullptr) *refused_open = false;
    if (identity != nullptr) *identity = DfIdentity{};
    const int rc = resolve(unlink_call, "unlink", &unlink_in_cwd)(path);
    if (rc == 0 || errno != EACCES || refused_open == nullptr || path == nullptr) return rc;
    const int refused = errno;
    // By name, without a descriptor: this runs on every deferral.
    Split parts{};
    struct statx dir {};
    struct statx file {};
    if (split(path, &parts) && call_statx(AT_FDCWD, parts.dir, 0, &dir) == 0 &&
        call_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &file) == 0 && !is_directory(file)) {
        *refused_open = may_change_name(AT_FDCWD, dir, file, parts.dir) == 0;
        // The same lookups df_os_identify makes, of the same directory
        // and name: the deferral need not make them again.
        if (*refused_open && identity != nullptr) {
            identity->dir_device = device_of(dir);
            identity->dir_file = dir.stx_ino;
            identity->device = device_of(file);
            identity->file = file.stx_ino;
            identity->birth = birth_of(file);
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
    const int rc = resolve(rename_call, "rename", &rename_in_cwd)(old_path, new_path);
    if (rc == 0 || (errno != EBUSY && errno != ETXTBSY) || refused_open == nullptr || old_path == nullptr ||
        new_path == nullptr) {
        return rc;
    }
    const int refused = errno;
    struct statx source {};
    struct statx target {};
    if (call_statx(AT_FDCWD, old_path, AT_SYMLINK_NOFOLLOW, &source) == 0 && !is_directory(source) &&
        !is_mount_root(source)) {
        const bool target_exists = call_statx(AT_FDCWD, new_path, AT_SYMLINK_NOFOLLOW, &target) == 0;
        *refused_open = !target_exists || !is_mount_root(target);
    }
    errno = refused;
    return rc;
}

int df_os_close(int fd) { return resolve(close_call, "close", &__close)(fd); }

int df_os_fclose(std::FILE *stream) { return resolve(fclose_call, "fclose", &_IO_fclose)(stream); }

int df_os_rename_could_succeed(const char *old_path, const char *new_path) {
    Split from{};
    Split to{};
    if (!split(old_path, &from) || !split(new_path, &to)) return EINVAL;
    int rc = 0;
    const int dir_fd = open_directory(from.dir, false);
    const int to_fd = dir_fd < 0 ? -1 : open_directory(to.dir, false);
    struct statx dir {};
    struct statx file {};
    if (dir_fd < 0 || to_fd < 0 || call_statx(dir_fd, "", AT_EMPTY_PATH, &dir) != 0 ||
        call_statx(dir_fd, from.name, AT_SYMLINK_NOFOLLOW, &file) != 0) {
        rc = errno;
    } else {
        rc = rename_possible(dir_fd, dir, file, to_fd, to.name);
    }
    close_quietly(to_fd);
    close_quietly(dir_fd);
    return rc;
}

int df_os_identify(const char *path, const char *target, DfIdentity *identity) {
    Split parts{};
    *identity = DfIdentity{};
    if (path == nullptr || !split(path, &parts)) return EINVAL;
    struct statx st {};
    if (call_statx(AT_FDCWD, parts.dir, 0, &st) != 0) return errno;
    identity->dir_device = device_of(st);
    identity->dir_file = st.stx_ino;
    if (target != nullptr) {
        if (!split(target, &parts)) return EINVAL;
        if (call_statx(AT_FDCWD, parts.dir, 0, &st) != 0) return errno;
        identity->target_dir_device = device_of(st);
        identity->target_dir_file = st.stx_ino;
    }
    if (call_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &st) != 0) return errno;
    identity->device = device_of(st);
    identity->file = st.stx_ino;
    identity->birth = birth_of(st);
    return 0;
}

namespace {

// The outcome of a refusal or failure that is not "open".
DfOutcome failed(int error) { return out_of_resources(error) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP; }

DfOutcome remove_checked(int dir_fd, const struct statx &dir, const struct statx &file, const char *name,
                         int *granted) {
    if (call_unlinkat(dir_fd, name) == 0) return DF_OUTCOME_DONE;
    const int error = errno;
    if (error == EACCES && !is_directory(file) && may_change_name(dir_fd, dir, file, ".", granted) == 0) {
        return DF_OUTCOME_WAIT;
    }
    return failed(error);
}

DfOutcome rename_checked(DfWalkCache *cache, int dir_fd, const struct statx &dir, const struct statx &file,
                         const char *name, int *granted, const char *target, const DfIdentity *identity) {
    Split to{};
    if (!split(target, &to)) return DF_OUTCOME_DROP;
    DfOutcome outcome = DF_OUTCOME_DROP;
    struct statx to_dir {};
    int *to_granted = nullptr;
    const int to_fd = cached_directory(
        cache, to.dir, identity->target_dir_device, identity->target_dir_file, &to_dir, &to_granted, &outcome);
    if (to_fd < 0) return outcome;
    if (call_renameat(dir_fd, name, to_fd, to.name) == 0) return DF_OUTCOME_DONE;
    const int error = errno;
    const bool open = (error == EBUSY || error == ETXTBSY) &&
                      rename_possible(dir_fd, dir, file, to_fd, to.name, granted, to_granted) == 0;
    return open ? DF_OUTCOME_WAIT : failed(error);
}

}  // namespace

void df_os_walk_begin(DfWalkCache *cache) { ::new (static_cast<void *>(cache->bytes)) WalkState{}; }

void df_os_walk_end(DfWalkCache *cache) {
    WalkState *state = state_of(cache);
    for (CachedDirectory &cached : state->dirs) {
        close_quietly(cached.fd);
        cached.fd = -1;
    }
}

DfOutcome df_os_carry_out(DfWalkCache *cache, const char *source, const char *target, const DfIdentity *identity) {
    Split from{};
    if (!split(source, &from)) return DF_OUTCOME_DROP;
    DfOutcome outcome = DF_OUTCOME_DROP;
    struct statx dir {};
    int *granted = nullptr;
    const int dir_fd =
        cached_directory(cache, from.dir, identity->dir_device, identity->dir_file, &dir, &granted, &outcome);
    if (dir_fd < 0) return outcome;
    struct statx file {};
    if (call_statx(dir_fd, from.name, AT_SYMLINK_NOFOLLOW, &file) != 0) return failed(errno);
    if (device_of(file) != identity->device || file.stx_ino != identity->file || birth_of(file) != identity->birth) {
        return DF_OUTCOME_DROP;  // another file under that name now
    }
    if (target == nullptr || target[0] == '\0') return remove_checked(dir_fd, dir, file, from.name, granted);
    return rename_checked(cache, dir_fd, dir, file, from.name, granted, target, identity);
}

bool df_os_same_name(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

bool df_os_rename_replaces() { return true; }
