// The platform seam on Windows, where the refusal is the platform's own.
//
// The table is a pagefile-backed named file mapping of exactly
// DF_TABLE_SIZE bytes named "Local\SHAREMEM.VELK1.<user SID>" (with
// ".<namespace>" appended when DF_TABLE_NAMESPACE is set, for tests): a
// Windows object name takes no backslash after its namespace prefix, so the
// backslash inside "\SHAREMEM\VELK1" becomes a dot.  Its lock is a named
// mutex, "<table name>.lock".  A handle is private to the process that
// opened it, so the table's 4-byte lock field cannot hold one: its creator
// writes its own process id there, for diagnosis only; the module never
// reads it and finds the lock by name.
//
// The mutex is created or opened before the mapping, and a mutex is usable
// from its creation on: a process that finds the table by name always has
// its lock, so there is no window at creation.  The objects last while
// any process holds a handle to them; the module keeps its handles for the
// life of the process.
//
// Every object found by name must be owned by the calling user: another
// user could otherwise plant a table whose entries this user's processes
// would carry out with this user's rights, or a lock that is never given up.
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "platform_win32.h"

namespace {

constexpr const char *kNamespaceVariable = "DF_TABLE_NAMESPACE";
constexpr std::size_t kNameSize = 256;
constexpr std::size_t kMaxNamespace = 64;
constexpr std::size_t kSidSize = SECURITY_MAX_SID_SIZE;

// The calling process's user SID, copied into `sid` (kSidSize bytes).
bool current_user(void *sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) &&
                    CopySid(kSidSize, sid, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
    CloseHandle(token);
    return ok;
}

// "S-1-5-21-..." written without the heap (ConvertSidToStringSid allocates).
bool format_sid(void *sid, char *out, std::size_t size) {
    const SID_IDENTIFIER_AUTHORITY *authority = GetSidIdentifierAuthority(sid);
    unsigned long long value = 0;
    for (int i = 0; i < 6; ++i) value = (value << 8) | authority->Value[i];
    int written = std::snprintf(out, size, "S-1-%llu", value);
    if (written <= 0 || static_cast<std::size_t>(written) >= size) return false;
    const int count = *GetSidSubAuthorityCount(sid);
    for (int i = 0; i < count; ++i) {
        const std::size_t used = static_cast<std::size_t>(written);
        const int more =
            std::snprintf(out + used, size - used, "-%lu", static_cast<unsigned long>(*GetSidSubAuthority(sid, i)));
        if (more <= 0 || static_cast<std::size_t>(more) >= size - used) return false;
        written += more;
    }
    return true;
}

// The table's object name (see the file comment).  EINVAL for a namespace
// that is not 1 to 64 letters, digits, '-' or '_': a malformed setting must
// never fall back to the user's real table.
int table_name(char *out, std::size_t size) {
    // "\SHAREMEM\VELK1" in the session's namespace: the leading backslash
    // gives way to "Local\", the inner one to a dot.
    char base[sizeof DF_TABLE_NAME];
    std::size_t n = 0;
    for (const char *c = DF_TABLE_NAME + 1; *c != '\0'; ++c, ++n) base[n] = *c == '\\' ? '.' : *c;
    base[n] = '\0';

    alignas(SID) unsigned char sid[kSidSize];
    char user[192];
    if (!current_user(sid) || !format_sid(sid, user, sizeof user)) return EACCES;

    char space[kMaxNamespace + 1];
    const DWORD length = GetEnvironmentVariableA(kNamespaceVariable, space, sizeof space);
    int written;
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        written = std::snprintf(out, size, "Local\\%s.%s", base, user);
    } else {
        if (length == 0 || length > kMaxNamespace) return EINVAL;
        for (const char *c = space; *c != '\0'; ++c) {
            const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                            *c == '-' || *c == '_';
            if (!ok) return EINVAL;
        }
        written = std::snprintf(out, size, "Local\\%s.%s.%s", base, user, space);
    }
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

int lock_name(char *out, std::size_t size, const char *table) {
    const int written = std::snprintf(out, size, "%s.lock", table);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// Whether an object found by name belongs to the calling user.
bool owned_by_caller(HANDLE object) {
    alignas(SECURITY_DESCRIPTOR) unsigned char descriptor[1024];
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) {
        return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    alignas(SID) unsigned char user[kSidSize];
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr && current_user(user) &&
           EqualSid(owner, user);
}

// The security of the objects this module creates: owned by the calling
// user (not the token's default owner, which may be a group) and usable by
// that user alone.  The buffers live in the caller's frame.
struct Security {
    alignas(SID) unsigned char user[kSidSize];
    alignas(ACL) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + kSidSize];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

bool make_security(Security *security) {
    auto *acl = reinterpret_cast<ACL *>(security->acl);
    if (!current_user(security->user) || !InitializeAcl(acl, sizeof security->acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, security->user) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&security->descriptor, security->user, FALSE) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    security->attributes = {sizeof security->attributes, &security->descriptor, FALSE};
    return true;
}

// Creates the table's lock, or opens it when it exists and is the
// caller's.  Either way the mutex is usable at once.
int open_lock(const char *table, HANDLE *out) {
    char name[kNameSize + 8];
    int rc = lock_name(name, sizeof name, table);
    if (rc != 0) return rc;
    Security security;
    if (!make_security(&security)) return EACCES;
    HANDLE mutex = CreateMutexA(&security.attributes, FALSE, name);
    if (mutex == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    if (GetLastError() == ERROR_ALREADY_EXISTS && !owned_by_caller(mutex)) {
        CloseHandle(mutex);
        return EACCES;
    }
    *out = mutex;
    return 0;
}

int map_table(HANDLE mapping, DfShared *shared, HANDLE mutex) {
    void *view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, DF_TABLE_SIZE);
    if (view == nullptr) return EIO;
    // The mapping's handle is kept with the view: an object loses its name
    // when its last handle closes, even while views of it remain.
    shared->table = static_cast<PendingTable *>(view);
    shared->lock = mutex;
    return 0;
}

// OS error numbers the runtime reports as EACCES, told apart here.
bool sharing_violation(unsigned long os_error) { return os_error == ERROR_SHARING_VIOLATION; }

// The mapping of the C runtime's rename result at the edge: a rename
// refused because the file is open is reported as EBUSY, the module's
// "refused because open"; a real access denial stays EACCES.
int rename_result(int rc, int error, unsigned long os_error) {
    if (rc != 0 && error == EACCES && sharing_violation(os_error)) errno = EBUSY;
    return rc;
}

// The table's name, and its lock created or opened first: a process that
// then finds the table always has a usable lock.
int name_and_lock(char (&name)[kNameSize], HANDLE *mutex) {
    const int rc = table_name(name, sizeof name);
    return rc != 0 ? rc : open_lock(name, mutex);
}

}  // namespace

int df_win32_rename_result(int rc, int error, unsigned long os_error) {
    errno = error;
    return rename_result(rc, error, os_error);
}

int df_os_open_table(DfShared *shared) {
    char name[kNameSize];
    HANDLE mutex = nullptr;
    int rc = name_and_lock(name, &mutex);
    if (rc != 0) return rc;
    // READ_CONTROL: the owner is checked before the table is used.
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name);
    if (mapping == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(mutex);
        return error == ERROR_FILE_NOT_FOUND ? ENOENT : error == ERROR_ACCESS_DENIED ? EACCES : EIO;
    }
    rc = owned_by_caller(mapping) ? map_table(mapping, shared, mutex) : EACCES;
    if (rc != 0) {
        CloseHandle(mapping);
        CloseHandle(mutex);
    }
    return rc;
}

