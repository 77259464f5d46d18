// Absolute forms of file names: the directory resolved, the final name kept.
//
// Names are split the way the platform reads them.  On Windows both '\' and
// '/' separate components, a drive ("C:") or a UNC share ("\\server\share")
// may lead the name, and a name is absolute only with a drive and a root
// ("C:\x") or as UNC; elsewhere only '/' separates and a leading '/' roots.
#include "paths.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform.h"

namespace {

// Room for any path the platform resolves.
constexpr std::size_t kPathMax = PATH_MAX;

#ifdef _WIN32
constexpr bool kWindowsNames = true;
constexpr char kSeparator = '\\';
#else
constexpr bool kWindowsNames = false;
constexpr char kSeparator = '/';
#endif

bool is_separator(char c) { return c == '/' || (kWindowsNames && c == '\\'); }

bool is_drive(const char *path) {
    if (!kWindowsNames) return false;
    const char c = path[0];
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':';
}

// Length of the part of path that is not a component: a drive, or a UNC
// prefix up to and with the separator after the share name.  The
// directory's resolution deals with what it means.
std::size_t prefix_length(const char *path, std::size_t length) {
    if (is_drive(path)) return 2;
    if (kWindowsNames && length >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t i = 2;
        for (int part = 0; part < 2; ++part) {
            while (i < length && !is_separator(path[i])) ++i;
            if (i < length) ++i;
        }
        return i;
    }
    return 0;
}

bool is_dot_or_dot_dot(const char *name, std::size_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

}  // namespace

bool df_path_is_absolute(const char *path) {
    if (path == nullptr) return false;
    if (!kWindowsNames) return path[0] == '/';
    return (is_drive(path) && is_separator(path[2])) || (is_separator(path[0]) && is_separator(path[1]));
}

int df_absolute_path(const char *path, char *out, std::size_t size) {
    if (path == nullptr || out == nullptr || size == 0) return EINVAL;
    const std::size_t length = std::strlen(path);
    if (length == 0) return ENOENT;

    // The final name runs from just after the last separator that precedes
    // its last character to the end of the path.
    const std::size_t prefix = prefix_length(path, length);
    std::size_t name_end = length;
    while (name_end > prefix && is_separator(path[name_end - 1])) --name_end;
    if (name_end == prefix) return EINVAL;
    std::size_t name_start = name_end;
    while (name_start > prefix && !is_separator(path[name_start - 1])) --name_start;
    if (is_dot_or_dot_dot(path + name_start, name_end - name_start)) return EINVAL;

    char dir[kPathMax];
    if (name_start == 0) {
        std::strcpy(dir, ".");
    } else {
        if (name_start >= sizeof dir) return ENAMETOOLONG;
        std::memcpy(dir, path, name_start);
        dir[name_start] = '\0';
    }
    char resolved[kPathMax];
    const int rc = df_os_real_directory(dir, resolved, sizeof resolved);
    if (rc != 0) return rc;

    const std::size_t dir_length = std::strlen(resolved);
    const std::size_t separator = is_separator(resolved[dir_length - 1]) ? 0 : 1;
    const std::size_t name_length = length - name_start;
    if (dir_length + separator + name_length + 1 > size) return ENAMETOOLONG;
    // The directory with its terminator, which the final name then replaces.
    std::memcpy(out, resolved, dir_length + 1);
    if (separator != 0) out[dir_length] = kSeparator;
    std::memcpy(out + dir_length + separator, path + name_start, name_length + 1);
    return 0;
}
