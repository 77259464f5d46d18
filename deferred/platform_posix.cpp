// The platform seam on POSIX systems with Linux's shared memory.
//
// The table is a POSIX shared-memory object of exactly DF_TABLE_SIZE bytes
// named "/SHAREMEM.VELK1.<euid>" (with ".<namespace>" appended when
// DF_TABLE_NAMESPACE is set, for tests).  Its lock is a process-shared,
// robust, error-checking pthread mutex in a second object named
// "<table name>.lock.<8 hex digits>"; the table's 4-byte lock field holds
// that 32-bit number.  A robust mutex is handed to the next waiter by the
// kernel when its owner dies, and its uncontended request and release stay
// in user space.
//
// A new table is built under a temporary name and published with link(),
// which fails when the name is taken: no process can find a table whose
// lock is not ready yet, and of two creators exactly one wins.
//
// Every object found by name is checked before it is mapped: owned by the
// effective user, writable by nobody else, a regular file of the expected
// size.  Another user could otherwise plant a table whose entries this
// user's processes would carry out with this user's rights.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// Where Linux keeps the objects that shm_open names; link() publishes there.
constexpr const char *kShmDirectory = "/dev/shm";
constexpr const char *kNamespaceVariable = "DF_TABLE_NAMESPACE";
constexpr std::size_t kNameSize = 160;
constexpr std::size_t kMaxNamespace = 64;

// The table's name: DF_TABLE_NAME with its leading backslash turned into the
// slash shm_open wants and the others into dots, then the effective user id
// and the test namespace, if any.  EINVAL for a namespace that is not 1 to
// 64 letters, digits, '-' or '_': a malformed setting must never fall back
// to the user's real table.  Setuid programs ignore the setting.
int table_name(char *out, std::size_t size) {
    char base[sizeof DF_TABLE_NAME];
    std::size_t n = 0;
    for (const char *c = DF_TABLE_NAME; *c != '\0'; ++c, ++n) {
        base[n] = *c != '\\' ? *c : n == 0 ? '/' : '.';
    }
    base[n] = '\0';

    const char *space = secure_getenv(kNamespaceVariable);
    int written = 0;
    if (space == nullptr) {
        written = std::snprintf(out, size, "%s.%u", base, static_cast<unsigned>(geteuid()));
    } else {
        const std::size_t length = std::strlen(space);
        if (length == 0 || length > kMaxNamespace) return EINVAL;
        for (const char *c = space; *c != '\0'; ++c) {
            const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                            *c == '-' || *c == '_';
            if (!ok) return EINVAL;
        }
        written = std::snprintf(out, size, "%s.%u.%s", base, static_cast<unsigned>(geteuid()), space);
    }
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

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

// Opens and maps an existing object after checking it.  The descriptor is
// closed again: the mapping is all the process keeps.  The module closes
// its descriptors through df_os_close, never by the name close, which a
// program linked with --wrap=close routes back into df_close.
int map_existing(const char *name, std::size_t size, void **out) {
    const int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) return errno;
    int rc = check_object(fd, static_cast<off_t>(size));
    if (rc == 0) {
        void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            rc = errno;
        } else {
            *out = address;
        }
    }
    df_os_close(fd);
    return rc;
}

// Creates a new object that no other may hold yet, zero-filled, mode 0600
// whatever the umask, and maps it.  EEXIST when the name is taken.
int map_new(const char *name, std::size_t size, void **out) {
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd < 0) return errno;
    int rc = 0;
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        rc = errno;
    } else {
        void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            rc = errno;
        } else {
            *out = address;
        }
    }
    df_os_close(fd);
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

// Creates a lock object under a fresh number and initialises its mutex.
int create_lock(const char *table, uint32_t *id, char *lock, std::size_t size, void **out) {
    int rc = EEXIST;
    for (int attempt = 0; attempt < 16 && rc == EEXIST; ++attempt) {
        *id = random_id();
        rc = lock_name(lock, size, table, *id);
        if (rc == 0) rc = map_new(lock, sizeof(pthread_mutex_t), out);
    }
    if (rc != 0) return rc;
    rc = init_mutex(static_cast<pthread_mutex_t *>(*out));
    if (rc != 0) {
        munmap(*out, sizeof(pthread_mutex_t));
        shm_unlink(lock);
    }
    return rc;
}

