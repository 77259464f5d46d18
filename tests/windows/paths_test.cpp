// Absolute forms of Windows names: drives, both separators, UNC prefixes,
// and the runtime's length limit reported as a real error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "paths.h"
#include "platform.h"

namespace {

using dftest::TempDir;

class AbsolutePath : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryA((dir / "real").c_str(), nullptr));
        dftest::write_file(dir / "real\\file");
    }

    // The result for `path` resolved from the test directory, or the error.
    std::string absolute(const std::string &path, std::size_t size = 4096) {
        dftest::ScopedCwd cwd(dir.path());
        std::string out(size + 16, '#');
        const int rc = df_absolute_path(path.c_str(), out.data(), size);
        // Nothing is written past the buffer, whatever the outcome.
        EXPECT_EQ(out.substr(size), std::string(16, '#')) << path;
        if (rc != 0) return "error " + std::to_string(rc);
        return out.substr(0, out.find('\0'));
    }

    TempDir dir;
};

std::string error(int number) { return "error " + std::to_string(number); }

TEST_F(AbsolutePath, ResolvesTheDirectoryAndKeepsTheFinalName) {
    const std::string d = dir.path();
    std::string forward = d;
    for (char &c : forward) c = c == '\\' ? '/' : c;
    const std::string drive = d.substr(0, 2);
    const std::pair<std::string, std::string> cases[] = {
        {"real\\file", d + "\\real\\file"},
        {"real/file", d + "\\real\\file"},  // either separator
        {"new-name", d + "\\new-name"},     // need not exist
        {".\\real\\.\\file", d + "\\real\\file"},
        {"real\\..\\real\\file", d + "\\real\\file"},
        {"REAL\\File", d + "\\REAL\\File"},  // one file, whatever the case
        {"real\\", d + "\\real\\"},          // trailing separators are kept
        {d + "\\real\\file", d + "\\real\\file"},
        {forward + "/real/file", d + "\\real\\file"},
        {drive + "real\\file", d + "\\real\\file"},          // drive-relative
        {d.substr(2) + "\\real\\file", d + "\\real\\file"},  // rooted on the current drive
        {drive, error(EINVAL)},                              // no final name
        {drive + "\\", error(EINVAL)},
        {".", error(EINVAL)},
        {"real\\..", error(EINVAL)},
        {"\\\\server\\share", error(EINVAL)},
        {"", error(ENOENT)},
        {"missing\\x", error(ENOENT)},
        {"real\\file\\x", error(ENOTDIR)},
    };
    for (const auto &[path, expected] : cases) EXPECT_EQ(absolute(path), expected) << path;
}

TEST_F(AbsolutePath, ResultsLongerThanAFieldAreARealError) {
    const std::size_t room = DF_PATH_SIZE - 1 - (dir.path().size() + 1);
    ASSERT_GT(room, 1u);
    const std::string fits(room, 'n');
    EXPECT_EQ(absolute(fits, DF_PATH_SIZE), dir / fits);
    EXPECT_EQ(absolute(fits + "n", DF_PATH_SIZE), error(ENAMETOOLONG));

    // A directory part that fits a field only until it is resolved against
    // the working directory: never a failure without an error number.
    std::string deep;
    while (deep.size() < 230) deep += std::string(40, 'd') + "\\";
    ASSERT_LT(deep.size(), static_cast<std::size_t>(DF_PATH_SIZE));
    EXPECT_EQ(absolute(deep + "x", DF_PATH_SIZE), error(ENAMETOOLONG));
    EXPECT_EQ(absolute(deep + "x"), error(ENAMETOOLONG));
}

TEST(PathIsAbsolute, DriveAndRootOrUnc) {
    const std::pair<const char *, bool> cases[] = {
        {"C:\\a", true},
        {"c:/a", true},
        {"\\\\server\\share\\a", true},
        {"//server/share/a", true},
        {"C:a", false},
        {"\\a", false},
        {"/a", false},
        {"a", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto &[path, expected] : cases) EXPECT_EQ(df_os_path_is_absolute(path), expected) << path;
}

}  // namespace
