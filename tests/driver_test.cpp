// The test driver, as a user runs it: alone under the refusing platform's
// rules, and two copies at once in one directory.  driver_posix.cpp runs it
// where nothing is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::TempDir;
using Lines = std::vector<std::string>;

Lines expected_report(long long pid, const std::string &unlink, const std::string &rename) {
    const std::string p = "pid " + std::to_string(pid);
    return {p, p + ", unlink " + unlink, p + ", rename " + rename, "Hit a key to go on...", p + ", done"};
}

ChildOptions refusing_in(const TempDir &dir) {
    ChildOptions options;
    options.cwd = dir.path();
    options.refuse_open = true;
    return options;
}

TEST(Driver, UnderRefusalBothAreDeferredAndDoneAtTheClose) {
    TempDir dir;
    Child driver({dftest::driver_program()}, refusing_in(dir));
    driver.write("\n");
    const std::string out = driver.read_all();
    EXPECT_EQ(driver.wait(), 0);
    // The platform's own line ends.
    EXPECT_EQ(out.find("\r\n") != std::string::npos, dftest::kWindows) << out;
    EXPECT_EQ(dftest::lines_of(out), expected_report(driver.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, EndOfInputCountsAsTheKey) {
    TempDir dir;
    const auto result = dftest::run({dftest::driver_program()}, "", refusing_in(dir));
    EXPECT_EQ(result.status, 0);
    const auto lines = dftest::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines, expected_report(std::stoll(lines[0].substr(4)), "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
}

TEST(Driver, TwoCopiesAtOnceLeaveNothingBehind) {
    TempDir dir;
    Child first({dftest::driver_program()}, refusing_in(dir));
    Lines first_lines;
    for (int i = 0; i < 4; ++i) first_lines.push_back(first.read_line());
    Child second({dftest::driver_program()}, refusing_in(dir));
    Lines second_lines;
    for (int i = 0; i < 4; ++i) second_lines.push_back(second.read_line());

    // Both hold "rename_t.old"; each recorded a removal and a rename.
    EXPECT_EQ(dftest::pending().size(), 4u);
    first.write("k");
    first_lines.push_back(first.read_line());
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(first_lines, expected_report(first.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    // The second copy still holds the file: nothing could be done yet.
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{"rename_t.old"});
    EXPECT_EQ(dftest::pending().size(), 4u);

    second.write("k");
    second_lines.push_back(second.read_line());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second_lines, expected_report(second.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, AFileThatCannotBeOpenedEndsWithAMessageAndStatusOne) {
    TempDir dir;
    dftest::make_dir(dir / "rename_t.old");  // fopen "w" fails
    ChildOptions options;
    options.cwd = dir.path();
    const auto result = dftest::run({dftest::driver_program()}, "", options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dftest::lines_of(result.out).size(), 1u) << result.out;
}

}  // namespace