int shm_path(char *out, std::size_t size, const char *name) {
    const int written = std::snprintf(out, size, "%s%s", kShmDirectory, name);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// Publishes the object built under `temporary` as `name`, atomically and
// without replacing anything.  DF_OS_ALREADY_EXISTS when the name is taken.
int publish(const char *temporary, const char *name) {
    char from[kNameSize + 16];
    char to[kNameSize + 16];
    int rc = shm_path(from, sizeof from, temporary);
    if (rc == 0) rc = shm_path(to, sizeof to, name);
    if (rc == 0 && link(from, to) != 0) rc = errno == EEXIST ? DF_OS_ALREADY_EXISTS : errno;
    shm_unlink(temporary);
    return rc;
}

using UnlinkCall = int (*)(const char *);
using RenameCall = int (*)(const char *, const char *);
using CloseCall = int (*)(int);
using FcloseCall = int (*)(std::FILE *);

// The C library's function of that name as the dynamic linker resolves it
// for the program, or `fallback` where there is no dynamic symbol.  Looking
// it up by name reaches the C library (or a preloaded stand-in for a
// refusing platform) even when the program's own references to the name
// are routed to the module at link time.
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

std::atomic<UnlinkCall> unlink_call{nullptr};
std::atomic<RenameCall> rename_call{nullptr};
std::atomic<CloseCall> close_call{nullptr};
std::atomic<FcloseCall> fclose_call{nullptr};

}  // namespace

int df_os_open_table(DfShared *shared) {
    char name[kNameSize];
    int rc = table_name(name, sizeof name);
    if (rc != 0) return rc;
    void *table = nullptr;
    rc = map_existing(name, DF_TABLE_SIZE, &table);
    if (rc != 0) return rc;

    auto *pending = static_cast<PendingTable *>(table);
    const uint32_t id = __atomic_load_n(&pending->lock, __ATOMIC_ACQUIRE);
    char lock[kNameSize + 16];
    void *mutex = nullptr;
    rc = id == 0 ? EINVAL : lock_name(lock, sizeof lock, name, id);
    if (rc == 0) rc = map_existing(lock, sizeof(pthread_mutex_t), &mutex);
    if (rc != 0) {
        munmap(table, DF_TABLE_SIZE);
        return rc;
    }
    shared->table = pending;
    shared->lock = mutex;
    return 0;
}

int df_os_create_table(DfShared *shared) {
    static std::atomic<unsigned> serial{0};
    char name[kNameSize];
    int rc = table_name(name, sizeof name);
    if (rc != 0) return rc;

    uint32_t id = 0;
    char lock[kNameSize + 16];
    void *mutex = nullptr;
    rc = create_lock(name, &id, lock, sizeof lock, &mutex);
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
        munmap(mutex, sizeof(pthread_mutex_t));
        shm_unlink(lock);
        return rc;
    }
    shared->table = static_cast<PendingTable *>(table);
    shared->lock = mutex;
    return 0;
}

int df_os_lock(DfShared *shared) {
    auto *mutex = static_cast<pthread_mutex_t *>(shared->lock);
    const int rc = pthread_mutex_lock(mutex);
    // The owner died holding the lock: take it over.  The table itself needs
    // no repair beyond what every owner checks.
    if (rc == EOWNERDEAD) return pthread_mutex_consistent(mutex);
    return rc;
}

int df_os_unlock(DfShared *shared) { return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(shared->lock)); }

int df_os_unlink(const char *path) { return resolve(unlink_call, "unlink", &::unlink)(path); }

int df_os_rename(const char *old_path, const char *new_path) {
    return resolve(rename_call, "rename", &std::rename)(old_path, new_path);
}

int df_os_close(int fd) { return resolve(close_call, "close", &::close)(fd); }

int df_os_fclose(std::FILE *stream) { return resolve(fclose_call, "fclose", &std::fclose)(stream); }

int df_os_real_directory(const char *dir, char *out, std::size_t size) {
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return errno;
    const std::size_t length = std::strlen(resolved);
    if (length >= size) return ENAMETOOLONG;
    std::memcpy(out, resolved, length + 1);
    return 0;
}
