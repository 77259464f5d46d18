// The shared table on POSIX systems, its lock object and their names.
//
// The table is a POSIX shared-memory object of exactly DF_TABLE_SIZE bytes
// named "/SHAREMEM.VELK1.<euid>" (with ".<namespace>" appended when
// DF_TABLE_NAMESPACE is set, for tests).  Its lock is a robust mutex
// (lock.cpp) in a second object named "<table name>.lock.<8 hex digits>";
// the table's 4-byte lock field holds that 32-bit number.  The same object
// holds, after the mutex, the companion: the identity of the file each
// slot is about.
//
// A new table is built under a temporary name and published (the system's
// publish hook; link() on Linux), which fails when the name is taken: no
// process can find a table whose lock is not ready yet, and of two creators
// exactly one wins.  Every object's storage is reserved (posix_fallocate)
// before it is mapped, so that a full file system makes attaching fail
// instead of a later SIGBUS.
//
// Every object found by name is checked before it is mapped: owned by the
// effective user, writable by nobody else, a regular file of the expected
// size.  Another user could otherwise plant a table whose entries this
// user's processes would carry out with this user's rights.
//
//   Names            df_os_getenv, df_os_table_name, the lock's name
//   Objects          checking, mapping and creating one
//   The table        df_os_current_user, df_os_open_table, df_os_create_table
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "unix.h"

using df_unix::kLockSize;
using df_unix::kNameSize;
using df_unix::LockObject;

// ---------------------------------------------------------------------------
// Names.

int df_os_getenv(const char *name, char *out, std::size_t size) {
    const char *value = df_unix::trusted_getenv(name);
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

namespace {

int lock_name(char *out, std::size_t size, const char *table, uint32_t id) {
    const int written = std::snprintf(out, size, "%s.lock.%08x", table, static_cast<unsigned>(id));
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// ---------------------------------------------------------------------------
// Objects.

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
    const int fd = df_unix::sys_shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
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
    df_unix::close_quietly(fd);
    return rc;
}

// Whether the lock object `name`, of another size than this version's,
// is one that another version of the module made: its companion, after
// the mutex as in every version, starts with the same magic number.
bool other_version(const char *name) {
    const int fd = df_unix::sys_shm_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    uint32_t magic = 0;
    const bool read_it =
        pread(fd, &magic, sizeof magic, static_cast<off_t>(offsetof(LockObject, companion))) == sizeof magic;
    df_unix::close_quietly(fd);
    return read_it && magic == DF_COMPANION_MAGIC;
}

// Creates a new object that no other may hold yet, zero-filled and with
// its storage reserved, mode 0600 whatever the umask, and maps it.  EEXIST
// when the name is taken; nothing is left behind on any failure.
int map_new(const char *name, std::size_t size, void **out) {
    const int fd = df_unix::sys_shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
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
    df_unix::close_quietly(fd);
    if (rc != 0) shm_unlink(name);
    return rc;
}

// Creates a lock object under a fresh number, with its mutex and an empty
// companion.
int create_lock(const char *table, uint32_t *id, char *lock, std::size_t size, LockObject **out) {
    int rc = EEXIST;
    void *mapped = nullptr;
    for (int attempt = 0; attempt < 16 && rc == EEXIST; ++attempt) {
        *id = df_unix::random_id();
        rc = lock_name(lock, size, table, *id);
        if (rc == 0) rc = map_new(lock, kLockSize, &mapped);
    }
    if (rc != 0) return rc;
    auto *object = static_cast<LockObject *>(mapped);
    rc = df_unix::init_mutex(&object->mutex);
    if (rc != 0) {
        munmap(mapped, kLockSize);
        shm_unlink(lock);
        return rc;
    }
    object->companion.magic = DF_COMPANION_MAGIC;
    object->companion.format = DF_COMPANION_FORMAT;
    *out = object;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table.

DfUser df_os_current_user() { return DfUser{static_cast<uint64_t>(geteuid())}; }

// Only root takes another user's id; a set-id program goes back and forth
// between its real and its saved ids.
bool df_os_user_may_change() { return getuid() == 0 || geteuid() != getuid() || getegid() != getgid(); }

int df_os_open_table(const char *name, DfAttachment *shared) {
    void *table = nullptr;
    int rc = map_existing(name, DF_TABLE_SIZE, &table);
    if (rc != 0) return rc;

    // From here on the table exists: what is wrong is said, never taken
    // for a missing table (that would create none and record nothing).
    auto *pending = static_cast<PendingTable *>(table);
    const uint32_t id = __atomic_load_n(&pending->lock, __ATOMIC_ACQUIRE);
    char lock[kNameSize + 16];
    void *mapped = nullptr;
    rc = id == 0 ? ENOLCK : lock_name(lock, sizeof lock, name, id);
    if (rc == 0) {
        rc = map_existing(lock, kLockSize, &mapped);
        if (rc == ENOENT) rc = ENOLCK;
        if (rc == EINVAL) rc = other_version(lock) ? DF_EFORMAT : ENOLCK;
    }
    auto *object = static_cast<LockObject *>(mapped);
    if (rc == 0 && object == nullptr) rc = ENOLCK;
    if (rc == 0 && (object->companion.magic != DF_COMPANION_MAGIC || object->companion.format != DF_COMPANION_FORMAT)) {
        munmap(mapped, kLockSize);
        rc = DF_EFORMAT;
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

int df_os_create_table(const char *name, DfAttachment *shared) {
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
        rc = df_unix::publish(temporary, name);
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
