// Paths on POSIX systems: one separator, no prefixes, the C library's
// realpath; and the split of a path into its directory and final name.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "unix.h"

char df_os_separator() { return '/'; }
bool df_os_is_separator(char c) { return c == '/'; }
std::size_t df_os_prefix_length(const char * /*path*/, std::size_t /*length*/) { return 0; }
bool df_os_path_is_absolute(const char *path) { return path != nullptr && path[0] == '/'; }

int df_os_real_directory(const char *dir, char *out, std::size_t size) {
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return errno;
    const std::size_t length = std::strlen(resolved);
    if (length >= size) return ENAMETOOLONG;
    std::memcpy(out, resolved, length + 1);
    return 0;
}

bool df_unix::split(const char *path, Split *out) {
    const std::size_t length = std::strlen(path);
    std::size_t end = length;
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0 || length >= PATH_MAX) return false;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    // The directory without its trailing slashes: with one, a final
    // symbolic link would be followed whatever O_NOFOLLOW says.
    std::size_t dir_end = start;
    while (dir_end > 1 && path[dir_end - 1] == '/') --dir_end;
    if (start == 0) {
        std::strcpy(out->dir, ".");
    } else {
        std::memcpy(out->dir, path, dir_end);
        out->dir[dir_end] = '\0';
    }
    out->name = path + start;
    return true;
}

bool df_os_same_name(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

bool df_os_rename_replaces() { return true; }
