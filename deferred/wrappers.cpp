// Drop-in replacements for unlink, rename, close and fclose.
//
// They exist for platforms whose runtime refuses to remove or rename a
// file that is open: there the refused operation is recorded in the shared
// table and reported as done, and a close made through the module carries
// out what has become possible (when it walks: see table.cpp).  Whether a
// refusal is "because the file is open" is the platform layer's answer;
// every other failure, and every operation that could never succeed once
// the file is closed, is reported as the C library reports it and nothing
// is recorded.
#include <cerrno>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"
#include "table.h"

namespace {

// Failures that say the module could not look, not that the rename could
// never succeed: the deferral is then not recorded and the refusal stands.
bool could_not_look(int error) {
    return error == ENAMETOOLONG || error == EINVAL || error == EMFILE || error == ENFILE || error == ENOMEM;
}

}  // namespace

extern "C" int df_unlink(const char *path) {
    bool refused_open = false;
    DfIdentity identity = DfIdentity();
    df_zero(identity);
    const int rc = df_os_unlink(path, &refused_open, &identity);
    if (rc == 0 || !refused_open) return rc;
    const int refused = errno;
    char source[DF_PATH_SIZE];
    if (df_absolute_path(path, source, sizeof source) != 0 || df_add_identified(source, nullptr, &identity) != 0) {
        errno = refused;
        return rc;
    }
    errno = 0;
    return 0;
}

extern "C" int df_rename(const char *old_path, const char *new_path) {
    bool refused_open = false;
    const int rc = df_os_rename(old_path, new_path, &refused_open);
    if (rc == 0 || !refused_open) return rc;
    const int refused = errno;
    char source[DF_PATH_SIZE];
    char target[DF_PATH_SIZE];
    if (df_absolute_path(old_path, source, sizeof source) != 0) {
        errno = refused;
        return rc;
    }
    // A rename that could not succeed once the file is closed either (the
    // new name's directory missing, on another file system, ...) fails now
    // as it would then.
    int never = df_absolute_path(new_path, target, sizeof target);
    if (never == 0) never = df_os_rename_could_succeed(source, target);
    if (never != 0) {
        errno = could_not_look(never) ? refused : never;
        return rc;
    }
    if (df_add(source, target) != 0) {
        errno = refused;
        return rc;
    }
    errno = 0;
    return 0;
}

extern "C" int df_close(int fd) {
    const int rc = df_os_close(fd);
    const int closed = errno;
    (void)df_after_close();
    errno = closed;
    return rc;
}

// fclose(NULL) is undefined; here it fails with EINVAL and still walks
// when a walk is due.
extern "C" int df_fclose(FILE *stream) {
    int rc = EOF;
    if (stream != nullptr) {
        rc = df_os_fclose(stream);
    } else {
        errno = EINVAL;
    }
    const int closed = errno;
    (void)df_after_close();
    errno = closed;
    return rc;
}
