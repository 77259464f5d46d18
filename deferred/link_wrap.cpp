// The link-time drop-in: with the GNU linker's --wrap=unlink (and rename,
// close, fclose, open and fopen under the C library's spellings, freopen)
// a program's references to those names resolve to the __wrap_ functions
// here, which are the module's wrappers.  open64 and fopen64 are glibc's
// large-file names, __open_2 and __open64_2 what its fortified open calls
// when the flags are not known at compile time.  The module
// itself reaches the C library's own functions by their dynamic symbols,
// never by these names, so the routing cannot loop back into it.
#include <cstdarg>
#include <cstdio>

#include "deferred/deferred.h"
#include "platform.h"

// The names are the linker's convention for --wrap.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __wrap_unlink(const char *path) { return df_unlink(path); }
extern "C" int __wrap_rename(const char *old_path, const char *new_path) { return df_rename(old_path, new_path); }
extern "C" int __wrap_close(int fd) { return df_close(fd); }
extern "C" int __wrap_fclose(std::FILE *stream) { return df_fclose(stream); }

// open's third argument is read only with the flags that pass it.  The
// analyzer does not follow va_start into the branch.
extern "C" int __wrap_open(const char *path, int flags, ...) {
    int mode = 0;
    if ((df_os_open_intent(flags) & DF_OPEN_NEEDS_MODE) != 0) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);  // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(args);
    }
    return df_open(path, flags, mode);
}
extern "C" int __wrap_open64(const char *path, int flags, ...) {
    int mode = 0;
    if ((df_os_open_intent(flags) & DF_OPEN_NEEDS_MODE) != 0) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);  // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(args);
    }
    return df_open(path, flags, mode);
}
extern "C" int __wrap___open_2(const char *path, int flags) { return df_open(path, flags); }
extern "C" int __wrap___open64_2(const char *path, int flags) { return df_open(path, flags); }
extern "C" std::FILE *__wrap_fopen(const char *path, const char *mode) { return df_fopen(path, mode); }
extern "C" std::FILE *__wrap_fopen64(const char *path, const char *mode) { return df_fopen(path, mode); }
extern "C" std::FILE *__wrap_freopen(const char *path, const char *mode, std::FILE *stream) {
    return df_freopen(path, mode, stream);
}
// NOLINTEND(bugprone-reserved-identifier)
