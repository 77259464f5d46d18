// The Windows layer's own declarations, shared by its files.
//
//   Constants        object names, sharing, NTSTATUS values
//   Security         the user's SID, owner checks, the objects' ACL (security.cpp)
//   The runtime      its functions and ntdll's, found by address (runtime.cpp)
//   Paths            the split of an absolute path (paths.cpp)
//   Identities       a file's volume and number (identity.cpp)
//   Caches           volumes seen, a walk's directories (caches.cpp)
//   Refusals         what counts as "in use" (refusal.cpp)
//   Carrying out     through handles (carry_out.cpp)
#ifndef DEFERRED_WIN_WIN_H
#define DEFERRED_WIN_WIN_H

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"
#include "walk_directories.h"

namespace df_win {

// ---------------------------------------------------------------------------
// Constants.

constexpr std::size_t kNameSize = 256;
constexpr std::size_t kSidSize = SECURITY_MAX_SID_SIZE;

// The names of the table's other objects: "<table name><suffix>" (the
// lock, the companion, and the event that wakes the agent).
constexpr const char *kLockSuffix = ".lock";
constexpr const char *kCompanionSuffix = ".companion";
constexpr const char *kWakeSuffix = ".agent";
// Writes "<table><suffix>" into out: 0, or ENAMETOOLONG.
int suffixed(char *out, std::size_t size, const char *table, const char *suffix);

// NTSTATUS values the carrying out tells apart (ntstatus.h clashes with
// windows.h).
constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Open the name itself, never what a reparse point at it points to; the
// backup flag is what lets a directory be opened at all.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// ---------------------------------------------------------------------------
// Security.

// The SID of the user the calling thread acts as: its impersonation token's
// when it has one, the process's otherwise (then one system call: the
// question whether the thread impersonates).  Copied into `sid` (kSidSize).
bool effective_user(void *sid);

// "S-1-5-21-..." written without the heap (ConvertSidToStringSid allocates).
bool format_sid(void *sid, char *out, std::size_t size);

// Whether an object found by name belongs to the calling user.
bool owned_by_caller(HANDLE object);

// The security of the objects this module creates: owned by the calling
// user (not the token's default owner, which may be a group) and usable by
// that user alone.  The buffers live in the caller's frame.
struct Security {
    alignas(SID) unsigned char user[kSidSize];
    alignas(ACL) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + kSidSize];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};
bool make_security(Security *security);

// ---------------------------------------------------------------------------
// The runtime.

// errno for what GetLastError says about a system object or a file.
int os_errno(DWORD error);

// The runtime's own functions, never reached through the names a program
// may route to the module.
int runtime_unlink(const char *path);
int runtime_rename(const char *old_path, const char *new_path);

// Removes the file `path` names when it is held open and every holder
// shares its deletion, so that the name is free at once (sharing.cpp).  0
// when done; -1 when this way does not apply (nobody else holds it, a
// holder that does not share deletion, a directory, a read-only file, no
// such file): the runtime's removal then answers.
int remove_freeing_name(const char *path);

using NtCreateFileCall = NTSTATUS(NTAPI *)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                           ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileCall = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtQueryInformationFileCall = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using FreopenCall = std::FILE *(__cdecl *)(const char *, const char *, std::FILE *);
using SetFileInformationCall = BOOL(WINAPI *)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
// The runtime's freopen and kernel32's SetFileInformationByHandle, from the
// layer's table of calls; null where there are none.
FreopenCall runtime_freopen();
SetFileInformationCall set_file_information();
// kernel32's calls that make, open and map the shared objects and open,
// read, resolve and mark files, from the layer's table of calls.  Where the table
// has none, each fails with ERROR_PROC_NOT_FOUND.
HANDLE create_mutex(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCSTR name);
HANDLE create_file_mapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection, DWORD size_high,
                           DWORD size_low, LPCSTR name);
