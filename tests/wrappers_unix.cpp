// The wrappers with what only POSIX has: symbolic links, permission bits
// and paths longer than a field once resolved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::exists;
using dftest::HeldOpen;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

TEST(WrapperNames, DeferredNamesGoThroughCanonicalDirectoriesButNotFinalLinks) {
    TempDir dir;
    dftest::make_dir(dir / "real");
    dftest::write_file(dir / "real/open", "moved");
    dftest::write_file(dir / "victim", "victim");
    ASSERT_EQ(symlink("real", (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(symlink("victim", (dir / "link").c_str()), 0);
    HeldOpen file(dir / "real/open");

    // Renaming onto a link later replaces the link, never the file it names.
    EXPECT_EQ(df_rename((dir / "linkdir/open").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(pending(), (Entries{{dir / "real/open", dir / "link"}}));
    EXPECT_EQ(df_close(file.release()), 0);
    EXPECT_EQ(dftest::read_file(dir / "victim"), "victim");
    EXPECT_EQ(dftest::read_file(dir / "link"), "moved");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The entries pending, without the slots that a change of an entry emptied
// (they read as empty until the next walk drops them).
Entries live_entries() {
    Entries live;
    for (const auto &entry : pending()) {
        if (!entry.first.empty()) live.push_back(entry);
    }
    return live;
}

// The same for an entry that a call made of the pending table: a held
// file renamed onto a pending rename's new name is recorded by the view,
// and the close that lets go of it, after other closes, carries it out.
TEST(WrapperClose, TheCloseThatLetsGoCarriesOutAnEntryTheViewRecorded) {
    ASSERT_EQ(df_flush(), 0);
    TempDir dir;
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    const std::string c = dir / "c";
    dftest::write_file(a, "a");
    dftest::write_file(c, "c");
    HeldOpen held_a(a);
    HeldOpen held_c(c);
    ASSERT_EQ(df_rename(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(pending(), (Entries{{a, b}})) << "the platform must refuse";
    // In POSIX's view b holds a's file: c replaces it, and a's file goes.
    EXPECT_EQ(df_rename(c.c_str(), b.c_str()), 0);
    EXPECT_EQ(live_entries(), (Entries{{a, ""}, {c, b}}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(df_close(open("/dev/null", O_RDONLY)), 0);
    EXPECT_EQ(live_entries().size(), 2U);
    EXPECT_EQ(df_close(held_c.release()), 0);
    EXPECT_EQ(live_entries(), (Entries{{a, ""}}));
    EXPECT_EQ(dftest::read_file(b), "c");
    EXPECT_FALSE(exists(c));
    EXPECT_EQ(df_close(held_a.release()), 0);
    EXPECT_EQ(pending(), Entries{});
    EXPECT_FALSE(exists(a));
}

TEST(WrapperNames, ASourceLongerThanAFieldOnceResolvedReportsTheRefusal) {
    TempDir dir;
    std::string deep = "d";
    dftest::make_dir(dir / deep);
    while (deep.size() < DF_PATH_SIZE) {
        deep += "/" + std::string(60, 'x');
        dftest::make_dir(dir / deep);
    }
    dftest::write_file(dir / (deep + "/long"));
    const HeldOpen file(dir / (deep + "/long"));
    errno = 0;
    EXPECT_EQ(df_unlink((dir / (deep + "/long")).c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(exists(dir / (deep + "/long")));
    EXPECT_EQ(pending(), Entries{});
}

TEST(WrapperPermissions, RenameRefusedWithEaccesIsNotDeferred) {
    // A real permission denial: a process without rights renames in a
    // directory it may not write.
    TempDir dir;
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
        const int error = errno;
        // The table this user's rename made goes with the child.
        dftest::remove_isolated_table();
        _exit(rc == -1 && error == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(exists(dir / "locked/file"));
    EXPECT_EQ(pending(), Entries{});
}

}  // namespace
