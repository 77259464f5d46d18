// Drop-in replacements for unlink, rename, close and fclose.
//
// They exist for platforms whose runtime refuses to remove a file that is
// open (EACCES) or to rename it (EBUSY, ETXTBSY): there the refused
// operation is recorded in the shared table and reported as done, and every
// close made through the module carries out what has become possible.
// Where nothing is refused they behave exactly as the C library does.
#include <cerrno>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"

extern "C" int df_unlink(const char *path) {
    const int rc = df_os_unlink(path);
    if (rc == 0 || errno != EACCES) return rc;
    const int refused = errno;
    char source[DF_PATH_SIZE];
    if (df_absolute_path(path, source, sizeof source) != 0 || df_add(source, nullptr) != 0) {
        errno = refused;
        return rc;
    }
    errno = 0;
    return 0;
}

extern "C" int df_rename(const char *old_path, const char *new_path) {
    const int rc = df_os_rename(old_path, new_path);
    if (rc == 0 || (errno != EBUSY && errno != ETXTBSY)) return rc;
    const int refused = errno;
    char source[DF_PATH_SIZE];
    char target[DF_PATH_SIZE];
    if (df_absolute_path(old_path, source, sizeof source) != 0 ||
        df_absolute_path(new_path, target, sizeof target) != 0 || df_add(source, target) != 0) {
        errno = refused;
        return rc;
    }
    errno = 0;
    return 0;
}

extern "C" int df_close(int fd) {
    const int rc = df_os_close(fd);
    const int closed = errno;
    (void)df_flush();
    errno = closed;
    return rc;
}

// fclose(NULL) is undefined; here it fails with EINVAL and still flushes.
extern "C" int df_fclose(FILE *stream) {
    int rc = EOF;
    if (stream != nullptr) {
        rc = df_os_fclose(stream);
    } else {
        errno = EINVAL;
    }
    const int closed = errno;
    (void)df_flush();
    errno = closed;
    return rc;
}
