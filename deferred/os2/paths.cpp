// Paths on OS/2: the drive-letter syntax (dos/syntax.cpp), names compared
// without regard to case.  The platform has no symbolic links, so a
// directory's canonical form is its absolute path with "." and ".." taken
// out by their spelling.
#include <direct.h>
#include <cctype>
#include <cstring>

#include "dos/syntax.h"
#include "os2.h"

namespace {

// Appends one component to out (length *n), taking "." and ".." out:
// ".." above the root stays at the root, as the platform reads it.
bool append_component(char *out, std::size_t *n, std::size_t root, const char *name, std::size_t length,
                      std::size_t size) {
    if (length == 0 || (length == 1 && name[0] == '.')) return true;
    if (length == 2 && name[0] == '.' && name[1] == '.') {
        while (*n > root && out[*n - 1] != '\\') --*n;
        if (*n > root) --*n;
        return true;
    }
    if (*n + 1 + length >= size) return false;
    if (*n > root || out[*n - 1] != '\\') out[(*n)++] = '\\';
    std::memcpy(out + *n, name, length);
    *n += length;
    return true;
}

}  // namespace

// The directory made absolute from the current drive and its current
// directory, in the platform's spelling (upper-case drive, backslashes,
// no "." or ".."), and checked to exist and be a directory.
int df_os_real_directory(const char *dir, char *out, std::size_t size) {
    if (dir == NULL || out == NULL || size < 4) return EINVAL;
    char base[CCHMAXPATH];
    const char *rest = dir;
    std::size_t n = 0;
    std::size_t root = 0;
    if (df_dos_is_unc(dir)) {
        const std::size_t prefix = df_os_prefix_length(dir, std::strlen(dir));
        if (prefix + 1 >= size) return ENAMETOOLONG;
        for (std::size_t i = 0; i < prefix; ++i) out[i] = df_os_is_separator(dir[i]) ? '\\' : dir[i];
        n = root = prefix;
        if (out[n - 1] == '\\') --n;
        root = n;
        rest = dir + prefix;
    } else {
        int drive = 0;
        if (df_dos_is_drive(dir)) {
            drive = std::toupper(static_cast<unsigned char>(dir[0])) - 'A' + 1;
            rest = dir + 2;
        } else {
            drive = _getdrive();
        }
        out[0] = static_cast<char>('A' + drive - 1);
        out[1] = ':';
        out[2] = '\\';
        n = root = 3;
        if (!df_os_is_separator(rest[0])) {
            // Relative to the drive's current directory.
            if (_getdcwd(drive, base, sizeof base) == NULL) return ENOENT;
            const char *c = base + (df_dos_is_drive(base) ? 2 : 0);
            while (*c != '\0') {
                const char *end = c;
                while (*end != '\0' && !df_os_is_separator(*end)) ++end;
                if (!append_component(out, &n, root, c, static_cast<std::size_t>(end - c), size)) return ENAMETOOLONG;
                c = *end == '\0' ? end : end + 1;
            }
        }
    }
    const char *c = rest;
    while (*c != '\0') {
        while (df_os_is_separator(*c)) ++c;
        const char *end = c;
        while (*end != '\0' && !df_os_is_separator(*end)) ++end;
        if (!append_component(out, &n, root, c, static_cast<std::size_t>(end - c), size)) return ENAMETOOLONG;
        c = end;
    }
    out[n] = '\0';
    FILESTATUS3 info;
    const int rc = df_os2_query(out, &info);
    if (rc != 0) return rc;
    return (info.attrFile & FILE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}

int df_os2_query(const char *path, FILESTATUS3 *info) {
    std::memset(info, 0, sizeof *info);
    const APIRET os = DF_OS2_CALL(DfQueryPathInfoCall, DF_OS2_QUERY_PATH_INFO)(
        const_cast<PSZ>(path), FIL_STANDARD, info, sizeof *info);
    return os == NO_ERROR ? 0 : df_os2_errno(os);
}

unsigned long df_os2_created(const FILESTATUS3 &info) {
    USHORT date = 0;
    USHORT time = 0;
    std::memcpy(&date, &info.fdateCreation, sizeof date);
    std::memcpy(&time, &info.ftimeCreation, sizeof time);
    return (static_cast<unsigned long>(date) << 16) | time;
}

// FNV-1a over the path with letters in upper case and '/' read as '\'.
unsigned long long df_os2_name_hash(const char *path, std::size_t length) {
    unsigned long long hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = path[i] == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(path[i])));
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}

// The platform's names are case-insensitive (ASCII letters; the recorded
// forms hold the directory canonical and the final name as given), and
// either separator is one.
bool df_os_same_name(const char *a, const char *b) {
    if (a == NULL || b == NULL) return false;
    for (;; ++a, ++b) {
        const char x = *a == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(*a)));
        const char y = *b == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(*b)));
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

// DosMove never replaces a name that exists (ERROR_ACCESS_DENIED).
bool df_os_rename_replaces() { return false; }
