// Where nothing is refused, df_unlink and df_rename are indistinguishable
// from unlink and rename: one table of cases, run against the C library's
// functions and against the wrappers alike, natively on POSIX and on
// Windows (where nothing is open).  Each case names the platforms it is
// written for: the starting tree has symbolic and hard links on POSIX only,
// and Windows' rename never replaces an existing name.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::TempDir;

enum class On { kBoth, kPosix, kWindows };

struct Calls {
    int (*unlink)(const char *);
    int (*rename)(const char *, const char *);
};

// The file system under `root`: one line per name, relative, with its kind
// (d, l:<link target>, f:<content> n<links>).
std::map<std::string, std::string> tree(const std::string &root) {
    std::map<std::string, std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        std::string kind;
#ifdef _WIN32
        kind = entry.is_directory() ? "d" : "f:" + dftest::read_file(path);
#else
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            kind = "d";
        } else if (S_ISLNK(st.st_mode)) {
            kind = "l:" + std::filesystem::read_symlink(path).string();
        } else {
            kind = "f:" + dftest::read_file(path) + " n" + std::to_string(st.st_nlink);
        }
#endif
        std::string name = path.substr(root.size() + 1);
        std::replace(name.begin(), name.end(), '\\', '/');  // Windows' separators, as the cases write them
        names[name] = kind;
    }
    return names;
}

// The tree every case starts from.
void make_tree(const TempDir &dir) {
    dftest::write_file(dir / "file", "file");
    dftest::write_file(dir / "other", "other");
    dftest::make_dir(dir / "empty");
    dftest::make_dir(dir / "full");
#ifndef _WIN32
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
#endif
    dftest::write_file(dir / "full/inner", "inner");
#ifndef _WIN32
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("empty", (dir / "dirlink").c_str()), 0);
#endif
}

struct Case {
    On on;
    const char *old_name;
    const char *new_name;  // null: a removal of old_name
    int error;             // 0: succeeds
    // Changes to the starting tree: "-name" is gone, "name kind" is new or
    // changed.  Nothing else may change.
    std::vector<std::string> changes;
};

// Made on demand: a table of strings at namespace scope could throw before
// main, where nothing catches it.
std::vector<Case> cases() {
    return {
        // Removals.
        {On::kBoth, "missing", nullptr, ENOENT, {}},
        {On::kPosix, "", nullptr, ENOENT, {}},
        {On::kPosix, "file", nullptr, 0, {"-file", "hard f:file n1"}},
        {On::kPosix, "hard", nullptr, 0, {"-hard", "file f:file n1"}},
        {On::kPosix, "file/", nullptr, ENOTDIR, {}},
        {On::kPosix, "file/x", nullptr, ENOTDIR, {}},
        {On::kBoth, "missing/x", nullptr, ENOENT, {}},
        {On::kPosix, "empty", nullptr, EISDIR, {}},
        {On::kPosix, "empty/", nullptr, EISDIR, {}},
        {On::kPosix, "full", nullptr, EISDIR, {}},
        {On::kPosix, "link", nullptr, 0, {"-link"}},
        {On::kPosix, "dangling", nullptr, 0, {"-dangling"}},
        {On::kPosix, "loop", nullptr, 0, {"-loop"}},
        {On::kPosix, "loop/x", nullptr, ELOOP, {}},
        {On::kPosix, "dirlink", nullptr, 0, {"-dirlink"}},
        {On::kPosix, "dirlink/", nullptr, ENOTDIR, {}},
        // Renames.
        {On::kBoth, "missing", "new", ENOENT, {}},
        {On::kPosix, "", "new", ENOENT, {}},
        {On::kPosix, "file", "", ENOENT, {}},
        {On::kPosix, "file", "new", 0, {"-file", "new f:file n2"}},
        {On::kPosix, "file", "other", 0, {"-file", "other f:file n2"}},
        {On::kPosix, "file", "file", 0, {}},
        {On::kPosix, "file", "hard", 0, {}},  // two names of one file: nothing happens
        {On::kPosix, "file/", "new", ENOTDIR, {}},
        {On::kPosix, "file", "new/", ENOTDIR, {}},
        {On::kPosix, "file", "missing/x", ENOENT, {}},
        {On::kPosix, "file", "empty", EISDIR, {}},
        {On::kPosix, "empty", "file", ENOTDIR, {}},
        {On::kPosix, "empty", "full", ENOTEMPTY, {}},
        {On::kPosix, "full", "empty", 0, {"-full", "-full/inner", "empty/inner f:inner n1"}},
        {On::kPosix, "empty/", "moved", 0, {"-empty", "moved d", "dirlink l:empty"}},
        {On::kPosix, "empty", "empty/sub", EINVAL, {}},
        {On::kPosix, "link", "new", 0, {"-link", "new l:file"}},
        {On::kPosix, "other", "link", 0, {"-other", "link f:other n1"}},  // the link is replaced, not its file
        {On::kPosix, "other", "dangling", 0, {"-other", "dangling f:other n1"}},
        {On::kPosix, "loop", "new", 0, {"-loop", "new l:loop"}},
        {On::kPosix, "loop/x", "new", ELOOP, {}},
        {On::kPosix, "file", "loop/x", ELOOP, {}},
        // Windows: a tree of plain files and directories.
        {On::kWindows, "file", nullptr, 0, {"-file"}},
        {On::kWindows, "file", "new", 0, {"-file", "new f:file"}},
        {On::kWindows, "file", "other", EEXIST, {}},  // an existing name is never replaced
        {On::kWindows, "full", "moved", 0, {"-full", "-full/inner", "moved d", "moved/inner f:inner"}},
    };
}

// Runs every case on a fresh tree with `calls` and checks result, errno
// and the tree afterwards.  errno is left as it was when the call succeeds.
void expect_c_library_behaviour(const Calls &calls) {
    constexpr int kUntouched = 1234;
    for (const auto &c : cases()) {
        if (c.on != On::kBoth && (c.on == On::kWindows) != dftest::kWindows) continue;
        TempDir dir;
        make_tree(dir);
        std::map<std::string, std::string> expected = tree(dir.path());
        for (const auto &change : c.changes) {
            if (change[0] == '-') {
                expected.erase(change.substr(1));
            } else {
                const auto space = change.find(' ');
                expected[change.substr(0, space)] = change.substr(space + 1);
            }
        }
        const std::string what =
            std::string(c.old_name) + (c.new_name != nullptr ? std::string(" -> ") + c.new_name : "");
        dftest::ScopedCwd cwd(dir.path());
        errno = kUntouched;
        const int rc = c.new_name == nullptr ? calls.unlink(c.old_name) : calls.rename(c.old_name, c.new_name);
        const int error = errno;
        EXPECT_EQ(rc, c.error == 0 ? 0 : -1) << what;
        EXPECT_EQ(error, c.error == 0 ? kUntouched : c.error) << what;
        EXPECT_EQ(tree(dir.path()), expected) << what;
    }
}

TEST(SameAsTheCLibrary, TheCLibraryItself) { expect_c_library_behaviour({::unlink, std::rename}); }

TEST(SameAsTheCLibrary, TheWrappers) {
    expect_c_library_behaviour({df_unlink, df_rename});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{}) << "nothing was refused, nothing recorded";
}

}  // namespace
