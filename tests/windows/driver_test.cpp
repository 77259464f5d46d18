// The test driver as a user runs it on Windows: alone, and two copies at
// once in one directory; the platform refuses on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::TempDir;
using Lines = std::vector<std::string>;

// The prompt is the fourth of the five lines and the only one without the pid. For pid 12 and
// "rc=0, errno=0" the second line is "pid 12, unlink rc=0, errno=0".
Lines expected_report(DWORD pid, const std::string &unlink, const std::string &rename) {
    const std::string p = "pid " + std::to_string(pid);
    return {p, p + ", unlink " + unlink, p + ", rename " + rename, "Hit a key to go on...", p + ", done"};
}

TEST(Driver, AloneBothAreDeferredAndDoneAtTheClose) {
    TempDir dir;
    ChildOptions options;
    options.cwd = dir.path();
    Child driver({dftest::driver_program()}, options);
    // The key is sent before reading, because read_all would otherwise wait on a driver that is
    // itself waiting at its prompt.
    driver.write("\n");
    const std::string out = driver.read_all();
    EXPECT_EQ(driver.wait(), 0u);
    // Checked on the raw text, since the comparison of split lines below says nothing about how
    // they ended.
    EXPECT_NE(out.find("\r\n"), std::string::npos) << "Windows line ends";
    EXPECT_EQ(dftest::lines_of(out), expected_report(driver.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, TwoCopiesAtOnceLeaveNothingBehind) {
    TempDir dir;
    ChildOptions options;
    options.cwd = dir.path();
    Child first({dftest::driver_program()}, options);
    Lines first_lines;
    // Four lines reach up to the prompt, so the first copy is paused there before the second
    // starts. The fifth, "done", comes only after a key.
    for (int i = 0; i < 4; ++i) first_lines.push_back(first.read_line());
    Child second({dftest::driver_program()}, options);
    Lines second_lines;
    for (int i = 0; i < 4; ++i) second_lines.push_back(second.read_line());

    // Both hold "rename_t.old"; each recorded a removal and a rename.
    EXPECT_EQ(dftest::pending().size(), 4u);
    first.write("k");
    first_lines.push_back(first.read_line());
    EXPECT_EQ(first.wait(), 0u);
    EXPECT_EQ(first_lines, expected_report(first.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    // The second copy still holds the file: nothing could be done yet.
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{"rename_t.old"});
    EXPECT_EQ(dftest::pending().size(), 4u);

    // With the last holder gone, all four entries are carried out, including the two recorded by
    // the copy that ended earlier.
    second.write("k");
    second_lines.push_back(second.read_line());
    EXPECT_EQ(second.wait(), 0u);
    EXPECT_EQ(second_lines, expected_report(second.pid(), "rc=0, errno=0", "rc=0, errno=0"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

TEST(Driver, AFileThatCannotBeOpenedEndsWithAMessageAndStatusOne) {
    TempDir dir;
    // A directory already has the name the driver opens for writing.
    ASSERT_TRUE(CreateDirectoryA((dir / "rename_t.old").c_str(), nullptr));  // fopen "w" fails
    ChildOptions options;
    options.cwd = dir.path();
    const auto result = dftest::run({dftest::driver_program()}, "", options);
    EXPECT_EQ(result.status, 1u);
    // Exactly one line means the driver stopped before its report and prompt; the wording of the
    // message is left open.
    EXPECT_EQ(dftest::lines_of(result.out).size(), 1u) << result.out;
}

}  // namespace
