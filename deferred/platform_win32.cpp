// The platform seam on Windows, where the refusal is the platform's own.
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
// Every object found by name must be owned by the calling user: another
// user could otherwise plant a table whose entries this user's processes
// would carry out with this user's rights, or a lock that is never given up.
//
// "Refused because the file is open" is the platform's sharing violation
// (OS error 32), and for a removal also the access denial (OS error 5)
// that a mapped image (a running program) gets: told apart from a
// read-only file, a directory and a real access denial by the file's
// attributes and by opening it for deletion.
//
// A recorded entry is carried out through handles: its directory opened by
// name without following a final reparse point and checked against the
// recorded identity, the file opened relative to that directory handle
// (NtCreateFile with a root directory, the platform's openat) and checked
// too, then removed or renamed through its own handle.
#include <windows.h>
#include <winternl.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform.h"
#include "platform_win32.h"

namespace {

constexpr std::size_t kNameSize = 256;
constexpr std::size_t kSidSize = SECURITY_MAX_SID_SIZE;
constexpr const char *kLockSuffix = ".lock";
constexpr const char *kCompanionSuffix = ".companion";

// NTSTATUS values the carrying out tells apart (ntstatus.h clashes with
// windows.h).
constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Open the name itself, never what a reparse point at it points to; the
// backup flag is what lets a directory be opened at all.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// ---------------------------------------------------------------------------
// The user.

// The SID of `token`'s user, copied into `sid` (kSidSize bytes).
bool token_user(HANDLE token, void *sid) {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    return GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) &&
           CopySid(kSidSize, sid, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
}

// The process's own user, read once: a process's primary token cannot be
// replaced once it runs.
SRWLOCK process_user_lock = SRWLOCK_INIT;
alignas(SID) unsigned char process_user[kSidSize];
bool process_user_read = false;

bool copy_process_user(void *sid) {
    AcquireSRWLockExclusive(&process_user_lock);
    if (!process_user_read) {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            process_user_read = token_user(token, process_user);
            CloseHandle(token);
        }
    }
    const bool ok = process_user_read && CopySid(kSidSize, sid, process_user);
    ReleaseSRWLockExclusive(&process_user_lock);
    return ok;
}

// The SID of the user the calling thread acts as: its impersonation token's
// when it has one, the process's otherwise (then one system call: the
// question whether the thread impersonates).  Copied into `sid` (kSidSize).
bool effective_user(void *sid) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return GetLastError() == ERROR_NO_TOKEN && copy_process_user(sid);
    }
    const bool ok = token_user(token, sid);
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

// ---------------------------------------------------------------------------
// The shared objects.