HANDLE open_file_mapping(DWORD access, BOOL inherit, LPCSTR name);
LPVOID map_view_of_file(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size);
BOOL unmap_view_of_file(LPCVOID view);
HANDLE create_file_a(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                     DWORD flags, HANDLE model);
HANDLE create_file_w(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                     DWORD flags, HANDLE model);
DWORD file_attributes(LPCSTR path);
BOOL set_file_information_by_handle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
BOOL file_information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL volume_information(HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial, LPDWORD component_length,
                        LPDWORD flags, LPWSTR file_system, DWORD file_system_size);
DWORD full_path_name_a(LPCSTR path, DWORD size, LPSTR out, LPSTR *file_part);
DWORD full_path_name_w(LPCWSTR path, DWORD size, LPWSTR out, LPWSTR *file_part);
// ntdll's functions, looked up once; null where there are none.
NtCreateFileCall nt_create_file();
NtSetInformationFileCall nt_set_information_file();
NtQueryInformationFileCall nt_query_information_file();

// ---------------------------------------------------------------------------
// Paths.

bool has_trailing_separator(const char *path);

// The parts of an absolute path: its directory (with its separator, so a
// root stays a root) and its final name without trailing separators.
struct Split {
    char dir[DF_PATH_SIZE];
    char name[DF_PATH_SIZE];
};
bool split(const char *path, Split *out);

// ---------------------------------------------------------------------------
// Identities.

// What identifies a file: its volume and its number there.  NTFS numbers
// carry a sequence number that changes when a number is reused.  (The
// creation time cannot help where they do not: Wine derives it from the
// modification time, so it changes when the file is written.)
struct FileId {
    uint64_t volume;
    uint64_t file;
    DWORD attributes;
};

// The file's number and, unless only the number is wanted, its attributes,
// which the system keeps with the file (cheap to read; the volume's serial
// number is not: see volume_of).
bool read_id(HANDLE handle, FileId *id, bool number_only = false);

// Opens `path` itself (a reparse point is not followed) with `access` and
// every sharing, so that a holder's own sharing decides the answer.
HANDLE open_no_follow(const char *path, DWORD access);

// The identity of the file `path` names, which is on volume `volume` (a
// file is on the volume of its directory: its final name, a mount point
// included, is opened itself, not followed); 0 or an errno value.
int identify_in(const char *path, uint64_t volume, FileId *id);

// The identity of the directory `dir`, its volume included.
int identify_directory(const char *dir, FileId *id);

bool same_file(const FileId &id, uint64_t volume, uint64_t file);

// A name in the code page the runtime's narrow file functions use, for
// the native calls that take UTF-16.
bool widen(const char *name, wchar_t *out, int size);

// ---------------------------------------------------------------------------
// Caches.

// The serial number of the volume of the directory `dir` (number
// dir_file, open as dir_handle), from the cache of volumes seen lately.
bool volume_of(HANDLE dir_handle, const char *dir, uint64_t dir_file, uint64_t *volume);

// One directory a walk keeps (walk_directories.h).
struct CachedDirectory {
    HANDLE handle = nullptr;  // nullptr: free
    uint64_t device = 0;      // the volume
    uint64_t file = 0;
    char path[DF_PATH_SIZE] = {};
    bool held() const { return handle != nullptr; }
};
using WalkState = WalkDirectories<CachedDirectory>;
WalkState *state_of(DfWalkCache *cache);
void forget_directories(WalkState *state);

// The checked handle of directory `dir` for an entry recorded with that
// directory's identity, from the cache or opened and checked (and then
// kept there).  nullptr with the outcome when it is gone or another
// directory now.  The handle stays the cache's.
HANDLE cached_directory(WalkState *state, const char *dir, uint64_t volume, uint64_t file, DfOutcome *outcome);

// ---------------------------------------------------------------------------
// Refusals.

// Whether this user may open `path` for deletion.
bool may_delete(const char *path);

// The classification of the runtime's rename result.
int rename_result(int rc, int error, unsigned long os_error, bool may_be_in_use, bool *refused_open);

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

// The directory `dir` itself, when it is the one recorded.
DfOutcome open_checked_directory(const char *dir, uint64_t volume, uint64_t file, Handle *out);

}  // namespace df_win

#endif  // DEFERRED_WIN_WIN_H
