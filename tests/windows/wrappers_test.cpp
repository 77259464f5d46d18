// The four wrappers where the refusal is the platform's own: files held
// open by this process or by another refuse removal and renaming.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"
#include "platform_win32.h"

namespace {

using dftest::Child;
using dftest::exists;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

class Wrappers : public testing::Test {
protected:
    void SetUp() override { dftest::write_file(dir / "file", "content"); }

    int open_file(const std::string &name) {
        const int fd = _open((dir / name).c_str(), _O_RDONLY);
        EXPECT_GE(fd, 0) << name;
        return fd;
    }

    TempDir dir;
};

TEST_F(Wrappers, OperationsThatSucceedAtOnceRecordNothingAndLeaveErrno) {
    errno = 1234;
    EXPECT_EQ(df_rename((dir / "file").c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(errno, 1234);
    EXPECT_TRUE(exists(dir / "moved"));
    EXPECT_EQ(df_unlink((dir / "moved").c_str()), 0);
    EXPECT_EQ(errno, 1234);
    EXPECT_FALSE(exists(dir / "moved"));
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, FailuresThatAreNotRefusalsPassThrough) {
    dftest::write_file(dir / "taken", "taken");
    struct Case {
        const char *what;
        int (*call)(const TempDir &);
        int error;
    };
    const Case cases[] = {
        {"unlink of a missing file", [](const TempDir &d) { return df_unlink((d / "missing").c_str()); }, ENOENT},
        {"rename of a missing file",
         [](const TempDir &d) { return df_rename((d / "missing").c_str(), (d / "x").c_str()); },
         ENOENT},
        // The runtime's rename never replaces an existing name.
        {"rename onto an existing name",
         [](const TempDir &d) { return df_rename((d / "file").c_str(), (d / "taken").c_str()); },
         EEXIST},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(dir), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    EXPECT_EQ(dftest::read_file(dir / "taken"), "taken");
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, RemovalOfAnOpenFileIsDeferredUntilItIsClosed) {
    const int fd = open_file("file");
    errno = 0;
    ASSERT_EQ(_unlink((dir / "file").c_str()), -1) << "the platform refuses";
    EXPECT_EQ(errno, EACCES);

    errno = 1234;
    EXPECT_EQ(df_unlink((dir / "file").c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(exists(dir / "file"));
    EXPECT_EQ(pending(), (Entries{{dir / "file", ""}}));

    EXPECT_EQ(df_close(fd), 0);
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_EQ(pending(), Entries{});
}

// A rename refused by a sharing violation is EBUSY at the platform's edge
// and is deferred; the recorded names are absolute.
TEST_F(Wrappers, RenameRefusedByASharingViolationIsDeferred) {
    const int fd = open_file("file");
    errno = 0;
    bool refused_open = false;
    EXPECT_EQ(df_os_rename((dir / "file").c_str(), (dir / "new-name").c_str(), &refused_open), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(refused_open);
    {
        dftest::ScopedCwd cwd(dir.path());
        errno = 1234;
        EXPECT_EQ(df_rename("file", "new-name"), 0);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(pending(), (Entries{{dir / "file", dir / "new-name"}}));
    EXPECT_FALSE(exists(dir / "new-name"));

    EXPECT_EQ(df_close(fd), 0);
    EXPECT_EQ(dftest::read_file(dir / "new-name"), "content");
    EXPECT_EQ(pending(), Entries{});
}

// Another process holds the file: the refusal is deferred here and carried
// out by this process's next close after the holder has gone.
TEST_F(Wrappers, AFileHeldByAnotherProcessIsDoneAfterItCloses) {
    ASSERT_EQ(df_attach(), 0);
    Child holder({dftest::child_program(), "hold-open", dir / "file", "wait"});
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");
    EXPECT_EQ(df_rename((dir / "file").c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_EQ(pending(), (Entries{{dir / "file", dir / "moved"}}));

    holder.close_input();
    EXPECT_EQ(holder.wait(), 0u);
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_EQ(dftest::read_file(dir / "moved"), "content");
    EXPECT_EQ(pending(), Entries{});
}

// Names are case-insensitive: another spelling of the open file is the
// same file, refused and deferred alike.
TEST_F(Wrappers, AnotherSpellingOfTheOpenFileIsTheSameFile) {
    const int fd = open_file("file");
    EXPECT_EQ(df_unlink((dir / "FILE").c_str()), 0);
    EXPECT_EQ(pending(), (Entries{{dir / "FILE", ""}}));
    EXPECT_EQ(df_close(fd), 0);
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_EQ(pending(), Entries{});
}

// Only a sharing violation of a file is "refused because open": a real
// access denial keeps EACCES and is not deferred, and neither is a
// directory in use.  Wine reports no access denial for most renames, so the
// mapping is tested at the edge as well.
TEST(RenameResult, OnlyASharingViolationOfAFileIsRefusedBecauseOpen) {
    struct Case {
        int rc;
        int error;
        unsigned long os_error;
        bool may_be_in_use;  // neither a directory nor denied deletion
        int expected_errno;
        bool expected_open;
    };
    const Case cases[] = {
        {-1, EACCES, ERROR_SHARING_VIOLATION, true, EBUSY, true},
        {-1, EACCES, ERROR_SHARING_VIOLATION, false, EACCES, false},
        {-1, EACCES, ERROR_ACCESS_DENIED, true, EACCES, false},
        {-1, EACCES, ERROR_LOCK_VIOLATION, true, EACCES, false},
        {-1, EEXIST, ERROR_ALREADY_EXISTS, true, EEXIST, false},
        {-1, ENOENT, ERROR_FILE_NOT_FOUND, true, ENOENT, false},
        {0, 0, 0, true, 0, false},
    };
    for (const auto &c : cases) {
        bool refused_open = !c.expected_open;
        EXPECT_EQ(df_win32_rename_result(c.rc, c.error, c.os_error, c.may_be_in_use, &refused_open), c.rc)
            << c.os_error;
        EXPECT_EQ(errno, c.expected_errno) << c.os_error;
        EXPECT_EQ(refused_open, c.expected_open) << c.os_error;
    }
}

TEST_F(Wrappers, ADeferralThatCannotBeRecordedReportsTheRefusal) {
    const int fd = open_file("file");
    struct Case {
        const char *what;
        int (*call)(const TempDir &);
        int refusal;
    };
    const Case cases[] = {
        {"resolved target longer than a field",
         [](const TempDir &d) { return df_rename((d / "file").c_str(), (d / std::string(240, 'n')).c_str()); },
         EBUSY},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(dir), -1) << c.what;
        EXPECT_EQ(errno, c.refusal) << c.what;
    }
    EXPECT_EQ(pending(), Entries{});

    // A full table: the refusal is reported and the table stays as it was.
    ASSERT_TRUE(CreateDirectoryA((dir / "d").c_str(), nullptr));
    ASSERT_EQ(df_attach(), 0);
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) ASSERT_EQ(df_add((dir / "d").c_str(), nullptr), 0);
    const Entries full = pending();
    errno = 0;
    EXPECT_EQ(df_unlink((dir / "file").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(pending(), full);
    _close(fd);
}

TEST_F(Wrappers, CloseHooksReportTheCloseNotTheFlush) {
    // An entry whose source is gone: the flush drops it with ENOENT.
    const int fd = open_file("file");
    ASSERT_EQ(df_unlink((dir / "file").c_str()), 0);
    ASSERT_EQ(_close(fd), 0);
    ASSERT_EQ(_unlink((dir / "file").c_str()), 0);

    // A stream whose descriptor was closed behind it: fclose fails, EBADF.
    std::FILE *stream = std::fopen((dir / "stream").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("unwritten", stream);
    ASSERT_EQ(_close(_fileno(stream)), 0);
    errno = 0;
    EXPECT_EQ(df_fclose(stream), EOF);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pending(), Entries{});

    // df_close on an invalid descriptor still carries out what it can.
    const int again = open_file("stream");
    ASSERT_EQ(df_unlink((dir / "stream").c_str()), 0);
    ASSERT_EQ(_close(again), 0);
    errno = 0;
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(exists(dir / "stream"));
    EXPECT_EQ(pending(), Entries{});

    errno = 0;
    EXPECT_EQ(df_fclose(nullptr), EOF);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