int suffixed(char *out, std::size_t size, const char *table, const char *suffix) {
    const int written = std::snprintf(out, size, "%s%s", table, suffix);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

// errno for what GetLastError says about a system object or a file.
int os_errno(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NO_SYSTEM_RESOURCES:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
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
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr && effective_user(user) &&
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
    if (!effective_user(security->user) || !InitializeAcl(acl, sizeof security->acl, ACL_REVISION) ||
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
int open_lock(const char *table, const Security &security, HANDLE *out) {
    char name[kNameSize + 16];
    const int rc = suffixed(name, sizeof name, table, kLockSuffix);
    if (rc != 0) return rc;
    SECURITY_ATTRIBUTES attributes = security.attributes;
    HANDLE mutex = CreateMutexA(&attributes, FALSE, name);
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
    *view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    return *view == nullptr ? os_errno(GetLastError()) : 0;
}

// Creates the companion, or opens it when it exists and is the caller's,
// and initialises it when it is blank.  Every process that initialises it
// writes the same values, so two creators at once cannot disagree; one
// with another magic or version is not this module's and is not used.
int open_companion(const char *table, const Security &security, DfCompanion **out, HANDLE *out_mapping) {
    char name[kNameSize + 16];
    int rc = suffixed(name, sizeof name, table, kCompanionSuffix);
    if (rc != 0) return rc;
    SECURITY_ATTRIBUTES attributes = security.attributes;
    HANDLE mapping = CreateFileMappingA(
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
        companion->version = DF_COMPANION_VERSION;
        df_os_store(magic, static_cast<int32_t>(DF_COMPANION_MAGIC));
    }
    if (companion->magic != DF_COMPANION_MAGIC || companion->version != DF_COMPANION_VERSION) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        return EACCES;
    }
    // The mapping's handle is kept with the view: an object loses its name
    // when its last handle closes, even while views of it remain.
    *out = companion;
    *out_mapping = mapping;
    return 0;
}

// The lock and the companion of table `name`, both usable, into *shared;
// the companion's mapping handle into *companion_mapping.
int lock_and_companion(const char *name, const Security &security, DfShared *shared, HANDLE *companion_mapping) {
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
void release(DfShared *shared, HANDLE companion_mapping, HANDLE table_mapping) {
    if (shared->table != nullptr) UnmapViewOfFile(shared->table);
    if (table_mapping != nullptr) CloseHandle(table_mapping);
    if (shared->companion != nullptr) UnmapViewOfFile(shared->companion);
    if (companion_mapping != nullptr) CloseHandle(companion_mapping);
    if (shared->lock != nullptr) CloseHandle(static_cast<HANDLE>(shared->lock));
}

// ---------------------------------------------------------------------------
// The C runtime.

using RenameCall = int(__cdecl *)(const char *, const char *);
using FcloseCall = int(__cdecl *)(std::FILE *);
using NtCreateFileCall = NTSTATUS(NTAPI *)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                           ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileCall = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// The function `name` of the module that holds `known`, looked up once.
// The C runtime's rename and fclose are reached this way: a program linked
// with --wrap=rename (or fclose) has its references to those names sent
// to the module's wrappers, and the module would call itself.
template <typename Call>
Call resolve(void *volatile *cache, const void *known, const char *name) {
    void *call = df_os_load_pointer(cache);
    if (call == nullptr) {
        HMODULE module = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(known),
                               &module)) {
            call = reinterpret_cast<void *>(GetProcAddress(module, name));
        }
        if (call != nullptr) df_os_store_pointer(cache, call);
    }
    return reinterpret_cast<Call>(call);
}

void *volatile rename_cache = nullptr;
void *volatile fclose_cache = nullptr;
void *volatile create_cache = nullptr;
void *volatile set_information_cache = nullptr;

// _close lives in the C runtime's DLL: its address names that module.
const void *runtime_module_address() { return reinterpret_cast<const void *>(&_close); }
const void *ntdll_address() { return reinterpret_cast<const void *>(GetModuleHandleA("ntdll.dll")); }

int runtime_unlink(const char *path) { return _unlink(path); }

int runtime_rename(const char *old_path, const char *new_path) {
    const auto call = resolve<RenameCall>(&rename_cache, runtime_module_address(), "rename");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(old_path, new_path);
}

int runtime_close(int fd) { return _close(fd); }

int runtime_fclose(std::FILE *stream) {
    const auto call = resolve<FcloseCall>(&fclose_cache, runtime_module_address(), "fclose");
    if (call == nullptr) {
        errno = ENOSYS;
        return EOF;
    }
    return call(stream);
}

// ---------------------------------------------------------------------------
// Paths.

bool is_drive(const char *path) {
    const char c = path[0];
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':';
}

bool has_trailing_separator(const char *path) {
    const std::size_t length = std::strlen(path);
    return length > df_os_prefix_length(path, length) && df_os_is_separator(path[length - 1]);
}

// The parts of an absolute path: its directory (with its separator, so a
// root stays a root) and its final name without trailing separators.
struct Split {
    char dir[DF_PATH_SIZE];
    char name[DF_PATH_SIZE];
};

bool split(const char *path, Split *out) {
    const std::size_t length = std::strlen(path);
    if (length >= DF_PATH_SIZE) return false;
    const std::size_t prefix = df_os_prefix_length(path, length);
    std::size_t end = length;
    while (end > prefix && df_os_is_separator(path[end - 1])) --end;
    std::size_t start = end;
    while (start > prefix && !df_os_is_separator(path[start - 1])) --start;
    if (start == end || start == 0) return false;
    std::memcpy(out->dir, path, start);
    out->dir[start] = '\0';
    std::memcpy(out->name, path + start, end - start);
    out->name[end - start] = '\0';
    return true;
}

// What identifies a file: its volume and its number there.  NTFS numbers
// carry a sequence number that changes when a number is reused.  (The
// creation time cannot help where they do not: Wine derives it from the
// modification time, so it changes when the file is written.)
struct FileId {
    uint64_t volume;
    uint64_t file;
    DWORD attributes;
};

using NtQueryInformationFileCall = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
void *volatile query_cache = nullptr;

// The file's number and, unless only the number is wanted, its attributes,
// which the system keeps with the file (cheap to read; the volume's serial
// number is not: see volume_of).
bool read_id(HANDLE handle, FileId *id, bool number_only = false) {
    constexpr ULONG kFileInternalInformation = 6;
    constexpr ULONG kFileAttributeTagInformation = 35;
    const auto query = resolve<NtQueryInformationFileCall>(&query_cache, ntdll_address(), "NtQueryInformationFile");
    LARGE_INTEGER number{};
    struct {
        ULONG attributes;
        ULONG reparse_tag;
    } tag{};
    IO_STATUS_BLOCK io{};
    if (query == nullptr || query(handle, &io, &number, sizeof number, kFileInternalInformation) != kStatusSuccess ||
        (!number_only && query(handle, &io, &tag, sizeof tag, kFileAttributeTagInformation) != kStatusSuccess)) {
        return false;
    }
    id->file = static_cast<uint64_t>(number.QuadPart);
    id->attributes = tag.attributes;
    return true;
}

// The serial numbers of the volumes of directories seen lately, by the
// directory's name and number: asking the system takes a millisecond
// under Wine, and every walk asks for each entry's directories.  A
// directory found under the same name with the same number is taken to
// be on the same volume.
struct VolumeSeen {
    uint64_t dir_file;
    uint64_t volume;
    char dir[DF_PATH_SIZE];
};
constexpr int kVolumesSeen = 16;
SRWLOCK volumes_lock = SRWLOCK_INIT;
VolumeSeen volumes_seen[kVolumesSeen];
int volumes_next = 0;

bool volume_of(HANDLE dir_handle, const char *dir, uint64_t dir_file, uint64_t *volume) {
    const std::size_t length = std::strlen(dir);
    if (length >= DF_PATH_SIZE) return false;
    AcquireSRWLockShared(&volumes_lock);
    bool found = false;
    for (const VolumeSeen &seen : volumes_seen) {
        if (seen.dir[0] != '\0' && seen.dir_file == dir_file && std::strcmp(seen.dir, dir) == 0) {
            *volume = seen.volume;
            found = true;
            break;
        }
    }
    ReleaseSRWLockShared(&volumes_lock);
    if (found) return true;
    DWORD serial = 0;
    if (!GetVolumeInformationByHandleW(dir_handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return false;
    *volume = serial;
    AcquireSRWLockExclusive(&volumes_lock);
    VolumeSeen &slot = volumes_seen[volumes_next];
    volumes_next = (volumes_next + 1) % kVolumesSeen;
    slot.dir_file = dir_file;
    slot.volume = serial;
    std::memcpy(slot.dir, dir, length + 1);
    ReleaseSRWLockExclusive(&volumes_lock);
    return true;
}

// Opens `path` itself (a reparse point is not followed) with `access` and
// every sharing, so that a holder's own sharing decides the answer.
HANDLE open_no_follow(const char *path, DWORD access) {
    return CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
}

// The identity of the file `path` names, which is on volume `volume` (a
// file is on the volume of its directory: its final name, a mount point
// included, is opened itself, not followed); 0 or an errno value.
int identify_in(const char *path, uint64_t volume, FileId *id) {
    HANDLE handle = open_no_follow(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) return os_errno(GetLastError());
    const bool ok = read_id(handle, id);
    CloseHandle(handle);
    id->volume = volume;
    return ok ? 0 : EIO;
}

// The identity of the directory `dir`, its volume included.
int identify_directory(const char *dir, FileId *id) {
    HANDLE handle = open_no_follow(dir, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) return os_errno(GetLastError());
    int rc = read_id(handle, id) && volume_of(handle, dir, id->file, &id->volume) ? 0 : EIO;
    if (rc == 0 && (id->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) rc = ENOTDIR;
    CloseHandle(handle);
    return rc;
}

bool same_file(const FileId &id, uint64_t volume, uint64_t file) { return id.volume == volume && id.file == file; }

// A name in the code page the runtime's narrow file functions use, for
// the native calls that take UTF-16.
bool widen(const char *name, wchar_t *out, int size) {
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int n = MultiByteToWideChar(code_page, 0, name, -1, out, size);
    return n > 1;
}

// ---------------------------------------------------------------------------
// What counts as "in use".

// Whether this user may open `path` for deletion.  The access check comes
// before the sharing check, so a denial shows even while a holder refuses
// sharing (which is the answer expected here, and allowed).
bool may_delete(const char *path) {
    HANDLE handle = open_no_follow(path, DELETE | FILE_READ_ATTRIBUTES);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    return GetLastError() != ERROR_ACCESS_DENIED;
}

// A removal refused with OS error 5 may be a running program (its image is
// mapped), a read-only file, a directory, a file already being removed or
// a real denial.  Only the first is "in use": the file is neither
// read-only nor a directory, can be opened for deletion, and still cannot
// be marked for it.  When marking it succeeds, whatever stood in the way
// has gone and the removal is done now.
enum class Denied { kOther, kInUse, kRemoved };

Denied classify_denied_removal(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        return Denied::kOther;
    }
    HANDLE handle = open_no_follow(path, DELETE | FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION ? Denied::kInUse : Denied::kOther;
    }
    Denied result = Denied::kOther;
    FileId id{};
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!read_id(handle, &id) || (id.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        result = Denied::kOther;
    } else if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        result = Denied::kRemoved;
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
        result = Denied::kInUse;
    }
    CloseHandle(handle);
    return result;
}

// The classification of the runtime's unlink result: rc and errno as the
// runtime gave them, with the OS error it reported.
int unlink_result(const char *path, int rc, int error, unsigned long os_error, bool *refused_open) {
    *refused_open = false;
    if (rc == 0 || error != EACCES) {
        errno = error;
        return rc;
    }
    if (os_error == ERROR_SHARING_VIOLATION) {
        // A read-only file stays so once closed, and one this user may not
        // delete too: its removal would never succeed.
        const DWORD attributes = GetFileAttributesA(path);
        *refused_open = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0 && may_delete(path);
    } else if (os_error == ERROR_ACCESS_DENIED) {
        const Denied denied = classify_denied_removal(path);
        if (denied == Denied::kRemoved) return 0;
        *refused_open = denied == Denied::kInUse;
    }
    errno = error;
    return rc;
}

// The classification of the runtime's rename result.  Only a sharing
// violation is "in use" (a running program can be renamed), and only for a
// source that may be in use: not a directory, and one this user may open
// for deletion (which a rename needs).  The EBUSY that says so to the
// caller; a real access denial stays EACCES.
int rename_result(int rc, int error, unsigned long os_error, bool may_be_in_use, bool *refused_open) {
    *refused_open = false;
    errno = error;
    if (rc != 0 && error == EACCES && os_error == ERROR_SHARING_VIOLATION && may_be_in_use) {
        *refused_open = true;
        errno = EBUSY;
    }
    return rc;
}

bool is_directory(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---------------------------------------------------------------------------
// Carrying out.

// Handles closed when the object goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }
    HANDLE *out() { return &handle_; }

private:
    HANDLE handle_ = nullptr;
};

// Whether a failure to open says the file is held, or that the module ran
// short of handles or memory: waiting may change either, and dropping the
// entry would lose an operation reported done.
bool worth_waiting(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || os_errno(error) == ENOMEM || error == ERROR_TOO_MANY_OPEN_FILES;
}

bool worth_waiting_status(NTSTATUS status) {
    constexpr NTSTATUS kInsufficientResources = static_cast<NTSTATUS>(0xC000009AL);
    constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017L);
    constexpr NTSTATUS kTooManyOpenedFiles = static_cast<NTSTATUS>(0xC000011FL);
    return status == kStatusSharingViolation || status == kInsufficientResources || status == kNoMemory ||
           status == kTooManyOpenedFiles;
}

// The directory `dir` itself, when it is the one recorded.
DfOutcome open_checked_directory(const char *dir, uint64_t volume, uint64_t file, Handle *out) {
    Handle handle(open_no_follow(dir, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
    if (handle.get() == nullptr) return worth_waiting(GetLastError()) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
    FileId id{};
    if (!read_id(handle.get(), &id) || (id.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || id.file != file ||
        !volume_of(handle.get(), dir, id.file, &id.volume) || id.volume != volume) {
        return DF_OUTCOME_DROP;
    }
    *out->out() = handle.get();
    *handle.out() = nullptr;
    return DF_OUTCOME_DONE;
}

// Opens `name` in the directory `dir` refers to, not following a reparse
// point, with `access` and every sharing.  The status of the open.
NTSTATUS open_in(HANDLE dir, const char *name, ACCESS_MASK access, HANDLE *out) {
    const auto create = resolve<NtCreateFileCall>(&create_cache, ntdll_address(), "NtCreateFile");
    wchar_t wide[DF_PATH_SIZE];
    if (create == nullptr || !widen(name, wide, DF_PATH_SIZE)) return kStatusAccessDenied;
    UNICODE_STRING string;
    string.Buffer = wide;
    string.Length = static_cast<USHORT>(std::wcslen(wide) * sizeof(wchar_t));
    string.MaximumLength = string.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &string, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    return create(out,
                  access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  &attributes,
                  &io,
                  nullptr,
                  0,
                  kShareAll,
                  FILE_OPEN,
                  FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                  nullptr,
                  0);
}

DfOutcome remove_through(HANDLE file, const FileId &id) {
    // The runtime's unlink never removes a directory.
    if ((id.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return DF_OUTCOME_DROP;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
        return DF_OUTCOME_DONE;
    }
    // A running program's image cannot be marked for deletion until it
    // ends; a read-only file never can.
    if (GetLastError() == ERROR_ACCESS_DENIED && (id.attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return DF_OUTCOME_WAIT;
    }
    return DF_OUTCOME_DROP;
}

// Renames the file through its handle to `name` in the directory
// `target_dir` refers to, never replacing.  Wine's SetFileInformationByHandle
// lacks FileRenameInfo, so the native call it stands for is used.
DfOutcome rename_through(HANDLE file, HANDLE target_dir, const char *name) {
    const auto set_information =
        resolve<NtSetInformationFileCall>(&set_information_cache, ntdll_address(), "NtSetInformationFile");
    alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + DF_PATH_SIZE * sizeof(wchar_t)];
    std::memset(buffer, 0, sizeof buffer);
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer);
    if (set_information == nullptr || !widen(name, info->FileName, DF_PATH_SIZE)) return DF_OUTCOME_DROP;
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = target_dir;
    info->FileNameLength = static_cast<DWORD>(std::wcslen(info->FileName) * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = set_information(
        file, &io, info, static_cast<ULONG>(sizeof(FILE_RENAME_INFO) + info->FileNameLength), kFileRenameInformation);
    if (status == kStatusSuccess) return DF_OUTCOME_DONE;
    return worth_waiting_status(status) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
}

// A walk's directories: the handle of each directory opened and checked
// for one entry, kept for the walk's other entries that name it by the
// same path and were recorded with the same identity.  A walk checks each
// directory once, when it first comes to it, and from then on works in
// exactly that directory (the handle follows it, and its number cannot be
// reused while the handle is open); each entry's file is still checked on
// its own.  Two: a rename's two directories, or the one most entries share.
struct CachedDirectory {
    HANDLE handle;  // nullptr: free
    uint64_t volume;
    uint64_t file;
    char path[DF_PATH_SIZE];
};
struct WalkState {
    CachedDirectory dirs[2];
    int next;  // the one to reuse when neither matches: not the last used
};
static_assert(sizeof(WalkState) <= sizeof(DfWalkCache::bytes), "DfWalkCache too small");
static_assert(alignof(WalkState) <= alignof(DfWalkCache), "DfWalkCache misaligned");

WalkState *state_of(DfWalkCache *cache) { return std::launder(reinterpret_cast<WalkState *>(cache->bytes)); }

void forget_directories(WalkState *state) {
    for (CachedDirectory &cached : state->dirs) {
        if (cached.handle != nullptr) CloseHandle(cached.handle);
        cached.handle = nullptr;
    }
}

// The checked handle of directory `dir` for an entry recorded with that
// directory's identity, from the cache or opened and checked (and then
// kept there).  nullptr with the outcome when it is gone or another
// directory now.  The handle stays the cache's.
HANDLE cached_directory(WalkState *state, const char *dir, uint64_t volume, uint64_t file, DfOutcome *outcome) {
    const std::size_t length = std::strlen(dir);
    if (length >= DF_PATH_SIZE) {  // longer than any recorded path
        *outcome = DF_OUTCOME_DROP;
        return nullptr;
    }
    for (int i = 0; i < 2; ++i) {
        const CachedDirectory &cached = state->dirs[i];
        if (cached.handle == nullptr || cached.volume != volume || cached.file != file ||
            std::strcmp(cached.path, dir) != 0) {
            continue;
        }
        // The other one goes first: a rename's second directory never
        // evicts its first.
        state->next = 1 - i;
        return cached.handle;
    }
    Handle opened;
    *outcome = open_checked_directory(dir, volume, file, &opened);
    if (*outcome != DF_OUTCOME_DONE) return nullptr;
    CachedDirectory &slot = state->dirs[state->next];
    state->next = 1 - state->next;
    if (slot.handle != nullptr) CloseHandle(slot.handle);
    slot.handle = opened.get();
    *opened.out() = nullptr;
    slot.volume = volume;
    slot.file = file;
    std::memcpy(slot.path, dir, length + 1);
    return slot.handle;
}

DfOutcome carry_out_in(WalkState *state, const char *source, const char *target, const DfIdentity *identity) {
    const bool rename = target != nullptr && target[0] != '\0';
    Split source_parts;
    Split target_parts;
    if (!split(source, &source_parts) || (rename && !split(target, &target_parts))) return DF_OUTCOME_DROP;

    DfOutcome outcome = DF_OUTCOME_DROP;
    HANDLE dir = cached_directory(state, source_parts.dir, identity->dir_device, identity->dir_file, &outcome);
    if (dir == nullptr) return outcome;
    // The file is on its directory's volume, which was checked.
    FileId id{};
    id.volume = identity->dir_device;
    Handle file;
    const NTSTATUS opened = open_in(dir, source_parts.name, DELETE, file.out());
    if (opened == kStatusSharingViolation) {
        // Held: still, a name that now names another file is dropped.
        Handle looked;
        const NTSTATUS seen = open_in(dir, source_parts.name, 0, looked.out());
        if (seen != kStatusSuccess) return worth_waiting_status(seen) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
        const bool same = read_id(looked.get(), &id, true) && same_file(id, identity->device, identity->file);
        return same ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
    }
    if (opened != kStatusSuccess) return worth_waiting_status(opened) ? DF_OUTCOME_WAIT : DF_OUTCOME_DROP;
    if (!read_id(file.get(), &id) || !same_file(id, identity->device, identity->file)) return DF_OUTCOME_DROP;
    // "x\" names a directory only.
    const bool directory = (id.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory && (has_trailing_separator(source) || (rename && has_trailing_separator(target)))) {
        return DF_OUTCOME_DROP;
    }
    if (!rename) return remove_through(file.get(), id);

    HANDLE target_dir =
        cached_directory(state, target_parts.dir, identity->target_dir_device, identity->target_dir_file, &outcome);
    if (target_dir == nullptr) return outcome;
    outcome = rename_through(file.get(), target_dir, target_parts.name);
    // A directory moved may be one the cache holds, or hold one: their
    // paths no longer name them, so the next entries look them up again.
    if (outcome == DF_OUTCOME_DONE && directory) forget_directories(state);
    return outcome;
}

}  // namespace

// ---------------------------------------------------------------------------
// In-process primitives.

namespace {
SRWLOCK setup = SRWLOCK_INIT;
}  // namespace

void df_os_setup_lock() { AcquireSRWLockExclusive(&setup); }
void df_os_setup_unlock() { ReleaseSRWLockExclusive(&setup); }

int32_t df_os_load(const volatile int32_t *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void df_os_store(volatile int32_t *at, int32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
int32_t df_os_exchange(volatile int32_t *at, int32_t value) {
    return InterlockedExchange(reinterpret_cast<volatile LONG *>(at), value);
}
bool df_os_compare_exchange(volatile int32_t *at, int32_t expected, int32_t value) {
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(at), value, expected) == expected;
}
void *df_os_load_pointer(void *const volatile *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void df_os_store_pointer(void *volatile *at, void *value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
void df_os_store_barrier() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

namespace {
// Performance counter ticks per millisecond: the counter's frequency is
// fixed at boot, so it is read once.
volatile LONGLONG ticks_per_ms = 0;
}  // namespace

// The performance counter: it steps far below a millisecond and is cheap
// to read (GetTickCount64 steps by 10 to 16 ms).
uint64_t df_os_now_ms() {
    LONGLONG per_ms = __atomic_load_n(&ticks_per_ms, __ATOMIC_RELAXED);
    if (per_ms == 0) {
        LARGE_INTEGER frequency{};
        (void)QueryPerformanceFrequency(&frequency);
        per_ms = frequency.QuadPart >= 1000 ? frequency.QuadPart / 1000 : 1;
        __atomic_store_n(&ticks_per_ms, per_ms, __ATOMIC_RELAXED);
    }
    LARGE_INTEGER now{};
    (void)QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart / per_ms);
}

// ---------------------------------------------------------------------------
// Names.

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

// FNV-1a over the SID's bytes.  One call to the system when the thread
// does not impersonate, three more when it does; 0 when the token cannot
// be read.
DfUser df_os_current_user() {
    alignas(SID) unsigned char sid[kSidSize];
    if (!effective_user(sid)) return DfUser{0};
    const DWORD length = GetLengthSid(sid);
    uint64_t hash = 14695981039346656037ULL;
    for (DWORD i = 0; i < length; ++i) hash = (hash ^ sid[i]) * 1099511628211ULL;
    return DfUser{hash == 0 ? 1 : hash};
}

int df_os_open_table(const char *name, DfShared *shared) {
    if (name == nullptr || shared == nullptr) return EINVAL;
    Security security;
    if (!make_security(&security)) return EACCES;
    DfShared found{};
    HANDLE companion_mapping = nullptr;
    int rc = lock_and_companion(name, security, &found, &companion_mapping);
    if (rc != 0) return rc;
    // READ_CONTROL: the owner is checked before the table is used.
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name);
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

int df_os_create_table(const char *name, DfShared *shared) {
    if (name == nullptr || shared == nullptr) return EINVAL;
    Security security;
    if (!make_security(&security)) return EACCES;
    DfShared made{};
    HANDLE companion_mapping = nullptr;
    int rc = lock_and_companion(name, security, &made, &companion_mapping);
    if (rc != 0) return rc;
    // Pagefile-backed, committed and zero-filled by the system.
    SECURITY_ATTRIBUTES attributes = security.attributes;
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE | SEC_COMMIT, 0, DF_TABLE_SIZE, name);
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

int df_os_lock(DfShared *shared, int timeout_ms) {
    const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    // WAIT_ABANDONED: the last owner died holding the mutex, which now
    // belongs to the caller.  The table needs no repair beyond what every
    // owner checks.
    const DWORD waited = WaitForSingleObject(static_cast<HANDLE>(shared->lock), wait);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return 0;
    return waited == WAIT_TIMEOUT ? ETIMEDOUT : EINVAL;
}

int df_os_unlock(DfShared *shared) { return ReleaseMutex(static_cast<HANDLE>(shared->lock)) ? 0 : EPERM; }

// ---------------------------------------------------------------------------
// Paths.

char df_os_separator() { return '\\'; }

bool df_os_is_separator(char c) { return c == '\\' || c == '/'; }

// A drive, or a UNC prefix up to and with the separator after the share
// name.  The directory's resolution deals with what it means.
std::size_t df_os_prefix_length(const char *path, std::size_t length) {
    if (length >= 2 && is_drive(path)) return 2;
    if (length >= 2 && df_os_is_separator(path[0]) && df_os_is_separator(path[1])) {
        std::size_t i = 2;
        for (int part = 0; part < 2; ++part) {
            while (i < length && !df_os_is_separator(path[i])) ++i;
            if (i < length) ++i;
        }
        return i;
    }
    return 0;
}

// Absolute only with a drive and a root ("C:\x") or as UNC ("\\s\share\x").
bool df_os_path_is_absolute(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    return (is_drive(path) && df_os_is_separator(path[2])) ||
           (df_os_is_separator(path[0]) && df_os_is_separator(path[1]));
}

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
    while (end > 3 && df_os_is_separator(out[end - 1])) --end;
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

// ---------------------------------------------------------------------------
// File operations.

int df_win32_rename_result(int rc, int error, unsigned long os_error, bool may_be_in_use, bool *refused_open) {
    return rename_result(rc, error, os_error, may_be_in_use, refused_open);
}

// The runtime treats a null name as a fatal invalid parameter.  The
// identity is left for the table to read: the classification never looks
// at the directory, and for a held file its open for deletion fails on the
// holder's sharing before anything of the file is read.
int df_os_unlink(const char *path, bool *refused_open, DfIdentity *identity) {
    if (refused_open != nullptr) *refused_open = false;
    if (identity != nullptr) *identity = DfIdentity{};
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int saved = errno;
    _doserrno = 0;
    const int rc = runtime_unlink(path);
    if (refused_open == nullptr) return rc;
    const int result = unlink_result(path, rc, errno, _doserrno, refused_open);
    if (result == 0) errno = saved;
    return result;
}

// The runtime's rename never replaces an existing target (EEXIST); that is
// kept.
int df_os_rename(const char *old_path, const char *new_path, bool *refused_open) {
    if (refused_open != nullptr) *refused_open = false;
    if (old_path == nullptr || new_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    SetLastError(0);
    _doserrno = 0;
    const int rc = runtime_rename(old_path, new_path);
    if (rc == 0 || refused_open == nullptr) return rc;
    const int error = errno;
    const unsigned long os_error = _doserrno != 0 ? _doserrno : GetLastError();
    const bool may_be_in_use = os_error == ERROR_SHARING_VIOLATION && !is_directory(old_path) && may_delete(old_path);
    return rename_result(rc, error, os_error, may_be_in_use, refused_open);
}

int df_os_close(int fd) { return runtime_close(fd); }

int df_os_fclose(std::FILE *stream) { return runtime_fclose(stream); }

// What the rename would answer once the file is closed: a missing (or
// non-directory) directory of the new name ENOENT, an existing new name
// EEXIST (the runtime's rename never replaces; another spelling of the
// same file is allowed).  A trailing separator on a file's old or new name
// is ENOTDIR, as the module answers for a directory part that is a file
// (the runtime says EINVAL, which the wrappers read as "could not look").  A deferred rename is carried out
// through the file's handle, which cannot move it to another volume: EXDEV
// there, though the runtime's own rename would copy.
int df_os_rename_could_succeed(const char *old_path, const char *new_path) {
    if (old_path == nullptr || new_path == nullptr) return EINVAL;
    Split old_parts;
    Split new_parts;
    if (!split(old_path, &old_parts) || !split(new_path, &new_parts)) return EINVAL;
    FileId old_dir{};
    FileId old_id{};
    int rc = identify_directory(old_parts.dir, &old_dir);
    if (rc == 0) rc = identify_in(old_path, old_dir.volume, &old_id);
    if (rc != 0) return rc;
    const bool directory = (old_id.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory && (has_trailing_separator(old_path) || has_trailing_separator(new_path))) return ENOTDIR;

    FileId new_dir{};
    rc = identify_directory(new_parts.dir, &new_dir);
    if (rc != 0) return rc == ENOTDIR ? ENOENT : rc;
    FileId taken{};
    if (identify_in(new_path, new_dir.volume, &taken) == 0 && !same_file(taken, old_id.volume, old_id.file)) {
        return EEXIST;
    }
    return new_dir.volume == old_id.volume ? 0 : EXDEV;
}

int df_os_identify(const char *path, const char *target, DfIdentity *identity) {
    if (path == nullptr || identity == nullptr) return EINVAL;
    std::memset(identity, 0, sizeof *identity);
    Split parts;
    if (!split(path, &parts)) return EINVAL;
    FileId dir{};
    int rc = identify_directory(parts.dir, &dir);
    if (rc != 0) return rc;
    identity->dir_device = dir.volume;
    identity->dir_file = dir.file;
    if (target != nullptr) {
        Split target_parts;
        FileId target_dir{};
        if (!split(target, &target_parts)) return EINVAL;
        rc = identify_directory(target_parts.dir, &target_dir);
        if (rc != 0) return rc;
        identity->target_dir_device = target_dir.volume;
        identity->target_dir_file = target_dir.file;
    }
    FileId id{};
    rc = identify_in(path, dir.volume, &id);
    if (rc != 0) return rc;
    identity->device = id.volume;
    identity->file = id.file;
    identity->birth = 0;
    return 0;
}

void df_os_walk_begin(DfWalkCache *cache) { ::new (static_cast<void *>(cache->bytes)) WalkState{}; }

void df_os_walk_end(DfWalkCache *cache) { forget_directories(state_of(cache)); }

// Without a walk's cache, the entry's directories are opened for it alone.
DfOutcome df_os_carry_out(DfWalkCache *cache, const char *source, const char *target, const DfIdentity *identity) {
    if (source == nullptr || identity == nullptr) return DF_OUTCOME_DROP;
    if (cache != nullptr) return carry_out_in(state_of(cache), source, target, identity);
    DfWalkCache own{};
    df_os_walk_begin(&own);
    const DfOutcome outcome = carry_out_in(state_of(&own), source, target, identity);
    df_os_walk_end(&own);
    return outcome;
}

namespace {

// The length of a path without its final name's trailing dots and spaces,
// which Windows drops when it looks the name up.
int significant_length(const wchar_t *path) {
    int end = static_cast<int>(std::wcslen(path));
    while (end > 0 && (path[end - 1] == L'.' || path[end - 1] == L' ')) --end;
    return end;
}

}  // namespace

bool df_os_same_name(const char *a, const char *b) {
    wchar_t wide_a[DF_PATH_SIZE];
    wchar_t wide_b[DF_PATH_SIZE];
    if (!widen(a, wide_a, DF_PATH_SIZE) || !widen(b, wide_b, DF_PATH_SIZE)) return std::strcmp(a, b) == 0;
    return CompareStringOrdinal(wide_a, significant_length(wide_a), wide_b, significant_length(wide_b), TRUE) ==
           CSTR_EQUAL;
}

bool df_os_rename_replaces() { return false; }
