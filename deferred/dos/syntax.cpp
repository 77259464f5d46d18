// The path syntax of the drive-letter platforms (Windows, OS/2); see
// syntax.h.  Written to the core's rules, since the OS/2 compiler builds
// it too.
#include "dos/syntax.h"

#include <cstddef>

#include "platform.h"

bool df_dos_is_drive(const char *path) {
    const char c = path[0];
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':';
}

bool df_dos_is_unc(const char *path) { return df_os_is_separator(path[0]) && df_os_is_separator(path[1]); }

char df_os_separator() { return '\\'; }

bool df_os_is_separator(char c) { return c == '\\' || c == '/'; }

// A drive, or a network prefix up to and with the separator after the
// share name.  What the prefix means is the directory resolution's matter.
std::size_t df_os_prefix_length(const char *path, std::size_t length) {
    if (length >= 2 && df_dos_is_drive(path)) return 2;
    if (length >= 2 && df_dos_is_unc(path)) {
        std::size_t i = 2;
        for (int part = 0; part < 2; ++part) {
            while (i < length && !df_os_is_separator(path[i])) ++i;
            if (i < length) ++i;
        }
        return i;
    }
    return 0;
}

// Absolute only with a drive and a root ("C:\x"), or as a network name.
bool df_os_path_is_absolute(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    return (df_dos_is_drive(path) && df_os_is_separator(path[2])) || df_dos_is_unc(path);
}
