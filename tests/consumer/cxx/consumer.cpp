// A C++ program built against an installed tree.  Run where open files
// cannot be removed or renamed (Windows, or Linux under the refusal
// emulation), it renames one stream it holds open and removes another, and
// checks that both are recorded, then carried out by the closes.  Exit 0
// when all holds; otherwise a line on standard error and exit 1.
#include <unistd.h>
#include "deferred/deferred.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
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

// Whether done() holds within a few seconds: a close that finds the
// table's lock taken (by the agent's walk, or another process's) leaves its
// entry to that walk, which goes round once more for it.
template <typename Done>
bool settles(Done done) {
    const std::time_t start = std::time(nullptr);
    while (!done()) {
        if (std::time(nullptr) - start > 5) return false;
    }
    return true;
}

}  // namespace

int main() {
    const std::string version = std::to_string(DF_VERSION_MAJOR) + "." + std::to_string(DF_VERSION_MINOR) + "." +
                                std::to_string(DF_VERSION_PATCH);
    const char *expected = DF_EXPECTED_VERSION;
    if (*expected != '\0' && version != expected) return fail("the header's version is not the package's");
    std::FILE *stream = std::fopen("consumer.old", "w");
    std::FILE *doomed = std::fopen("consumer.del", "w");
    if (stream == nullptr || doomed == nullptr) return fail("cannot create consumer.old and consumer.del");
    std::remove("consumer.new");
    errno = 0;
    if (df_rename("consumer.old", "consumer.new") != 0 || errno != 0)
        return fail("the rename was not reported as done");
    errno = 0;
    if (df_unlink("consumer.del") != 0 || errno != 0) return fail("the removal was not reported as done");
    if (!exists("consumer.old") || exists("consumer.new")) return fail("the open file was renamed at once");
    if (!exists("consumer.del")) return fail("the open file was removed at once");
    if (pending_count() != 2) return fail("the rename and the removal are not both recorded");
    if (df_fclose(stream) != 0) return fail("df_fclose failed");
    if (!settles([] { return !exists("consumer.old") && exists("consumer.new") && pending_count() == 1; }))
        return fail("the close did not carry out the rename, or the removal is not left");
    if (df_fclose(doomed) != 0) return fail("df_fclose failed");
    if (!settles([] { return !exists("consumer.del") && pending_count() == 0; }))
        return fail("the close did not carry out the removal");
    std::remove("consumer.new");
    std::cout << "consumer (C++): deferred " << version << ", rename and removal deferred and carried out\n";
    return 0;
}
