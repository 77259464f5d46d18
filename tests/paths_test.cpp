// Absolute forms of names: the directory resolved, the final name kept.
// Each case names the platforms whose names it is written in.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "paths.h"
#include "platform.h"

namespace {

using dftest::kWindows;
using dftest::native;
using dftest::TempDir;

enum class On { kBoth, kPosix, kWindows };

bool applies(On on) { return on == On::kBoth || (on == On::kWindows) == kWindows; }

class AbsolutePath : public testing::Test {
protected:
    void SetUp() override {
        dftest::make_dir(dir / "real");
        dftest::write_file(dir / "real/file");
#ifndef _WIN32
        ASSERT_EQ(symlink("real", (dir / "linkdir").c_str()), 0);
        ASSERT_EQ(symlink("real/file", (dir / "link").c_str()), 0);
        ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
#endif
    }

    // The result for `path` resolved from the test directory, or the error.
    std::string absolute(const std::string &path, std::size_t size = 4096) {
        dftest::ScopedCwd cwd(dir.path());
        std::string out(size + 16, '#');
        const int rc = df_absolute_path(path.c_str(), out.data(), size);
        // Nothing is written past the buffer, whatever the outcome.
        EXPECT_EQ(out.substr(size), std::string(16, '#')) << path;
        if (rc != 0) return error(rc);
        return out.substr(0, out.find('\0'));
    }

    static std::string error(int number) { return std::string("error ") + std::strerror(number); }

    TempDir dir;
};

TEST_F(AbsolutePath, ResolvesTheDirectoryAndKeepsTheFinalName) {
    const std::string d = dir.path();
    std::string forward = d;
    for (char &c : forward) c = c == '\\' ? '/' : c;
    const std::string drive = d.substr(0, 2);
    struct Case {
        On on;
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {On::kBoth, "real/file", dir / "real/file"},
        {On::kBoth, "new-name", dir / "new-name"},  // need not exist
        {On::kBoth, "./real/./file", dir / "real/file"},
        {On::kBoth, "real//file", dir / "real/file"},
        {On::kPosix, "real/", d + "/real/"},  // trailing separators are kept, as given
        {On::kWindows, "real\\", d + "\\real\\"},
        {On::kWindows, "real/", d + "\\real/"},
        {On::kBoth, d + native("/real/file"), dir / "real/file"},
        {On::kBoth, ".", error(EINVAL)},  // no final name
        {On::kBoth, "real/..", error(EINVAL)},
        {On::kBoth, "", error(ENOENT)},
        {On::kBoth, "missing/x", error(ENOENT)},
        {On::kBoth, "real/file/x", error(ENOTDIR)},
        // Symbolic links, and names that are bytes.
        {On::kPosix, "linkdir/file", dir / "real/file"},  // the directory part is canonical
        {On::kPosix, "link", dir / "link"},               // a final link stays the link
        {On::kPosix, "linkdir/../link", dir / "link"},
        {On::kPosix, "dangling", dir / "dangling"},
        {On::kPosix, "/", error(EINVAL)},
        {On::kPosix, "real/./", error(EINVAL)},
        {On::kPosix, "loop/x", error(ELOOP)},
        {On::kPosix, "\xff\xfe", d + "/\xff\xfe"},
        // Drives, both separators, UNC prefixes, names that ignore case.
        {On::kWindows, "real\\file", d + "\\real\\file"},
        {On::kWindows, R"(.\real\.\file)", d + "\\real\\file"},
        {On::kWindows, R"(real\..\real\file)", d + "\\real\\file"},
        {On::kWindows, "REAL\\File", d + "\\REAL\\File"},  // one file, whatever the case
        {On::kWindows, forward + "/real/file", d + "\\real\\file"},
        {On::kWindows, drive + "real\\file", d + "\\real\\file"},          // drive-relative
        {On::kWindows, d.substr(2) + "\\real\\file", d + "\\real\\file"},  // rooted on the current drive
        {On::kWindows, drive, error(EINVAL)},
        {On::kWindows, drive + "\\", error(EINVAL)},
        {On::kWindows, "real\\..", error(EINVAL)},
        {On::kWindows, R"(\\server\share)", error(EINVAL)},
    };
    for (const auto &c : cases) {
        if (applies(c.on)) {
            EXPECT_EQ(absolute(c.path), c.expected) << c.path;
        }
    }
}

TEST_F(AbsolutePath, ResultsLongerThanTheBufferAreRefused) {
    // The test directory's own length decides how long the final name is
    // for a result of exactly 259 characters, the most a field holds.
    const std::size_t room = DF_PATH_SIZE - 1 - (dir.path().size() + 1);
    ASSERT_GT(room, 1u);
    const std::string fits(room, 'n');
    EXPECT_EQ(absolute(fits, DF_PATH_SIZE), dir / fits);
    EXPECT_EQ(absolute(fits + "n", DF_PATH_SIZE), error(ENAMETOOLONG));

    if (kWindows) {
        // A directory part that fits a field only until it is resolved
        // against the working directory: never a failure without an error
        // number.
        std::string deep;
        while (deep.size() < 230) deep += std::string(40, 'd') + "\\";
        ASSERT_LT(deep.size(), static_cast<std::size_t>(DF_PATH_SIZE));
        EXPECT_EQ(absolute(deep + "x", DF_PATH_SIZE), error(ENAMETOOLONG));
        EXPECT_EQ(absolute(deep + "x"), error(ENAMETOOLONG));
    } else {
        // A directory whose canonical form alone is far longer than a field.
        std::string deep = "real";
        while (deep.size() < 4000) {
            deep += "/" + std::string(200, 'd');
            dftest::make_dir(dir / deep);
        }
        EXPECT_EQ(absolute(deep + "/x", DF_PATH_SIZE), error(ENAMETOOLONG));
    }
}

TEST(PathIsAbsolute, RootedPathsOnPosixDriveAndRootOrUncOnWindows) {
    struct Case {
        const char *path;
        bool posix;
        bool windows;
    };
    const Case cases[] = {
        {"/a", true, false},
        {"C:\\a", false, true},
        {"c:/a", false, true},
        {R"(\\server\share\a)", false, true},
        {"//server/share/a", true, true},
        {"C:a", false, false},
        {"\\a", false, false},
        {"a", false, false},
        {"", false, false},
        {nullptr, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(df_os_path_is_absolute(c.path), dftest::per_platform(c.posix, c.windows))
            << (c.path != nullptr ? c.path : "(null)");
    }
}

}  // namespace
