// The emulation of a platform that refuses to remove or rename open files.
// This program runs with it preloaded, so the C library's own unlink and
// rename are the emulation's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::TempDir;

// These operations share one signature so that the case table can hold them as plain function
// pointers; the names they use are those prepare makes.
int unlink_file(const std::string &dir) { return unlink((dir + "/file").c_str()); }
int rename_file(const std::string &dir) { return std::rename((dir + "/file").c_str(), (dir + "/new").c_str()); }
int unlink_link(const std::string &dir) { return unlink((dir + "/link").c_str()); }
int rename_link(const std::string &dir) { return std::rename((dir + "/link").c_str(), (dir + "/new").c_str()); }
// Here the open file is the target that gets replaced, not the name being moved.
int rename_onto_open(const std::string &dir) { return std::rename((dir + "/other").c_str(), (dir + "/file").c_str()); }
int unlink_dir(const std::string &dir) { return unlink((dir + "/sub").c_str()); }

struct Case {
    const char *what;
    int (*operation)(const std::string &dir);
    int expected_errno;  // 0: succeeds
};

// Each case with "file" held open by this process and then by another one.
const Case kCases[] = {
    {"unlink of an open file", unlink_file, EACCES},
    {"rename of an open file", rename_file, EBUSY},
    {"unlink of a link to an open file", unlink_link, 0},
    {"rename of a link to an open file", rename_link, 0},
    {"rename onto an open file", rename_onto_open, 0},
    {"unlink of a directory", unlink_dir, EISDIR},
};

// A failed ASSERT leaves only this function, which must return void for it; the calling test goes
// on.
void prepare(const TempDir &dir) {
    dftest::write_file(dir / "file");
    dftest::write_file(dir / "other");
    // The relative target is resolved from the link's own directory, so it leads to the "file"
    // made above.
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
}

void expect(const Case &c, const TempDir &dir, const std::string &holder) {
    // A successful call need not reset errno, so without this a stale value would fail the cases
    // that expect 0.
    errno = 0;
    const int rc = c.operation(dir.path());
    EXPECT_EQ(rc, c.expected_errno == 0 ? 0 : -1) << c.what << ", held by " << holder;
    EXPECT_EQ(errno, c.expected_errno) << c.what << ", held by " << holder;
}

TEST(Emulation, RefusesOnlyTheRemovalOrRenameOfAnOpenFile) {
    for (const auto &c : kCases) {
        // A fresh directory for each case, since an operation that succeeds uses up or replaces
        // names the next case needs.
        TempDir dir;
        prepare(dir);
        const int fd = open((dir / "file").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        expect(c, dir, "this process");
        close(fd);
    }
}

TEST(Emulation, SeesFilesOpenInOtherProcesses) {
    for (const auto &c : kCases) {
        TempDir dir;
        prepare(dir);
        Child holder({dftest::child_program(), "hold-open", dir / "file", "wait"});
        // Reading this line first makes sure the other process has the file open before the
        // operation is tried.
        ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");
        expect(c, dir, "another process");
        // End of input lets the holder finish, so this comes before the wait for its exit.
        holder.close_input();
        EXPECT_EQ(holder.wait(), 0);
    }
}

TEST(Emulation, PassesThroughOnceTheFileIsClosed) {
    TempDir dir;
    prepare(dir);
    close(open((dir / "file").c_str(), O_RDONLY));
    // The file is now "new": the first unlink removes it, and the second fails with ENOENT, not
    // with a refusal.
    EXPECT_EQ(rename_file(dir.path()), 0);
    EXPECT_EQ(unlink((dir / "new").c_str()), 0);
    errno = 0;
    EXPECT_EQ(unlink((dir / "new").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
