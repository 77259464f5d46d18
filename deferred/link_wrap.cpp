// The link-time drop-in: with the GNU linker's --wrap=unlink (and rename,
// close, fclose) a program's references to those names resolve to the
// __wrap_ functions here, which are the module's wrappers.  The module
// itself reaches the C library's own functions by their dynamic symbols,
// never by these names, so the routing cannot loop back into it.
#include <cstdio>

#include "deferred/deferred.h"

// The names are the linker's convention for --wrap.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __wrap_unlink(const char *path) { return df_unlink(path); }
extern "C" int __wrap_rename(const char *old_path, const char *new_path) { return df_rename(old_path, new_path); }
extern "C" int __wrap_close(int fd) { return df_close(fd); }
extern "C" int __wrap_fclose(std::FILE *stream) { return df_fclose(stream); }
// NOLINTEND(bugprone-reserved-identifier)
