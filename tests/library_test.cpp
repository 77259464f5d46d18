// Where nothing is refused, df_unlink and df_rename are indistinguishable
// from unlink and rename: one table of cases, run against the C library's
// functions and against the wrappers alike, natively.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string kind;
        if (S_ISDIR(st.st_mode)) {
            kind = "d";
        } else if (S_ISLNK(st.st_mode)) {
            kind = "l:" + std::filesystem::read_symlink(path).string();
        } else {
            kind = "f:" + dftest::read_file(path) + " n" + std::to_string(st.st_nlink);
        }
        names[path.substr(root.size() + 1)] = kind;
    }
    return names;
}

// The tree every case starts from.
void make_tree(const TempDir &dir) {
    dftest::write_file(dir / "file", "file");
    dftest::write_file(dir / "other", "other");
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "full").c_str(), 0700), 0);
    dftest::write_file(dir / "full/inner", "inner");
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("empty", (dir / "dirlink").c_str()), 0);
}

struct Case {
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
        {"missing", nullptr, ENOENT, {}},
        {"", nullptr, ENOENT, {}},
        {"file", nullptr, 0, {"-file", "hard f:file n1"}},
        {"hard", nullptr, 0, {"-hard", "file f:file n1"}},
        {"file/", nullptr, ENOTDIR, {}},
        {"file/x", nullptr, ENOTDIR, {}},
        {"missing/x", nullptr, ENOENT, {}},
        {"empty", nullptr, EISDIR, {}},
        {"empty/", nullptr, EISDIR, {}},
        {"full", nullptr, EISDIR, {}},
        {"link", nullptr, 0, {"-link"}},
        {"dangling", nullptr, 0, {"-dangling"}},
        {"loop", nullptr, 0, {"-loop"}},
        {"loop/x", nullptr, ELOOP, {}},
        {"dirlink", nullptr, 0, {"-dirlink"}},
        {"dirlink/", nullptr, ENOTDIR, {}},
        // Renames.
        {"missing", "new", ENOENT, {}},
        {"", "new", ENOENT, {}},
        {"file", "", ENOENT, {}},
        {"file", "new", 0, {"-file", "new f:file n2"}},
        {"file", "other", 0, {"-file", "other f:file n2"}},
        {"file", "file", 0, {}},
        {"file", "hard", 0, {}},  // two names of one file: nothing happens
        {"file/", "new", ENOTDIR, {}},
        {"file", "new/", ENOTDIR, {}},
        {"file", "missing/x", ENOENT, {}},
        {"file", "empty", EISDIR, {}},
        {"empty", "file", ENOTDIR, {}},
        {"empty", "full", ENOTEMPTY, {}},
        {"full", "empty", 0, {"-full", "-full/inner", "empty/inner f:inner n1"}},
        {"empty/", "moved", 0, {"-empty", "moved d", "dirlink l:empty"}},
        {"empty", "empty/sub", EINVAL, {}},
        {"link", "new", 0, {"-link", "new l:file"}},
        {"other", "link", 0, {"-other", "link f:other n1"}},  // the link is replaced, not its file
        {"other", "dangling", 0, {"-other", "dangling f:other n1"}},
        {"loop", "new", 0, {"-loop", "new l:loop"}},
        {"loop/x", "new", ELOOP, {}},
        {"file", "loop/x", ELOOP, {}},
    };
}

// Runs every case on a fresh tree with `calls` and checks result, errno
// and the tree afterwards.  errno is left as it was when the call succeeds.
void expect_c_library_behaviour(const Calls &calls) {
    constexpr int kUntouched = 1234;
    for (const auto &c : cases()) {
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