int df_os_create_table(DfShared *shared) {
    char name[kNameSize];
    HANDLE mutex = nullptr;
    int rc = name_and_lock(name, &mutex);
    if (rc != 0) return rc;
    Security security;
    if (!make_security(&security)) {
        CloseHandle(mutex);
        return EACCES;
    }
    // Pagefile-backed, committed and zero-filled by the system.
    HANDLE mapping = CreateFileMappingA(
        INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE | SEC_COMMIT, 0, DF_TABLE_SIZE, name);
    const DWORD error = GetLastError();
    if (mapping == nullptr) {
        rc = error == ERROR_ACCESS_DENIED ? EACCES : EIO;
    } else if (error == ERROR_ALREADY_EXISTS) {
        rc = DF_OS_ALREADY_EXISTS;
        CloseHandle(mapping);
    } else {
        rc = map_table(mapping, shared, mutex);
        if (rc != 0) CloseHandle(mapping);
    }
    if (rc != 0) {
        CloseHandle(mutex);
        return rc;
    }
    shared->table->lock = static_cast<uint32_t>(GetCurrentProcessId());
    return 0;
}

int df_os_lock(DfShared *shared) {
    // WAIT_ABANDONED: the last owner died holding the mutex, which now
    // belongs to the caller.  The table needs no repair beyond what every
    // owner checks.
    const DWORD waited = WaitForSingleObject(static_cast<HANDLE>(shared->lock), INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED ? 0 : EIO;
}

int df_os_unlock(DfShared *shared) { return ReleaseMutex(static_cast<HANDLE>(shared->lock)) ? 0 : EPERM; }

// The runtime's functions are reached through their import slots
// (__imp_NAME) or by their underscore names, never as unlink, rename, close
// or fclose: a program linked with --wrap=NAME has every reference to NAME
// in the static library sent to __wrap_NAME, which is the module again.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int (*__imp_rename)(const char *, const char *);
extern "C" int (*__imp_fclose)(std::FILE *);
// NOLINTEND(bugprone-reserved-identifier)

// The runtime treats a null name as a fatal invalid parameter.
int df_os_unlink(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return _unlink(path);
}

// The runtime's rename never replaces an existing target (EEXIST); that is
// kept.
int df_os_rename(const char *old_path, const char *new_path) {
    if (old_path == nullptr || new_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    SetLastError(0);
    _doserrno = 0;
    const int rc = __imp_rename(old_path, new_path);
    const int error = errno;
    const unsigned long os_error = _doserrno != 0 ? _doserrno : GetLastError();
    return rename_result(rc, error, os_error);
}

int df_os_close(int fd) { return _close(fd); }

int df_os_fclose(std::FILE *stream) { return __imp_fclose(stream); }

// The absolute form of an existing directory.  GetFullPathNameA works on
// the name alone and accepts names that do not exist, so existence is
// checked after; a result that does not fit is ENAMETOOLONG, never a
// failure without an error number.
int df_os_real_directory(const char *dir, char *out, std::size_t size) {
    if (size == 0 || size > MAXDWORD) return EINVAL;
    const DWORD length = GetFullPathNameA(dir, static_cast<DWORD>(size), out, nullptr);
    if (length == 0) return GetLastError() == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG : EINVAL;
    if (length >= size) return ENAMETOOLONG;
    // The resolved name keeps a trailing separator when dir had one; without
    // it, a plain file is found as such and reported as ENOTDIR.
    std::size_t end = length;
    while (end > 3 && (out[end - 1] == '\\' || out[end - 1] == '/')) --end;
    const char kept = out[end];
    out[end] = '\0';
    const DWORD attributes = GetFileAttributesA(out);
    const DWORD error = GetLastError();
    out[end] = kept;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
               : error == ERROR_FILENAME_EXCED_RANGE                          ? ENAMETOOLONG
               : error == ERROR_ACCESS_DENIED                                 ? EACCES
                                                                              : EINVAL;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}
