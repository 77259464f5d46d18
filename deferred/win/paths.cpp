// Paths on Windows: the absolute form of a directory, and the split of an
// absolute path.  The syntax itself is the drive-letter one (dos/syntax.cpp).
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "dos/syntax.h"
#include "win.h"

namespace df_win {

bool has_trailing_separator(const char *path) {
    const std::size_t length = std::strlen(path);
    return length > df_os_prefix_length(path, length) && df_os_is_separator(path[length - 1]);
}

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

}  // namespace df_win

// The absolute form of an existing directory.  GetFullPathNameA works on
// the name alone and accepts names that do not exist, so existence is
// checked after; a result that does not fit is ENAMETOOLONG, never a
// failure without an error number.
int df_os_real_directory(const char *dir, char *out, std::size_t size) {
    if (size == 0 || size > MAXDWORD) return EINVAL;
    const DWORD length = df_win::full_path_name_a(dir, static_cast<DWORD>(size), out, nullptr);
    if (length == 0) return GetLastError() == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG : EINVAL;
    if (length >= size) return ENAMETOOLONG;
    // The resolved name keeps a trailing separator when dir had one; without
    // it, a plain file is found as such and reported as ENOTDIR.
    std::size_t end = length;
    while (end > 3 && df_os_is_separator(out[end - 1])) --end;
    const char kept = out[end];
    out[end] = '\0';
    const DWORD attributes = df_win::file_attributes(out);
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
    if (!df_win::widen(a, wide_a, DF_PATH_SIZE) || !df_win::widen(b, wide_b, DF_PATH_SIZE)) {
        return std::strcmp(a, b) == 0;
    }
    return CompareStringOrdinal(wide_a, significant_length(wide_a), wide_b, significant_length(wide_b), TRUE) ==
           CSTR_EQUAL;
}

bool df_os_rename_replaces() { return false; }
