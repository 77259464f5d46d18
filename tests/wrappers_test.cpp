// The four wrappers, under the refusing platform's rules: what is deferred,
// what passes through, and what the caller sees in each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::exists;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

class Wrappers : public testing::Test {
protected:
    void SetUp() override { dftest::write_file(dir / "file", "content"); }

    int open_file(const std::string &name) {
        const int fd = open((dir / name).c_str(), O_RDONLY);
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
    errno = 0;
    EXPECT_EQ(df_unlink((dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(df_rename((dir / "missing").c_str(), (dir / "x").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(df_unlink(nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(df_rename((dir / "file").c_str(), nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, RemovalOfAnOpenFileIsDeferredUntilItIsClosed) {
    const int fd = open_file("file");
    errno = 1234;
    EXPECT_EQ(df_unlink((dir / "file").c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(exists(dir / "file"));
    EXPECT_EQ(pending(), (Entries{{dir / "file", ""}}));

    EXPECT_EQ(df_close(fd), 0);
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, RenameOfAnOpenFileIsDeferredUnderAbsolutePaths) {
    const int fd = open_file("file");
    {
        dftest::ScopedCwd cwd(dir.path());
        EXPECT_EQ(df_rename("file", "new-name"), 0);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(pending(), (Entries{{dir / "file", dir / "new-name"}}));
    EXPECT_FALSE(exists(dir / "new-name"));

    EXPECT_EQ(df_close(fd), 0);
    EXPECT_EQ(dftest::read_file(dir / "new-name"), "content");
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, DeferredNamesGoThroughCanonicalDirectoriesButNotFinalLinks) {
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    dftest::write_file(dir / "real/open", "moved");
    dftest::write_file(dir / "victim", "victim");
    ASSERT_EQ(symlink("real", (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(symlink("victim", (dir / "link").c_str()), 0);
    const int fd = open_file("real/open");

    // Renaming onto a link later replaces the link, never the file it names.
    EXPECT_EQ(df_rename((dir / "linkdir/open").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(pending(), (Entries{{dir / "real/open", dir / "link"}}));
    EXPECT_EQ(df_close(fd), 0);
    EXPECT_EQ(dftest::read_file(dir / "victim"), "victim");
    EXPECT_EQ(dftest::read_file(dir / "link"), "moved");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Wrappers, RenameRefusedWithEaccesIsNotDeferred) {
    // A real permission denial: a process without rights renames in a
    // directory it may not write.
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    dftest::write_file(dir / "locked/file");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, become nobody; otherwise take away the write right.
        const bool ready =
            geteuid() == 0 ? setgid(65534) == 0 && setuid(65534) == 0 : chmod((dir / "locked").c_str(), 0555) == 0;
        if (!ready) _exit(2);
        errno = 0;
        const int rc = df_rename((dir / "locked/file").c_str(), (dir / "locked/new").c_str());
        _exit(rc == -1 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(exists(dir / "locked/file"));
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, ADeferralThatCannotBeRecordedReportsTheRefusal) {
    const int fd = open_file("file");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    std::string deep = "d";
    while (deep.size() < DF_PATH_SIZE) {
        deep += "/" + std::string(60, 'x');
        ASSERT_EQ(mkdir((dir / deep).c_str(), 0700), 0);
    }
    dftest::write_file(dir / (deep + "/long"));
    const int long_fd = open_file(deep + "/long");

    struct Case {
        const char *what;
        int (*call)(const std::string &dir, const std::string &deep);
        int refusal;
    };
    const Case cases[] = {
        {"resolved source longer than a field",
         [](const std::string &d, const std::string &deep) { return df_unlink((d + "/" + deep + "/long").c_str()); },
         EACCES},
        {"resolved target longer than a field",
         [](const std::string &d, const std::string &deep) {
             return df_rename((d + "/file").c_str(), (d + "/" + deep + "/new").c_str());
         },
         EBUSY},
        // Could never succeed once closed either: fails as it then would.
        {"target directory missing",
         [](const std::string &d, const std::string &) {
             return df_rename((d + "/file").c_str(), (d + "/missing/new").c_str());
         },
         ENOENT},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(dir.path(), deep), -1) << c.what;
        EXPECT_EQ(errno, c.refusal) << c.what;
    }
    EXPECT_EQ(pending(), Entries{});

    // A full table: the refusal is reported and the table stays as it was.
    ASSERT_EQ(df_attach(), 0);
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) ASSERT_EQ(df_add((dir / "d").c_str(), nullptr), 0);
    const Entries full = pending();
    errno = 0;
    EXPECT_EQ(df_unlink((dir / "file").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(pending(), full);
    close(fd);
    close(long_fd);
}

TEST_F(Wrappers, CloseHooksReportTheCloseNotTheFlush) {
    // An entry whose source is gone: the flush drops it with ENOENT.
    const int fd = open_file("file");
    ASSERT_EQ(df_unlink((dir / "file").c_str()), 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(unlink((dir / "file").c_str()), 0);

    // A stream whose descriptor was closed behind it: fclose fails, EBADF.
    dftest::write_file(dir / "stream");
    std::FILE *stream = std::fopen((dir / "stream").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("unwritten", stream);
    ASSERT_EQ(close(fileno(stream)), 0);
    errno = 0;
    EXPECT_EQ(df_fclose(stream), EOF);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pending(), Entries{});

    // df_close on an invalid descriptor still carries out what it can.
    const int again = open_file("stream");
    ASSERT_EQ(df_unlink((dir / "stream").c_str()), 0);
    ASSERT_EQ(close(again), 0);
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

namespace {

// Threads of one process defer and close at once, the first of them
// attaching: every deferral is recorded and carried out, nothing is left.
TEST(WrapperThreads, DeferAndCloseAtOnceLoseNothing) {
    dftest::TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::atomic<int> failures{0};
    dftest::run_threads_at_once(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = dir / (std::to_string(t) + "-" + std::to_string(i));
            const std::string moved = name + ".moved";
            dftest::write_file(name);
            const int fd = open(name.c_str(), O_RDONLY);
            errno = 1234;
            // Odd files are renamed, even ones removed, while open.
            const int rc = i % 2 == 0 ? df_unlink(name.c_str()) : df_rename(name.c_str(), moved.c_str());
            if (fd < 0 || rc != 0 || errno != 0) ++failures;
            if (df_close(fd) != 0) ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(dftest::pending(), Entries{});
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 1; i < kEach; i += 2) expected.push_back(std::to_string(t) + "-" + std::to_string(i) + ".moved");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dftest::list_dir(dir.path()), expected);
}

}  // namespace
