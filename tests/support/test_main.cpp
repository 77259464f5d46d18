// Entry point of every test program: puts the table in a namespace of this
// test process's own, so that tests never see a user's real table or the
// tables of tests running beside them, and removes its objects at the end.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "preload.h"

namespace {

class IsolatedTable : public testing::Environment {
public:
    void TearDown() override {
        // The table, its lock and any object left half-built by a killed child.
        const std::string prefix = dftest::table_object_name().substr(1);
        for (const auto &name : dftest::list_dir("/dev/shm", prefix)) shm_unlink(("/" + name).c_str());
    }
};

}  // namespace

// Programs that test behaviour under the refusing platform's rules start
// themselves again with the emulation preloaded.
void run_under_emulation(char **argv) {
#ifdef DF_TEST_EMULATED
    const std::string library = dftest::refuse_open_library();
    if (dfemulation::preloads(std::getenv("LD_PRELOAD"), library)) return;
    setenv("LD_PRELOAD", dfemulation::preload_value(library).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    std::exit(1);
#else
    (void)argv;
#endif
}

int main(int argc, char **argv) {
    run_under_emulation(argv);
    unsigned random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
    char space[48];
    std::snprintf(space, sizeof space, "test-%ld-%08x", static_cast<long>(getpid()), random);
    setenv("DF_TABLE_NAMESPACE", space, 1);

    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new IsolatedTable);
    return RUN_ALL_TESTS();
}
