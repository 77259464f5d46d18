// df_test_child: a fresh process that runs module calls named on its
// command line, in order, and prints one line per step, so that tests can
// drive real processes sharing the table.
//
//   attach | flush | wait | pause | hold | list | hold-lock | hold-open PATH
//   append PATH   release-stream
//   add SOURCE TARGET|-   unlink PATH   rename OLD NEW   close-bad
//   close PATH   fclose PATH   release   sleep MS
//
// "wait" blocks until its standard input ends; "pause" prints "paused"
// first, so that a test knows every earlier step is done; "hold" blocks
// until the process is killed; "hold-lock" takes the table's lock through
// the platform layer, prints "locked" and sleeps; "hold-open" opens PATH
// and keeps it open, "release" closes the last one held through the
// module; "append" opens PATH for appending through the module (as a
// second copy of a program that logs to it) and keeps it, "release-stream"
// closes it through the module; "close" and "fclose" open PATH and close
// it through the module;
// "sleep" sleeps MS milliseconds.  Each step prints
// "<step> rc=<rc> errno=<errno>"; "list" prints "count N" and one
// "entry SOURCE|TARGET" line per entry.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deferred/deferred.h"
#include "platform.h"

namespace {

// Blocks until the process is killed.
void sleep_forever() {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
}

void sleep_ms(int ms) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
#endif
}

void report(const char *step, int rc, int error) {
    std::printf("%s rc=%d errno=%d\n", step, rc, error);
    std::fflush(stdout);
}

int hold_lock() {
    if (df_attach() != 0) return 1;
    char name[256];
    DfAttachment shared{};
    if (df_table_name(name, sizeof name) != 0 || df_os_open_table(name, &shared) != 0 || df_os_lock(&shared, -1) != 0)
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    for (;;) sleep_forever();
}

}  // namespace

// One flat branch per step name.
int main(int argc, char **argv) {    // NOLINT(readability-function-cognitive-complexity)
    int held = -1;                   // the last descriptor of hold-open
    std::FILE *appending = nullptr;  // the stream of append
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const bool has_one = i + 1 < argc;
        const bool has_two = i + 2 < argc;
        errno = 0;
        if (step == "attach") {
            const int rc = df_attach();
            report("attach", rc, errno);
        } else if (step == "flush") {
            const int rc = df_flush();
            report("flush", rc, errno);
        } else if (step == "add" && has_two) {
            const char *target = std::strcmp(argv[i + 2], "-") == 0 ? nullptr : argv[i + 2];
            const int rc = df_add(argv[i + 1], target);
            report("add", rc, errno);
            i += 2;
        } else if (step == "unlink" && has_one) {
            const int rc = df_unlink(argv[++i]);
            report("unlink", rc, errno);
        } else if (step == "rename" && has_two) {
            const int rc = df_rename(argv[i + 1], argv[i + 2]);
            report("rename", rc, errno);
            i += 2;
        } else if (step == "close-bad") {
            const int rc = df_close(-1);
            report("close", rc, errno);
        } else if (step == "hold-open" && has_one) {
            held = open(argv[++i], O_RDONLY);
            report("hold-open", held < 0 ? -1 : 0, errno);
        } else if (step == "append" && has_one) {
            appending = df_fopen(argv[++i], "a");
            report("append", appending == nullptr ? -1 : 0, errno);
        } else if (step == "release-stream") {
            const int rc = appending == nullptr ? -1 : df_fclose(appending);
            report("release-stream", rc, errno);
            appending = nullptr;
        } else if (step == "release") {
            const int rc = df_close(held);
            report("release", rc, errno);
            held = -1;
        } else if (step == "close" && has_one) {
            const int fd = open(argv[++i], O_RDONLY);
            if (fd < 0) return 1;
            errno = 0;
            const int rc = df_close(fd);
            report("close", rc, errno);
        } else if (step == "fclose" && has_one) {
            std::FILE *stream = std::fopen(argv[++i], "r");
            if (stream == nullptr) return 1;
            errno = 0;
            const int rc = df_fclose(stream);
            report("fclose", rc, errno);
        } else if (step == "sleep" && has_one) {
            sleep_ms(static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
        } else if (step == "wait" || step == "pause") {
            if (step == "pause") {
                std::puts("paused");
                std::fflush(stdout);
            }
            char buffer[64];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
        } else if (step == "hold") {
            sleep_forever();
        } else if (step == "list") {
            PendingTable table;
            if (df_snapshot(&table) != 0) {
                report("list", -1, errno);
                continue;
            }
            std::printf("count %d\n", table.count);
            for (int e = 0; e < table.count; ++e) {
                std::printf("entry %s|%s\n", table.entries[e].source, table.entries[e].target);
            }
            std::fflush(stdout);
        } else if (step == "hold-lock") {
            return hold_lock();
        } else {
            std::fprintf(stderr, "df_test_child: unknown or incomplete step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
