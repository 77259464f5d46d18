// The test driver where nothing is refused, as on any POSIX system
// without the emulation: the removal succeeds and the rename then finds no file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

TEST(Driver, NativelyTheRemovalSucceedsAndTheRenameFindsNoFile) {
    dftest::TempDir dir;
    dftest::ChildOptions options;
    options.cwd = dir.path();
    dftest::Child driver({dftest::driver_program()}, options);
    driver.write("\n");
    const auto lines = dftest::lines_of(driver.read_all());
    EXPECT_EQ(driver.wait(), 0);
    const std::string p = "pid " + std::to_string(driver.pid());
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            p, p + ", unlink rc=0, errno=0", p + ", rename rc=-1, errno=2", "Hit a key to go on...", p + ", done"}));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

}  // namespace
