// A file's identity on Windows: its volume's serial number and its file
// number, read through a handle that does not follow a reparse point.
//
//   Reading    read_id, open_no_follow, identify_in, identify_directory
//   Names      widen
//   The seam   df_os_identify
#include <cerrno>
#include <cstring>

#include "win.h"

namespace df_win {

// Turns names into the volume and file numbers that later tell whether a name still means the same
// file. df_os_identify splits each path, identifies the directories first, then reads the file's
// number and gives it its directory's volume, so the volume is looked up for directories only.
// read_id leaves the volume to its callers, and with number_only it reports the attributes as
// zero.
bool read_id(HANDLE handle, FileId *id, bool number_only) {
    constexpr ULONG kFileInternalInformation = 6;
    constexpr ULONG kFileAttributeTagInformation = 35;
    const auto query = nt_query_information_file();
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

HANDLE open_no_follow(const char *path, DWORD access) {
    return CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
}

// The volume is taken on the caller's word, so it must be that of the directory holding the path.
int identify_in(const char *path, uint64_t volume, FileId *id) {
    HANDLE handle = open_no_follow(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) return os_errno(GetLastError());
    const bool ok = read_id(handle, id);
    CloseHandle(handle);
    id->volume = volume;
    return ok ? 0 : EIO;
}

int identify_directory(const char *dir, FileId *id) {
    HANDLE handle = open_no_follow(dir, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) return os_errno(GetLastError());
    // The order matters: volume_of looks up its remembered volumes by the file number that read_id
    // has just stored.
    int rc = read_id(handle, id) && volume_of(handle, dir, id->file, &id->volume) ? 0 : EIO;
    if (rc == 0 && (id->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) rc = ENOTDIR;
    CloseHandle(handle);
    return rc;
}

bool same_file(const FileId &id, uint64_t volume, uint64_t file) { return id.volume == volume && id.file == file; }

bool widen(const char *name, wchar_t *out, int size) {
    // Uses the code page CreateFileA uses, so a name opened relative to a directory handle means
    // the same file as in a full path.
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int n = MultiByteToWideChar(code_page, 0, name, -1, out, size);
    // The count includes the terminating null: "a" gives 2 and passes, an empty name gives 1 and
    // fails, as does 0, the conversion's error.
    return n > 1;
}

}  // namespace df_win

using df_win::FileId;
using df_win::identify_directory;
using df_win::identify_in;
using df_win::Split;
using df_win::split;

int df_os_identify(const char *path, const char *target, DfIdentity *identity) {
    if (path == nullptr || identity == nullptr) return EINVAL;
    // The target_file left at zero here is what taken_since reads as no file recorded at the new
    // name. After a later failure the directory fields may already be filled, so only a return of
    // 0 makes the identity usable.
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
