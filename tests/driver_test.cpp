// The test driver, as a user runs it: alone natively, alone under the
// refusing platform's rules, and two copies at once in one directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <ostream>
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
    const char *key_order;  // the copies, numbered from 0 as started, in the order they get their key
};

// Failures name the case.
void PrintTo(const CopiesCase &c, std::ostream *out) { *out << c.name; }

class DriverCopies : public testing::TestWithParam<CopiesCase> {};

TEST_P(DriverCopies, AtOnceTheyLeaveNothingBehind) {
    const CopiesCase &c = GetParam();
    std::vector<std::size_t> order;
    for (const char *key = c.key_order; *key != '\0'; ++key) order.push_back(static_cast<std::size_t>(*key - '0'));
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
        Child &copy = *copies[order[k]];
        auto &copy_lines = lines[order[k]];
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
    {"One", "0"},
    {"TwoFirstStartedFirst", "01"},
    {"TwoLastStartedFirst", "10"},
    {"ThreeInStartOrder", "012"},
    {"ThreeInReverse", "210"},
    {"ThreeMiddleLast", "021"},
    {"ThreeFirstLast", "120"},
    {"ThreeLastFirst", "201"},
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
