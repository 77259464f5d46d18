// The test driver, as a user runs it: alone natively, alone under the
// refusing platform's rules, and two copies at once in one directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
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

// Copies of the driver at once in one directory, each given its key in the
// order listed: the last to close carries out what all of them recorded.
struct CopiesCase {
    const char *name;
    std::vector<int> key_order;  // indexes of the copies, in the order they get their key
};

class DriverCopies : public testing::TestWithParam<CopiesCase> {};

TEST_P(DriverCopies, AtOnceTheyLeaveNothingBehind) {
    const auto &order = GetParam().key_order;
    TempDir dir;
    ChildOptions options;
    options.cwd = dir.path();
    options.refuse_open = true;
    std::vector<std::unique_ptr<Child>> copies;
    std::vector<std::vector<std::string>> lines(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        copies.push_back(std::make_unique<Child>(std::vector<std::string>{dftest::driver_program()}, options));
        for (int l = 0; l < 4; ++l) lines[i].push_back(copies[i]->read_line());
    }
    // All hold "rename_t.old"; each recorded a removal and a rename.
    const std::size_t recorded = 2 * order.size();
    EXPECT_EQ(dftest::pending().size(), recorded);

    for (std::size_t k = 0; k < order.size(); ++k) {
        Child &copy = *copies[static_cast<std::size_t>(order[k])];
        auto &copy_lines = lines[static_cast<std::size_t>(order[k])];
        copy.write("k");
        copy_lines.push_back(copy.read_line());
        EXPECT_EQ(copy.wait(), 0);
        EXPECT_EQ(copy_lines, expected_report(copy.pid(), "rc=0, errno=0", "rc=0, errno=0"));
        if (k + 1 < order.size()) {
            // Another copy still holds the file: nothing could be done yet.
            EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{"rename_t.old"});
            EXPECT_EQ(dftest::pending().size(), recorded);
        }
    }
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), std::vector<std::string>{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

const CopiesCase kCopiesCases[] = {
    {"One", {0}},
    {"TwoFirstStartedFirst", {0, 1}},
    {"TwoLastStartedFirst", {1, 0}},
    {"ThreeInStartOrder", {0, 1, 2}},
    {"ThreeInReverse", {2, 1, 0}},
    {"ThreeMiddleLast", {0, 2, 1}},
    {"ThreeFirstLast", {1, 2, 0}},
    {"ThreeLastFirst", {2, 0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Driver, DriverCopies, testing::ValuesIn(kCopiesCases),
                         [](const testing::TestParamInfo<CopiesCase> &info) { return info.param.name; });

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
