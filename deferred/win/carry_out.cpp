// Carrying out a recorded entry on Windows, through handles: its directory
// opened by name without following a final reparse point and checked
// against the recorded identity, the file opened relative to that directory
// handle (NtCreateFile with a root directory, the platform's openat) and
// checked too, then removed or renamed through its own handle.
//
//   Waiting or dropping   worth_waiting, worth_waiting_status
//   Handles               open_checked_directory, open_in
//   Operations            remove_through, rename_through, carry_out_in
//   The seam              df_os_walk_begin, df_os_walk_end, df_os_carry_out
#include <cstring>
#include <cwchar>
#include <new>

#include "win.h"

namespace df_win {
namespace {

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

// The outcome of an entry whose file could not be opened.
DfOutcome open_failed(NTSTATUS status) {
    constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
    constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
    if (worth_waiting_status(status)) return DF_OUTCOME_KEEP;
    return status == kNameNotFound || status == kPathNotFound ? DF_OUTCOME_GONE : DF_OUTCOME_DROP;
}

}  // namespace

DfOutcome open_checked_directory(const char *dir, uint64_t volume, uint64_t file, Handle *out) {
    Handle handle(open_no_follow(dir, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
    if (handle.get() == nullptr) {
        const DWORD error = GetLastError();
        if (worth_waiting(error)) return DF_OUTCOME_KEEP;
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? DF_OUTCOME_GONE : DF_OUTCOME_DROP;
    }
    FileId id{};
    if (!read_id(handle.get(), &id)) return DF_OUTCOME_DROP;
    if ((id.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || id.file != file ||
        !volume_of(handle.get(), dir, id.file, &id.volume) || id.volume != volume) {
        return DF_OUTCOME_REPLACED;
    }
    *out->out() = handle.get();
    *handle.out() = nullptr;
    return DF_OUTCOME_DONE;
}

namespace {

constexpr ULONG kFileRenameInformation = 10;

// Opens `name` in the directory `dir` refers to, not following a reparse
// point, with `access` and every sharing.  The status of the open.
NTSTATUS open_in(HANDLE dir, const char *name, ACCESS_MASK access, HANDLE *out) {
    const auto create = nt_create_file();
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
        return DF_OUTCOME_KEEP;
    }
    return DF_OUTCOME_DROP;
}

// Renames the file through its handle to `name` in the directory
// `target_dir` refers to, never replacing.  Wine's SetFileInformationByHandle
// lacks FileRenameInfo, so the native call it stands for is used.
DfOutcome rename_through(HANDLE file, HANDLE target_dir, const char *name) {
    const auto set_information = nt_set_information_file();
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
    return worth_waiting_status(status) ? DF_OUTCOME_KEEP : DF_OUTCOME_DROP;
}

// Whether `name` in `dir` holds a file other than the one recorded there
// (none, for an entry made by a rename, which never replaces).  A
// directory there fails the rename, as it would have then.
bool taken_since(HANDLE dir, const char *name, const DfIdentity *identity) {
    Handle there;
    if (open_in(dir, name, 0, there.out()) != kStatusSuccess) return false;
    FileId id{};
    id.volume = identity->target_dir_device;
    if (!read_id(there.get(), &id) || (id.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    return identity->target_file == 0 || !same_file(id, identity->target_device, identity->target_file);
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
        if (seen != kStatusSuccess) return open_failed(seen);
        const bool same = read_id(looked.get(), &id, true) && same_file(id, identity->device, identity->file);
        return same ? DF_OUTCOME_KEEP : DF_OUTCOME_REPLACED;
    }
    if (opened != kStatusSuccess) return open_failed(opened);
    if (!read_id(file.get(), &id)) return DF_OUTCOME_DROP;
    if (!same_file(id, identity->device, identity->file)) return DF_OUTCOME_REPLACED;
    // "x\" names a directory only.
    const bool directory = (id.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory && (has_trailing_separator(source) || (rename && has_trailing_separator(target)))) {
        return DF_OUTCOME_DROP;
    }
    if (!rename) return remove_through(file.get(), id);

    HANDLE target_dir =
        cached_directory(state, target_parts.dir, identity->target_dir_device, identity->target_dir_file, &outcome);
    if (target_dir == nullptr) return outcome;
    // A file at the new name that it did not hold when the entry was
    // recorded was made after the deferral, and stays: the entry's own file
    // is removed instead.  The one it held then is never replaced.
    if (!directory && taken_since(target_dir, target_parts.name, identity)) return remove_through(file.get(), id);
    outcome = rename_through(file.get(), target_dir, target_parts.name);
    if (outcome == DF_OUTCOME_DROP && !directory && taken_since(target_dir, target_parts.name, identity)) {
        return remove_through(file.get(), id);
    }
    // A directory moved may be one the cache holds, or hold one: their
    // paths no longer name them, so the next entries look them up again.
    if (outcome == DF_OUTCOME_DONE && directory) forget_directories(state);
    return outcome;
}

}  // namespace
}  // namespace df_win

using df_win::carry_out_in;
using df_win::state_of;
using df_win::WalkState;

void df_os_walk_begin(DfWalkCache *cache) { ::new (static_cast<void *>(cache->bytes)) WalkState{}; }

void df_os_walk_end(DfWalkCache *cache) { df_win::forget_directories(state_of(cache)); }

// An entry without an identity is never carried out blind here.
DfOutcome df_os_carry_out(DfWalkCache *cache, const char *source, const char *target, const DfIdentity *identity) {
    if (identity == nullptr) return DF_OUTCOME_DROP;
    return carry_out_in(state_of(cache), source, target, identity);
}

bool df_os_carries_out_unidentified() { return false; }
