// Absolute forms of names: the directory resolved, the final name kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
        dftest::write_file(dir / "real/file");
        ASSERT_EQ(symlink("real", (dir / "linkdir").c_str()), 0);
        ASSERT_EQ(symlink("real/file", (dir / "link").c_str()), 0);
        ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    }

    // The result for `path` resolved from the test directory, or the error.
    std::string absolute(const std::string &path, std::size_t size = 4096) {
        dftest::ScopedCwd cwd(dir.path());
        std::string out(size + 16, '#');
        const int rc = df_absolute_path(path.c_str(), out.data(), size);
        // Nothing is written past the buffer, whatever the outcome.
        EXPECT_EQ(out.substr(size), std::string(16, '#')) << path;
        if (rc != 0) return std::string("error ") + std::strerror(rc);
        return out.substr(0, out.find('\0'));
    }

    TempDir dir;
};

TEST_F(AbsolutePath, ResolvesTheDirectoryAndKeepsTheFinalName) {
    const std::string d = dir.path();
    const std::pair<std::string, std::string> cases[] = {
        {"real/file", d + "/real/file"},
        {"linkdir/file", d + "/real/file"},  // the directory part is canonical
        {"link", d + "/link"},               // a final link stays the link
        {"linkdir/../link", d + "/link"},
        {"dangling", d + "/dangling"},
        {"new-name", d + "/new-name"},  // need not exist
        {"real//file", d + "/real/file"},
        {"./real/./file", d + "/real/file"},
        {"real/", d + "/real/"},  // trailing slashes are kept
        {d + "/real/file", d + "/real/file"},
        {"/", "error Invalid argument"},  // no final name
        {".", "error Invalid argument"},
        {"real/..", "error Invalid argument"},
        {"real/./", "error Invalid argument"},
        {"", "error No such file or directory"},
        {"missing/x", "error No such file or directory"},
        {"real/file/x", "error Not a directory"},
        {"loop/x", "error Too many levels of symbolic links"},
        {"\xff\xfe", d + "/\xff\xfe"},  // names are bytes
    };
    for (const auto &[path, expected] : cases) EXPECT_EQ(absolute(path), expected) << path;
}

TEST_F(AbsolutePath, ResultsLongerThanTheBufferAreRefused) {
    // The test directory's own length decides how long the final name is
    // for a result of exactly 259 characters, the most a field holds.
    const std::size_t room = DF_PATH_SIZE - 1 - (dir.path().size() + 1);
    ASSERT_GT(room, 1u);
    const std::string fits(room, 'n');
    EXPECT_EQ(absolute(fits, DF_PATH_SIZE), dir / fits);
    EXPECT_EQ(absolute(fits + "n", DF_PATH_SIZE), "error File name too long");

    // A directory whose canonical form alone is far longer than a field.
    std::string deep = "real";
    while (deep.size() < 4000) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir((dir / deep).c_str(), 0700), 0);
    }
    EXPECT_EQ(absolute(deep + "/x", DF_PATH_SIZE), "error File name too long");
}

TEST(PathIsAbsolute, OnlyRootedPaths) {
    EXPECT_TRUE(df_os_path_is_absolute("/a"));
    EXPECT_FALSE(df_os_path_is_absolute("a"));
    EXPECT_FALSE(df_os_path_is_absolute(""));
    EXPECT_FALSE(df_os_path_is_absolute(nullptr));
}

}  // namespace
