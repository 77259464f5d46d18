// df_driver: exercises the module with one open file.
//
// It keeps "rename_t.old" open, removes and renames it through the module
// while it is open, waits for a key, closes it through the module and
// reports each result with its process id.  Several copies may run in one
// directory at once; each renames to a name of its own, and whichever
// closes last carries out what the others recorded.
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "deferred/deferred.h"

namespace {

// The process id, as the runtime spells its call.
int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

}  // namespace

int main() {
    std::printf("pid %d\n", process_id());

    std::FILE *file = std::fopen("rename_t.old", "w");
    if (file == nullptr) {
        const int error = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "df_driver: cannot open rename_t.old: %s\n", std::strerror(error));
        return 1;
    }
    std::fwrite("Hello world!\n", 1, 13, file);

    char target[32];
    std::snprintf(target, sizeof target, "rename_t.%d", process_id());

    // errno is cleared first so that the line shows what the call left.
    errno = 0;
    int rc = df_unlink("rename_t.old");
    int error = errno;
    std::printf("pid %d, unlink rc=%d, errno=%d\n", process_id(), rc, error);

    errno = 0;
    rc = df_rename("rename_t.old", target);
    error = errno;
    std::printf("pid %d, rename rc=%d, errno=%d\n", process_id(), rc, error);

    std::puts("Hit a key to go on...");
    // The lines must reach a pipe before the wait; end of input is a key.
    std::fflush(stdout);
    (void)std::getchar();

    (void)df_fclose(file);
    std::printf("pid %d, done\n", process_id());
    return 0;
}
