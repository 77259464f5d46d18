// The four wrappers, under the refusing platform's rules: what is deferred,
// what passes through, and what the caller sees in each case.  What only
// one platform has is in wrappers_unix.cpp and wrappers_win32.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

using dftest::Child;
using dftest::exists;
using dftest::HeldOpen;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

class Wrappers : public testing::Test {
protected:
    void SetUp() override { dftest::write_file(dir / "file", "content"); }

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

TEST_F(Wrappers, RemovalOfAnOpenFileIsDeferredUntilItIsClosed) {
    HeldOpen file(dir / "file");
    errno = 0;
    bool refused_open = false;
    ASSERT_EQ(df_os_unlink((dir / "file").c_str(), &refused_open, nullptr), -1) << "the platform refuses";
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(refused_open);

    errno = 1234;
    EXPECT_EQ(df_unlink((dir / "file").c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(exists(dir / "file"));
    EXPECT_EQ(pending(), (Entries{{dir / "file", ""}}));

    EXPECT_EQ(df_close(file.release()), 0);
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_EQ(pending(), Entries{});
}

// A rename of an open file is refused with EBUSY and deferred; the recorded
// names are absolute.
TEST_F(Wrappers, RenameOfAnOpenFileIsDeferredUnderAbsolutePaths) {
    HeldOpen file(dir / "file");
    errno = 0;
    bool refused_open = false;
    EXPECT_EQ(df_os_rename((dir / "file").c_str(), (dir / "new-name").c_str(), &refused_open), -1)
        << "the platform refuses";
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

    EXPECT_EQ(df_close(file.release()), 0);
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
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_EQ(dftest::read_file(dir / "moved"), "content");
    EXPECT_EQ(pending(), Entries{});
}

// Windows' names ignore case: another spelling of the open file is the same
// file, refused and deferred alike.  On POSIX it names no file at all.
TEST_F(Wrappers, AnotherSpellingIsTheSameFileOnlyWhereNamesIgnoreCase) {
    HeldOpen file(dir / "file");
    errno = 0;
    EXPECT_EQ(df_unlink((dir / "FILE").c_str()), dftest::per_platform(-1, 0));
    EXPECT_EQ(errno, dftest::per_platform(ENOENT, 0));
    EXPECT_EQ(pending(), dftest::per_platform(Entries{}, Entries{{dir / "FILE", ""}}));
    EXPECT_EQ(df_close(file.release()), 0);
    EXPECT_EQ(exists(dir / "file"), !dftest::kWindows);
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(Wrappers, ADeferralThatCannotBeRecordedReportsTheRefusal) {
    HeldOpen file(dir / "file");
    struct Case {
        const char *what;
        int (*call)(const TempDir &);
        int refusal;
    };
    const Case cases[] = {
        {"resolved target longer than a field",
         [](const TempDir &d) { return df_rename((d / "file").c_str(), (d / std::string(240, 'n')).c_str()); },
         EBUSY},
        // Could never succeed once closed either: fails as it then would.
        {"target directory missing",
         [](const TempDir &d) { return df_rename((d / "file").c_str(), (d / "missing/new").c_str()); },
         ENOENT},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(dir), -1) << c.what;
        EXPECT_EQ(errno, c.refusal) << c.what;
    }
    EXPECT_EQ(pending(), Entries{});

    // A full table: the refusal is reported and the table stays as it was.
    dftest::make_dir(dir / "d");
    ASSERT_EQ(df_attach(), 0);
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) ASSERT_EQ(df_add((dir / "d").c_str(), nullptr), 0);
    const Entries full = pending();
    errno = 0;
    EXPECT_EQ(df_unlink((dir / "file").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(pending(), full);
}

TEST_F(Wrappers, CloseHooksReportTheCloseNotTheFlush) {
    // An entry whose source is gone: the flush drops it with ENOENT.
    {
        HeldOpen file(dir / "file");
        ASSERT_EQ(df_unlink((dir / "file").c_str()), 0);
    }
    ASSERT_EQ(df_os_unlink((dir / "file").c_str(), nullptr, nullptr), 0);

    // A stream whose descriptor was closed behind it: fclose fails, EBADF.
    std::FILE *stream = std::fopen((dir / "stream").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("unwritten", stream);
    ASSERT_EQ(df_os_close(fileno(stream)), 0);
    errno = 0;
    EXPECT_EQ(df_fclose(stream), EOF);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pending(), Entries{});

    // df_close on an invalid descriptor still carries out what it can.
    {
        HeldOpen again(dir / "stream");
        ASSERT_EQ(df_unlink((dir / "stream").c_str()), 0);
    }
    errno = 0;
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(exists(dir / "stream"));
    EXPECT_EQ(pending(), Entries{});

    errno = 0;
    EXPECT_EQ(df_fclose(nullptr), EOF);
    EXPECT_EQ(errno, EINVAL);
}

// The close through the module that lets go of a recorded file carries
// its entry out, however many other closes came between: the deferral
// remembered which of this process's descriptors referred to the file,
// duplicates and the stream's included.
TEST(WrapperClose, TheCloseThatLetsGoCarriesTheEntryOutAfterAnyNumberOfOtherCloses) {
    const struct {
        const char *name;
        bool rename;
        bool stream;
        bool duplicate;  // a second descriptor of the file, closed first
    } cases[] = {
        {"rename, stream", true, true, false},
        {"removal, descriptor", false, false, false},
        {"rename, descriptor and its duplicate", true, false, true},
    };
    const char *null_device = dftest::per_platform("/dev/null", "NUL");
    for (const auto &c : cases) {
        ASSERT_EQ(df_flush(), 0);
        TempDir dir;
        const std::string log = dir / "log";
        const std::string old = dir / "log.1";
        FILE *stream = c.stream ? std::fopen(log.c_str(), "w") : nullptr;
        const int fd = c.stream ? -1 : open(log.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_TRUE(stream != nullptr || fd >= 0);
        const int copy = c.duplicate ? dup(fd) : -1;
        EXPECT_EQ(c.rename ? df_rename(log.c_str(), old.c_str()) : df_unlink(log.c_str()), 0) << c.name;
        ASSERT_EQ(pending().size(), 1U) << c.name << ": the platform must refuse";
        for (int i = 0; i < 5; ++i) EXPECT_EQ(df_close(open(null_device, O_RDONLY)), 0);
        if (c.duplicate) {
            EXPECT_EQ(df_close(copy), 0);
            EXPECT_EQ(pending().size(), 1U) << c.name << ": still held by the other descriptor";
            for (int i = 0; i < 5; ++i) EXPECT_EQ(df_close(open(null_device, O_RDONLY)), 0);
        }
        if (c.stream) {
            EXPECT_EQ(df_fclose(stream), 0);
        } else {
            EXPECT_EQ(df_close(dup(fd)), 0);  // an unrelated close of a descriptor made later
            EXPECT_EQ(pending().size(), 1U) << c.name;
            EXPECT_EQ(df_close(fd), 0);
        }
        EXPECT_EQ(pending(), Entries{}) << c.name;
        EXPECT_FALSE(exists(log)) << c.name;
        EXPECT_EQ(exists(old), c.rename) << c.name;
    }
}

// Threads of one process defer and close at once, the first of them
// attaching: every deferral reported done is carried out, nothing is left
// pending.  A deferral may also give up on a lock busy beyond its bound (a
// loaded machine, Wine's server): it then returns the refusal and the file
// keeps its name, which is the other legitimate answer.
TEST(WrapperThreads, DeferAndCloseAtOnceLoseNothing) {
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::atomic<int> failures{0};
    std::atomic<int> recorded{0};
    std::vector<std::string> expected;
    std::mutex expected_mutex;
    dftest::run_threads_at_once(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            const std::string base = std::to_string(t) + "-" + std::to_string(i);
            const std::string name = dir / base;
            const std::string moved = name + ".moved";
            dftest::write_file(name);
            HeldOpen file(name);
            errno = 1234;
            // Odd files are renamed, even ones removed, while open.
            const bool rename = i % 2 != 0;
            const int rc = rename ? df_rename(name.c_str(), moved.c_str()) : df_unlink(name.c_str());
            const int error = errno;
            if (rc == 0 && error == 0) {
                ++recorded;
                if (rename) {
                    const std::lock_guard<std::mutex> lock(expected_mutex);
                    expected.push_back(base + ".moved");
                }
            } else if (rc == -1 && error != 0 && error != 1234) {
                const std::lock_guard<std::mutex> lock(expected_mutex);
                expected.push_back(base);
            } else {
                ++failures;
            }
            if (df_close(file.release()) != 0) ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(recorded.load(), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), Entries{});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dftest::list_dir(dir.path()), expected);
}

}  // namespace
