// Drop-in replacements for unlink, rename, close and fclose.
//
// They exist for platforms whose runtime refuses to remove or rename a
// file that is open: there the refused operation is recorded in the shared
// table and reported as done, and a close made through the module carries
// out what has become possible (when it walks: see table.cpp).  Whether a
// refusal is "because the file is open" is the platform layer's answer;
// every other failure, and every operation that could never succeed once
// the file is closed, is reported as the C library reports it and nothing
// is recorded.  While entries are pending, a call that names one of their
// names does what POSIX would do after them (view.cpp).
#include <cerrno>
#include <cstdarg>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"
#include "table.h"
#include "view.h"

namespace {

// Failures that say the module could not look, not that the rename could
// never succeed: the deferral is then not recorded and the refusal stands.
bool could_not_look(int error) {
    return error == ENAMETOOLONG || error == EINVAL || error == EMFILE || error == ENFILE || error == ENOMEM;
}

}  // namespace

extern "C" int df_unlink(const char *path) {
    int viewed = 0;
    if (df_table_may_hold_entries() && df_view_unlink(path, &viewed)) return viewed;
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
    int viewed = 0;
    if (df_table_may_hold_entries() && df_view_rename(old_path, new_path, &viewed)) return viewed;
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

// df_after_close leaves errno as the close left it.
extern "C" int df_close(int fd) {
    const int rc = df_os_close(fd);
    (void)df_after_close(fd);
    return rc;
}

// fclose(NULL) is undefined; here it fails with EINVAL and still walks
// when a walk is due.
extern "C" int df_fclose(FILE *stream) {
    int rc = EOF;
    int fd = -1;
    if (stream != nullptr) {
        fd = df_os_stream_descriptor(stream);
        rc = df_os_fclose(stream);
    } else {
        errno = EINVAL;
    }
    const int closed = errno;
    (void)df_after_close(fd);
    errno = closed;
    return rc;
}

namespace {

// What fopen's mode asks for: "r" reads, "w" truncates or creates, "a"
// appends or creates, "+" also writes, "x" creates only.
unsigned mode_intent(const char *mode) {
    if (mode == nullptr) return 0;
    unsigned intent = 0;
    if (mode[0] == 'w') intent = DF_OPEN_WRITE | DF_OPEN_CREATE | DF_OPEN_TRUNCATE;
    if (mode[0] == 'a') intent = DF_OPEN_WRITE | DF_OPEN_CREATE;
    for (const char *c = mode; *c != '\0'; ++c) {
        if (*c == '+') intent |= DF_OPEN_WRITE;
        if (*c == 'x') intent |= DF_OPEN_EXCLUSIVE;
    }
    return intent;
}

// Lets go of the table that an open held for its file, keeping errno.
void release_kept(DfAttachment *held) {
    const int error = errno;
    df_table_release(held);
    errno = error;
}

}  // namespace

// open's third argument is read only with the flags that pass it.
extern "C" int df_open(const char *path, int flags, ...) {
    const unsigned intent = df_os_open_intent(flags);
    int mode = 0;
    if ((intent & DF_OPEN_NEEDS_MODE) != 0) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start is above
        va_end(args);
    }
    if (!df_table_may_hold_entries()) return df_os_open(path, flags, mode, false);
    char at[DF_PATH_SIZE];
    DfAttachment *held = nullptr;
    int error = 0;
    const DfOpenView view = df_view_open(path, intent, at, &held, &error);
    if (view == DF_VIEW_FAILED) {
        errno = error;
        return -1;
    }
    if (view == DF_VIEW_PLAIN) return df_os_open(path, flags, mode, false);
    const int fd = df_os_open(at, flags, mode, true);
    release_kept(held);
    return fd;
}

extern "C" FILE *df_fopen(const char *path, const char *mode) {
    if (!df_table_may_hold_entries()) return df_os_fopen(path, mode);
    char at[DF_PATH_SIZE];
    DfAttachment *held = nullptr;
    int error = 0;
    const DfOpenView view = df_view_open(path, mode_intent(mode), at, &held, &error);
    FILE *stream = nullptr;
    if (view == DF_VIEW_FAILED) {
        errno = error;
    } else if (view == DF_VIEW_PLAIN) {
        stream = df_os_fopen(path, mode);
    } else {
        stream = df_os_fopen(at, mode);
        release_kept(held);
    }
    return stream;
}

// freopen without a path changes the stream's mode only.  A reopen that
// fails here, before the stream is touched, leaves it open (the C library's
// own freopen closes it whatever the outcome).
extern "C" FILE *df_freopen(const char *path, const char *mode, FILE *stream) {
    if (path == nullptr || !df_table_may_hold_entries()) return df_os_freopen(path, mode, stream);
    char at[DF_PATH_SIZE];
    DfAttachment *held = nullptr;
    int error = 0;
    const DfOpenView view = df_view_open(path, mode_intent(mode), at, &held, &error);
    FILE *reopened = nullptr;
    if (view == DF_VIEW_FAILED) {
        errno = error;
    } else if (view == DF_VIEW_PLAIN) {
        reopened = df_os_freopen(path, mode, stream);
    } else {
        reopened = df_os_freopen(at, mode, stream);
        release_kept(held);
    }
    return reopened;
}
