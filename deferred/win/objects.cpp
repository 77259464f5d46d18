// The shared table on Windows, its lock and its companion, and their names.
//
// The table is a pagefile-backed named file mapping of exactly
// DF_TABLE_SIZE bytes named "Local\SHAREMEM.VELK1.<user SID>" (with
// ".<namespace>" appended when DF_TABLE_NAMESPACE is set, for tests): a
// Windows object name takes no backslash after its namespace prefix, so the
// backslash inside "\SHAREMEM\VELK1" becomes a dot.  Its lock is a named
// mutex, "<table name>.lock", and the companion (the entries' identities)
// a second pagefile mapping, "<table name>.companion".  A handle is private
// to the process that opened it, so the table's 4-byte lock field cannot
// hold one: its creator writes its own process id there, for diagnosis
// only; the module never reads it and finds the lock by name.
//
// The mutex and the companion are created or opened before the table's
// mapping, and the companion is initialised by whoever finds it blank
// (every writer writes the same values): a process that finds the table by
// name always has its lock and an initialised companion.  The objects last
// while any process holds a handle to them; the module keeps its handles
// for the life of the process.  Pagefile mappings are committed when they
// are created, so a lack of memory fails the creation, never a later access.
//
//   Objects     the lock, a view, the companion, releasing a failed attach
//   Names       df_os_getenv, df_os_table_name
//   The table   df_os_open_table, df_os_create_table, df_os_lock, df_os_unlock
#include <cerrno>
#include <cstdio>

#include "win.h"

using df_win::effective_user;
using df_win::format_sid;
using df_win::kCompanionSuffix;
using df_win::kLockSuffix;
using df_win::kNameSize;
using df_win::kSidSize;
using df_win::make_security;
using df_win::os_errno;
using df_win::owned_by_caller;
using df_win::Security;
using df_win::suffixed;

