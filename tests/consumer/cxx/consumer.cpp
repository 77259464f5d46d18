// A C++ program built against an installed tree.  Run under the emulation
// of the refusing platform, it renames a stream it holds open and checks
// that the rename is recorded, then carried out by its close.  Exit 0 when
// all holds; otherwise a line on standard error and exit 1.
#include <unistd.h>
#include "deferred/deferred.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

// The version the package declares; the check script passes it in.
#ifndef DF_EXPECTED_VERSION
#define DF_EXPECTED_VERSION ""
#endif

namespace {

int fail(const std::string &what) {
    std::cerr << "consumer (C++): " << what << "\n";
    return 1;
}

bool exists(const char *name) { return access(name, F_OK) == 0; }

int pending_count() {
    static PendingTable table;
    if (df_snapshot(&table) == 0) return table.count;
    return errno == ENOENT ? 0 : -1;
}

}  // namespace

int main() {
    const std::string version = std::to_string(DF_VERSION_MAJOR) + "." + std::to_string(DF_VERSION_MINOR) + "." +
                                std::to_string(DF_VERSION_PATCH);
    const char *expected = DF_EXPECTED_VERSION;
    if (*expected != '\0' && version != expected) return fail("the header's version is not the package's");
    std::FILE *stream = std::fopen("consumer.old", "w");
    if (stream == nullptr) return fail("cannot create consumer.old");
    errno = 0;
    if (df_rename("consumer.old", "consumer.new") != 0 || errno != 0)
        return fail("the rename was not reported as done");
    if (!exists("consumer.old") || exists("consumer.new")) return fail("the open file was renamed at once");
    if (pending_count() != 1) return fail("the rename is not recorded");
    if (df_fclose(stream) != 0) return fail("df_fclose failed");
    if (exists("consumer.old") || !exists("consumer.new")) return fail("the close did not carry out the rename");
    if (pending_count() != 0) return fail("the table is not empty after the close");
    std::remove("consumer.new");
    std::cout << "consumer (C++): deferred " << version << ", rename deferred and carried out\n";
    return 0;
}
