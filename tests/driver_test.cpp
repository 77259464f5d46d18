// The test driver, as a user runs it: alone natively, alone under the
// refusing platform's rules, and two copies at once in one directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::TempDir;

std::vector<std::string> expected_report(pid_t pid, const std::string &unlink, const std::string &rename) {
    const std::string p = "pid " + std::to_string(pid);
    return {p, p + ", unlink " + unlink, p + ", rename " + rename, "Hit a key to go on...", p + ", done"};
}

TEST(Driver, NativelyTheRemovalSucceedsAndTheRenameFindsNoFile) {
    TempDir dir;
    ChildOptions options;
    options.cwd = dir.path();
    Child driver({dftest::driver_program()}, options);
    driver.write("\n");
    const auto lines = dftest::lines_of(driver.read_all());
    EXPECT_EQ(driver.wait(), 0);
    EXPECT_EQ(lines, expected_report(driver.pid(), "rc=0, errno=0", "rc=-1, errno=2"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, UnderRefusalBothAreDeferredAndDoneAtTheClose) {
    TempDir dir;
    ChildOptions options;
    options.cwd = dir.path();
    options.refuse_open = true;
    // End of input counts as the key.
    const auto result = dftest::run({dftest::driver_program()}, "", options);
    EXPECT_EQ(result.status, 0);
    const auto lines = dftest::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    const pid_t pid = std::stoi(lines[0].substr(4));
    EXPECT_EQ(lines, expected_report(pid, "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, TwoCopiesAtOnceLeaveNothingBehind) {
    TempDir dir;
    ChildOptions options;
    options.cwd = dir.path();
    options.refuse_open = true;
    Child first({dftest::driver_program()}, options);
    std::vector<std::string> first_lines;
    for (int i = 0; i < 4; ++i) first_lines.push_back(first.read_line());
    Child second({dftest::driver_program()}, options);
    std::vector<std::string> second_lines;
    for (int i = 0; i < 4; ++i) second_lines.push_back(second.read_line());

    // Both hold "rename_t.old"; each recorded a removal and a rename.
    EXPECT_EQ(dftest::pending().size(), 4u);
    first.write("k");
    first_lines.push_back(first.read_line());
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(first_lines, expected_report(first.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    // The second copy still holds the file: nothing could be done yet.
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{"rename_t.old"});
    EXPECT_EQ(dftest::pending().size(), 4u);

    second.write("k");
    second_lines.push_back(second.read_line());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second_lines, expected_report(second.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, AFileThatCannotBeOpenedEndsWithAMessageAndStatusOne) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "rename_t.old").c_str(), 0700), 0);  // fopen "w" fails
    ChildOptions options;
    options.cwd = dir.path();
    const auto result = dftest::run({dftest::driver_program()}, "", options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dftest::lines_of(result.out).size(), 1u) << result.out;
}

}  // namespace
