// Files opened so that they never stand in the way of their own removal or
// rename, and removals that free the name at once.
//
// df_os_open and df_os_fopen open with read, write and delete sharing: a
// rename of such a file succeeds while it is open, and so does marking it
// for deletion.  A file marked the plain way keeps its name until its last
// holder closes it (and under Wine a new file made under that name is the
// one being deleted, which then vanishes with its holder), so a removal
// first asks for POSIX semantics, which free the name at once; where the
// platform has none, the file is opened for deletion on close, renamed
// through that handle to a hidden name in its own directory, and closed:
// the name is free at once, and the file goes with its last holder even if
// this process is killed.
//
//   Opening          df_os_open_intent, df_os_open, df_os_fopen, df_os_freopen
//   Removal          df_win::remove_freeing_name
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "win.h"

namespace {

constexpr std::size_t kWidePath = 1024;

DWORD disposition_of(int flags) {
    const bool create = (flags & _O_CREAT) != 0;
    const bool truncate = (flags & _O_TRUNC) != 0;
    if (create && (flags & _O_EXCL) != 0) return CREATE_NEW;
    if (create) return truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    return truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

DWORD access_of(int flags) {
    if ((flags & _O_RDWR) != 0) return GENERIC_READ | GENERIC_WRITE;
    return (flags & _O_WRONLY) != 0 ? GENERIC_WRITE : GENERIC_READ;
}

// The flags fopen's mode stands for, or -1 for a mode it does not take.
int flags_of_mode(const char *mode, char *plain, std::size_t size) {
    if (mode == nullptr || size < 4) return -1;
    int flags = 0;
    if (mode[0] == 'r') {
        flags = _O_RDONLY;
    } else if (mode[0] == 'w') {
        flags = _O_WRONLY | _O_CREAT | _O_TRUNC;
    } else if (mode[0] == 'a') {
        flags = _O_WRONLY | _O_CREAT | _O_APPEND;
    } else {
        return -1;
    }
    // The mode _fdopen is given: the same without what only the open uses.
    std::size_t n = 0;
    plain[n++] = mode[0];
    for (const char *c = mode + 1; *c != '\0' && n + 1 < size; ++c) {
        if (*c == '+') flags = (flags & ~(_O_RDONLY | _O_WRONLY)) | _O_RDWR;
        if (*c == 'b') flags |= _O_BINARY;
        if (*c == 't') flags |= _O_TEXT;
        if (*c == 'x') flags |= _O_EXCL;
        if (*c == 'N') flags |= _O_NOINHERIT;
        if (*c == '+' || *c == 'b' || *c == 't') plain[n++] = *c;
    }
    plain[n] = '\0';
    return flags;
}

}  // namespace

unsigned df_os_open_intent(int flags) {
    unsigned intent = 0;
    if ((flags & (_O_WRONLY | _O_RDWR)) != 0) intent |= DF_OPEN_WRITE;
    if ((flags & _O_CREAT) != 0) intent |= DF_OPEN_CREATE | DF_OPEN_NEEDS_MODE;
    if ((flags & _O_TRUNC) != 0) intent |= DF_OPEN_TRUNCATE;
    if ((flags & _O_EXCL) != 0) intent |= DF_OPEN_EXCLUSIVE;
    return intent;
}

int df_os_open(const char *path, int flags, int mode, bool existing_only) {
    if (existing_only) flags &= ~(_O_CREAT | _O_EXCL);
    wchar_t wide[kWidePath];
    if (path == nullptr || !df_win::widen(path, wide, static_cast<int>(kWidePath))) {
        errno = path == nullptr ? EINVAL : ENOENT;
        return -1;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, (flags & _O_NOINHERIT) == 0 ? TRUE : FALSE};
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if ((flags & _O_CREAT) != 0 && (mode & _S_IWRITE) == 0) attributes = FILE_ATTRIBUTE_READONLY;
    if ((flags & _O_TEMPORARY) != 0) attributes |= FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE handle =
        CreateFileW(wide, access_of(flags), df_win::kShareAll, &inherit, disposition_of(flags), attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : df_win::os_errno(error);
        return -1;
    }
    // The runtime's default translation, as its own open applies it.
    int translation = flags & (_O_TEXT | _O_BINARY | _O_WTEXT | _O_U16TEXT | _O_U8TEXT);
    if (translation == 0) {
        translation = _fmode == _O_BINARY ? _O_BINARY : _O_TEXT;
    }
    const int kept = (flags & (_O_APPEND | _O_RDONLY | _O_WRONLY | _O_RDWR | _O_NOINHERIT)) | translation;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), kept);
    if (fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        errno = error;
    }
    return fd;
}

