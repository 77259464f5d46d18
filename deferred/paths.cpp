// Absolute forms of file names: the directory resolved, the final name kept.
//
// Names are split the way the platform reads them: which characters
// separate components, what prefix (a drive, a share) may lead a name and
// which names are absolute are the platform's (df_os_is_separator,
// df_os_prefix_length, df_os_path_is_absolute).
#include "paths.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform.h"

namespace {

// Room for any path the platform resolves.
const std::size_t kPathMax = PATH_MAX;

bool is_dot_or_dot_dot(const char *name, std::size_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

}  // namespace

int df_absolute_path(const char *path, char *out, std::size_t size) {
    if (path == nullptr || out == nullptr || size == 0) return EINVAL;
    const std::size_t length = std::strlen(path);
    if (length == 0) return ENOENT;

    // The final name runs from just after the last separator that precedes
    // its last character to the end of the path.
    const std::size_t prefix = df_os_prefix_length(path, length);
    std::size_t name_end = length;
    while (name_end > prefix && df_os_is_separator(path[name_end - 1])) --name_end;
    if (name_end == prefix) return EINVAL;
    std::size_t name_start = name_end;
    while (name_start > prefix && !df_os_is_separator(path[name_start - 1])) --name_start;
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
    const std::size_t separator = df_os_is_separator(resolved[dir_length - 1]) ? 0 : 1;
    const std::size_t name_length = length - name_start;
    if (dir_length + separator + name_length + 1 > size) return ENAMETOOLONG;
    // The directory with its terminator, which the final name then replaces.
    std::memcpy(out, resolved, dir_length + 1);
    if (separator != 0) out[dir_length] = df_os_separator();
    std::memcpy(out + dir_length + separator, path + name_start, name_length + 1);
    return 0;
}