namespace {

// Creates the table's lock, or opens it when it exists and is the
// caller's.  Either way the mutex is usable at once.
int open_lock(const char *table, const Security &security, HANDLE *out) {
    char name[kNameSize + 16];
    const int rc = suffixed(name, sizeof name, table, kLockSuffix);
    if (rc != 0) return rc;
    SECURITY_ATTRIBUTES attributes = security.attributes;
    HANDLE mutex = df_win::create_mutex(&attributes, FALSE, name);
    if (mutex == nullptr) return os_errno(GetLastError());
    if (GetLastError() == ERROR_ALREADY_EXISTS && !owned_by_caller(mutex)) {
        CloseHandle(mutex);
        return EACCES;
    }
    *out = mutex;
    return 0;
}

// A view of `size` bytes of `mapping`: fails when the object is smaller,
// as one planted under the name may be.
int map_view(HANDLE mapping, std::size_t size, void **view) {
    *view = df_win::map_view_of_file(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    return *view == nullptr ? os_errno(GetLastError()) : 0;
}

// Creates the companion, or opens it when it exists and is the caller's,
// and initialises it when it is blank.  Every process that initialises it
// writes the same values, so two creators at once cannot disagree; one
// with another magic or format word is not this build's and is not used.
int open_companion(const char *table, const Security &security, DfCompanion **out, HANDLE *out_mapping) {
    char name[kNameSize + 16];
    int rc = suffixed(name, sizeof name, table, kCompanionSuffix);
    if (rc != 0) return rc;
    SECURITY_ATTRIBUTES attributes = security.attributes;
    HANDLE mapping = df_win::create_file_mapping(
        INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE | SEC_COMMIT, 0, sizeof(DfCompanion), name);
    if (mapping == nullptr) return os_errno(GetLastError());
    if (GetLastError() == ERROR_ALREADY_EXISTS && !owned_by_caller(mapping)) {
        CloseHandle(mapping);
        return EACCES;
    }
    void *view = nullptr;
    rc = map_view(mapping, sizeof(DfCompanion), &view);
    if (rc != 0) {
        CloseHandle(mapping);
        return rc;
    }
    auto *companion = static_cast<DfCompanion *>(view);
    auto *magic = reinterpret_cast<volatile int32_t *>(&companion->magic);
    if (df_os_load(magic) == 0) {
        companion->format = DF_COMPANION_FORMAT;
        df_os_store(magic, static_cast<int32_t>(DF_COMPANION_MAGIC));
    }
    if (companion->magic != DF_COMPANION_MAGIC || companion->format != DF_COMPANION_FORMAT) {
        df_win::unmap_view_of_file(view);
        CloseHandle(mapping);
        return DF_EFORMAT;
    }
    // The mapping's handle is kept with the view: an object loses its name
    // when its last handle closes, even while views of it remain.
    *out = companion;
    *out_mapping = mapping;
    return 0;
}

// The lock and the companion of table `name`, both usable, into *shared;
// the companion's mapping handle into *companion_mapping.
int lock_and_companion(const char *name, const Security &security, DfAttachment *shared, HANDLE *companion_mapping) {
    HANDLE mutex = nullptr;
    int rc = open_lock(name, security, &mutex);
    if (rc != 0) return rc;
    DfCompanion *companion = nullptr;
    rc = open_companion(name, security, &companion, companion_mapping);
    if (rc != 0) {
        CloseHandle(mutex);
        return rc;
    }
    shared->lock = mutex;
    shared->companion = companion;
    return 0;
}

// Gives back everything a failed open or creation took.
void release(DfAttachment *shared, HANDLE companion_mapping, HANDLE table_mapping) {
    if (shared->table != nullptr) df_win::unmap_view_of_file(shared->table);
    if (table_mapping != nullptr) CloseHandle(table_mapping);
    if (shared->companion != nullptr) df_win::unmap_view_of_file(shared->companion);
    if (companion_mapping != nullptr) CloseHandle(companion_mapping);
    if (shared->lock != nullptr) CloseHandle(static_cast<HANDLE>(shared->lock));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names.

int df_win::suffixed(char *out, std::size_t size, const char *table, const char *suffix) {
    const int written = std::snprintf(out, size, "%s%s", table, suffix);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// No Windows program runs with rights its caller lacks the way a setuid
// program does, so the environment is always the caller's own.
int df_os_getenv(const char *name, char *out, std::size_t size) {
    if (name == nullptr || out == nullptr || size == 0 || size > MAXDWORD) return EINVAL;
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableA(name, out, static_cast<DWORD>(size));
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return ENOENT;
        out[0] = '\0';
        return 0;
    }
    return length < size ? 0 : ENAMETOOLONG;
}

int df_os_table_name(const char *space, char *out, std::size_t size) {
    if (out == nullptr || size == 0) return EINVAL;
    // "\SHAREMEM\VELK1" in the session's namespace: the leading backslash
    // gives way to "Local\", the inner one to a dot.
    char base[sizeof DF_TABLE_NAME];
    std::size_t n = 0;
    for (const char *c = DF_TABLE_NAME + 1; *c != '\0'; ++c, ++n) base[n] = *c == '\\' ? '.' : *c;
    base[n] = '\0';

    alignas(SID) unsigned char sid[kSidSize];
    char user[192];
    if (!effective_user(sid) || !format_sid(sid, user, sizeof user)) return EACCES;
    const int written = space == nullptr ? std::snprintf(out, size, "Local\\%s.%s", base, user)
                                         : std::snprintf(out, size, "Local\\%s.%s.%s", base, user, space);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// ---------------------------------------------------------------------------
// The shared table.

int df_os_open_table(const char *name, DfAttachment *shared) {
    if (name == nullptr || shared == nullptr) return EINVAL;
    Security security;
    if (!make_security(&security)) return EACCES;
    DfAttachment found{};
    HANDLE companion_mapping = nullptr;
    int rc = lock_and_companion(name, security, &found, &companion_mapping);
    if (rc != 0) return rc;
    // READ_CONTROL: the owner is checked before the table is used.
    HANDLE mapping = df_win::open_file_mapping(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name);
    if (mapping == nullptr) {
        rc = os_errno(GetLastError());
    } else if (!owned_by_caller(mapping)) {
        rc = EACCES;
    } else {
        void *view = nullptr;
        rc = map_view(mapping, DF_TABLE_SIZE, &view);
        found.table = static_cast<PendingTable *>(view);
    }
    if (rc != 0) {
        release(&found, companion_mapping, mapping);
        return rc;
    }
    *shared = found;
    return 0;
}

int df_os_create_table(const char *name, DfAttachment *shared) {
    if (name == nullptr || shared == nullptr) return EINVAL;
    Security security;
    if (!make_security(&security)) return EACCES;
    DfAttachment made{};
    HANDLE companion_mapping = nullptr;
    int rc = lock_and_companion(name, security, &made, &companion_mapping);
    if (rc != 0) return rc;
    // Pagefile-backed, committed and zero-filled by the system.
    SECURITY_ATTRIBUTES attributes = security.attributes;
    HANDLE mapping = df_win::create_file_mapping(
        INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE | SEC_COMMIT, 0, DF_TABLE_SIZE, name);
    const DWORD error = GetLastError();
    if (mapping == nullptr) {
        rc = os_errno(error);
    } else if (error == ERROR_ALREADY_EXISTS) {
        rc = EEXIST;
    } else {
        void *view = nullptr;
        rc = map_view(mapping, DF_TABLE_SIZE, &view);
        made.table = static_cast<PendingTable *>(view);
    }
    if (rc != 0) {
        release(&made, companion_mapping, mapping);
        return rc;
    }
    made.table->lock = static_cast<uint32_t>(GetCurrentProcessId());
    *shared = made;
    return 0;
}

int df_os_lock(DfAttachment *shared, int timeout_ms) {
    const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    // WAIT_ABANDONED: the last owner died holding the mutex, which now
    // belongs to the caller.  The table needs no repair beyond what every
    // owner checks.
    const DWORD waited = WaitForSingleObject(static_cast<HANDLE>(shared->lock), wait);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return 0;
    return waited == WAIT_TIMEOUT ? DF_ETIMEDOUT : EINVAL;
}

int df_os_unlock(DfAttachment *shared) { return ReleaseMutex(static_cast<HANDLE>(shared->lock)) ? 0 : EPERM; }