std::FILE *df_os_fopen(const char *path, const char *mode) {
    char plain[16];
    const int flags = flags_of_mode(mode, plain, sizeof plain);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = df_os_open(path, flags, _S_IREAD | _S_IWRITE, false);
    if (fd < 0) return nullptr;
    std::FILE *stream = _fdopen(fd, plain);
    if (stream == nullptr) {
        const int error = errno;
        _close(fd);
        errno = error;
    }
    return stream;
}

// The runtime's own, whose sharing is the runtime's: a freopen'd file is
// still refused its removal or rename while open, and deferred.
std::FILE *df_os_freopen(const char *path, const char *mode, std::FILE *stream) {
    const df_win::FreopenCall call = df_win::runtime_freopen();
    if (call == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return call(path, mode, stream);
}

namespace df_win {

namespace {

// FILE_DISPOSITION_INFO_EX and its flags, which older headers lack.
constexpr int kFileDispositionInfoEx = 21;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
    DWORD flags;
};
constexpr ULONG kFileRenameInformation = 10;

HANDLE open_for_removal(const wchar_t *path, DWORD extra) {
    return CreateFileW(path,
                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       kShareAll,
                       nullptr,
                       OPEN_EXISTING,
                       kNoFollow | extra,
                       nullptr);
}

// Renames the open file `file` to `to` (a full path), never replacing.
bool rename_handle(HANDLE file, const wchar_t *to) {
    const auto set_information = nt_set_information_file();
    alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + (kWidePath + 8) * sizeof(wchar_t)];
    std::memset(buffer, 0, sizeof buffer);
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer);
    const int written = std::swprintf(info->FileName, kWidePath + 8, L"\\??\\%ls", to);
    if (set_information == nullptr || written <= 0) return false;
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(written) * sizeof(wchar_t);
    IO_STATUS_BLOCK io{};
    return set_information(file,
                           &io,
                           info,
                           static_cast<ULONG>(sizeof(FILE_RENAME_INFO) + info->FileNameLength),
                           kFileRenameInformation) == kStatusSuccess;
}

// A hidden name in the directory of `full`, of this process alone.
bool hidden_name(const wchar_t *full, wchar_t *out, std::size_t size) {
    static volatile LONG serial = 0;
    const wchar_t *last = full;
    for (const wchar_t *c = full; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') last = c + 1;
    }
    const auto dir_length = static_cast<int>(last - full);
    const LONG n = InterlockedIncrement(&serial);
    const int written = std::swprintf(
        out, size, L"%.*ls.deferred-removed.%lu.%ld.%lu", dir_length, full, GetCurrentProcessId(), n, GetTickCount());
    return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

int remove_freeing_name(const char *path) {
    wchar_t wide[kWidePath];
    wchar_t full[kWidePath];
    if (!widen(path, wide, static_cast<int>(kWidePath))) return -1;
    const DWORD length = GetFullPathNameW(wide, static_cast<DWORD>(kWidePath), full, nullptr);
    if (length == 0 || length >= kWidePath) return -1;
    // A file nobody else holds is the runtime's to remove: its name goes
    // at once.
    HANDLE alone = CreateFileW(full, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
    if (alone != INVALID_HANDLE_VALUE) {
        CloseHandle(alone);
        return -1;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) return -1;
    HANDLE file = open_for_removal(full, 0);
    if (file == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        CloseHandle(file);
        return -1;
    }
    DispositionEx posix{kDispositionDelete | kDispositionPosixSemantics};
    const SetFileInformationCall set = set_file_information();
    const bool done =
        set != nullptr &&
        set(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileDispositionInfoEx), &posix, sizeof posix) != FALSE;
    CloseHandle(file);
    if (done) return 0;

    file = open_for_removal(full, FILE_FLAG_DELETE_ON_CLOSE);
    if (file == INVALID_HANDLE_VALUE) return -1;
    wchar_t hidden[kWidePath];
    if (hidden_name(full, hidden, kWidePath) && rename_handle(file, hidden)) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = info.dwFileAttributes | FILE_ATTRIBUTE_HIDDEN;
        const SetFileInformationCall set_basic = set_file_information();
        if (set_basic != nullptr) (void)set_basic(file, FileBasicInfo, &basic, sizeof basic);
    }
    CloseHandle(file);
    return 0;
}

}  // namespace df_win
