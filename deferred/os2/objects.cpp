// The shared table on OS/2: the named shared memory "\SHAREMEM\VELK1" of
// 52,008 bytes, found and created with the calls and flags that other
// programs using the table rely on, its lock an unnamed shared mutex
// semaphore whose handle stands in the table's `lock` field, and the
// module's companion in shared memory of its own beside it.
//
// OS/2 has one user, so the table has no per-user name.
#include <cstdio>
#include <cstring>

#include "os2.h"

namespace {

// First PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_ANY (high
// memory allowed), then the same without OBJ_ANY, as other programs do.
const ULONG kFlagsAny = 0x417;
const ULONG kFlagsLow = 0x17;

// The companion's name: the table's with a suffix that no namespace can
// spell (a namespace has only letters, digits, '-' and '_').
const char kCompanionSuffix[] = "!COMPANION";

// How long an opener waits for a creator to store the lock's handle
// (between DosAllocSharedMem and DosCreateMutexSem of another process).
const int kLockWaitMs = 1000;

int companion_name(const char *table, char *out, std::size_t size) {
    const int written = std::snprintf(out, size, "%s%s", table, kCompanionSuffix);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// Finds the companion, or creates it when the table's creator did not (a
// program that uses the table without the module).  A companion of this
// module's layout is all zero when new: its magic and format are written
// by whoever comes first, with the same values.
int attach_companion(const char *table, DfCompanion **out) {
    char name[CCHMAXPATH + sizeof kCompanionSuffix];
    int rc = companion_name(table, name, sizeof name);
    if (rc != 0) return rc;
    PVOID at = NULL;
    APIRET os = DF_OS2_CALL(DfGetNamedSharedMemCall, DF_OS2_GET_NAMED_SHARED_MEM)(
        &at, reinterpret_cast<PSZ>(name), PAG_READ | PAG_WRITE);
    if (os != NO_ERROR) {
        os = DF_OS2_CALL(DfAllocSharedMemCall, DF_OS2_ALLOC_SHARED_MEM)(
            &at, reinterpret_cast<PSZ>(name), sizeof(DfCompanion), PAG_READ | PAG_WRITE | PAG_COMMIT);
        if (os == ERROR_ALREADY_EXISTS)
            os = DF_OS2_CALL(DfGetNamedSharedMemCall, DF_OS2_GET_NAMED_SHARED_MEM)(
                &at, reinterpret_cast<PSZ>(name), PAG_READ | PAG_WRITE);
    }
    if (os != NO_ERROR) return df_os2_errno(os);
    DfCompanion *companion = static_cast<DfCompanion *>(at);
    if (companion->magic == 0 && companion->format == 0) {
        companion->magic = DF_COMPANION_MAGIC;
        companion->format = DF_COMPANION_FORMAT;
    }
    if (companion->magic != DF_COMPANION_MAGIC || companion->format != DF_COMPANION_FORMAT) return DF_EFORMAT;
    *out = companion;
    return 0;
}

// Opens the table's lock for this process from its field and checks it.
// A lock not yet stored by a creator that is still at work is waited
// for, briefly; a creator that died there left a table without a lock,
// which stays unusable.  ENOLCK for a table whose lock is missing or is
// no semaphore (its `lock` field overwritten): the table exists, so none
// is created over it.
int open_lock(PendingTable *table, HMTX *out) {
    const uint64_t since = df_os_now_ms();
    while (df_os_load(reinterpret_cast<volatile int32_t *>(&table->lock)) == 0) {
        if (df_os_now_ms() - since >= kLockWaitMs) return ENOLCK;
        DosSleep(1);
    }
    // On the field itself, as other programs call it: the handle is read
    // from it and written back.
    (void)DF_OS2_CALL(DfOpenMutexSemCall, DF_OS2_OPEN_MUTEX_SEM)(NULL, reinterpret_cast<PHMTX>(&table->lock));
    const HMTX handle = static_cast<HMTX>(table->lock);
    PID pid = 0;
    TID tid = 0;
    ULONG count = 0;
    const APIRET os = DF_OS2_CALL(DfQueryMutexSemCall, DF_OS2_QUERY_MUTEX_SEM)(handle, &pid, &tid, &count);
    if (os != NO_ERROR && os != ERROR_SEM_OWNER_DIED) return ENOLCK;
    *out = handle;
    return 0;
}

int finish(const char *name, PendingTable *table, DfAttachment *shared) {
    HMTX lock = 0;
    int rc = open_lock(table, &lock);
    DfCompanion *companion = NULL;
    if (rc == 0) rc = attach_companion(name, &companion);
    if (rc != 0) return rc;
    shared->table = table;
    shared->companion = companion;
    shared->lock = reinterpret_cast<void *>(lock);
    return 0;
}

}  // namespace

// "\SHAREMEM\VELK1", or "\SHAREMEM\VELK1.<space>" for a namespace.
int df_os_table_name(const char *space, char *out, std::size_t size) {
    if (out == NULL || size == 0) return EINVAL;
    const int written = space == NULL ? std::snprintf(out, size, "%s", DF_TABLE_NAME)
                                      : std::snprintf(out, size, "%s.%s", DF_TABLE_NAME, space);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

DfUser df_os_current_user() {
    DfUser user;
    user.key = 1;
    return user;
}

// One user, who never changes.
bool df_os_user_may_change() { return false; }

// The platform never refuses its named shared memory to a process, so
// nothing found under the name is distrusted.
int df_os_open_table(const char *name, DfAttachment *shared) {
    if (name == NULL || shared == NULL) return EINVAL;
    PVOID at = NULL;
    const APIRET os = DF_OS2_CALL(DfGetNamedSharedMemCall, DF_OS2_GET_NAMED_SHARED_MEM)(
        &at, const_cast<PSZ>(name), PAG_READ | PAG_WRITE);
    if (os != NO_ERROR) return ENOENT;
    return finish(name, static_cast<PendingTable *>(at), shared);
}

// The object is committed and zero-filled by the platform; the mutex is
// created unowned, its handle stored straight into `lock`.  Losing the race
// to create it is EEXIST: the algorithm then finds it by name.  A table
// whose mutex cannot be created stays without a usable lock, as other
// programs leave it; the shared memory cannot be taken back from those
// that found it meanwhile.
int df_os_create_table(const char *name, DfAttachment *shared) {
    if (name == NULL || shared == NULL) return EINVAL;
    PVOID at = NULL;
    APIRET os = DF_OS2_CALL(DfAllocSharedMemCall, DF_OS2_ALLOC_SHARED_MEM)(
        &at, const_cast<PSZ>(name), DF_TABLE_SIZE, kFlagsAny);
    if (os == ERROR_ALREADY_EXISTS) return EEXIST;
    if (os != NO_ERROR)
        os = DF_OS2_CALL(DfAllocSharedMemCall, DF_OS2_ALLOC_SHARED_MEM)(
            &at, const_cast<PSZ>(name), DF_TABLE_SIZE, kFlagsLow);
    if (os == ERROR_ALREADY_EXISTS) return EEXIST;
    if (os != NO_ERROR) return df_os2_errno(os);
    PendingTable *table = static_cast<PendingTable *>(at);
    os = DF_OS2_CALL(DfCreateMutexSemCall, DF_OS2_CREATE_MUTEX_SEM)(
        NULL, reinterpret_cast<PHMTX>(&table->lock), DC_SEM_SHARED, FALSE);
    if (os != NO_ERROR) return df_os2_errno(os);
    return finish(name, table, shared);
}

// ERROR_SEM_OWNER_DIED: the last owner ended holding the semaphore, which
// now belongs to the caller; every owner checks the table anyway.
int df_os_lock(DfAttachment *shared, int timeout_ms) {
    const ULONG wait = timeout_ms < 0 ? SEM_INDEFINITE_WAIT : static_cast<ULONG>(timeout_ms);
    const APIRET os =
        DF_OS2_CALL(DfRequestMutexSemCall, DF_OS2_REQUEST_MUTEX_SEM)(reinterpret_cast<HMTX>(shared->lock), wait);
    if (os == NO_ERROR || os == ERROR_SEM_OWNER_DIED) return 0;
    return os == ERROR_TIMEOUT ? DF_ETIMEDOUT : EINVAL;
}

int df_os_unlock(DfAttachment *shared) {
    return DF_OS2_CALL(DfReleaseMutexSemCall, DF_OS2_RELEASE_MUTEX_SEM)(reinterpret_cast<HMTX>(shared->lock)) ==
                   NO_ERROR
               ? 0
               : EPERM;
}
