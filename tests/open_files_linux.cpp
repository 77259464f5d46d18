// The open-file rules with what only Linux has: other users' permissions
// and tables, mount points and resources that run out, under the refusing
// platform's emulation.  Permission cases run in a forked child that drops
// to uid and gid 65534; cases that change mounts run in a mount namespace
// of their own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace openfilestest {
// /dev/shm is a file system of its own on Linux, most often.
std::string another_volume(const std::string &dir) {
    struct stat here {};
    struct stat there {};
    if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0) return "";
    return here.st_dev != there.st_dev ? "/dev/shm" : "";
}
}  // namespace openfilestest

namespace {

using dftest::exists;
using dftest::pending;
using dftest::read_file;
using dftest::TempDir;
using dftest::write_file;
using Entries = std::vector<dftest::Entry>;

constexpr uid_t kNobody = 65534;

std::string outcome(int rc, int error) { return "rc=" + std::to_string(rc) + " errno=" + std::to_string(error); }

// The live entries of the table this process uses now, as one line.
std::string table_text() {
    PendingTable table;
    if (df_snapshot(&table) != 0) return errno == ENOENT ? "count=0" : "snapshot failed";
    std::string text = "count=" + std::to_string(table.count);
    for (int i = 0; i < table.count; ++i) {
        text += std::string(" ") + table.entries[i].source + "|" + table.entries[i].target;
    }
    return text;
}

// The result of a call, with errno read before anything else runs, and
// the table after it.
std::string after(int rc) {
    const int error = errno;
    return outcome(rc, error) + " " + table_text();
}

// Removes every object of the table named `name` (the table, its lock).
void remove_table(const std::string &name) {
    if (name.empty()) return;
    for (const auto &object : dftest::list_dir("/dev/shm", name.substr(1))) shm_unlink(("/" + object).c_str());
}

// Runs body in a forked child that acts as uid and gid 65534, and returns
// what it returned.  The child's own table is removed afterwards.
std::string as_nobody(const std::function<std::string()> &body) {
    std::string out = dftest::in_forked_child([&body] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            return std::string("cannot become 65534");
        }
        if (prctl(PR_SET_DUMPABLE, 1) != 0) {
            // Changing ids made the process undumpable: its /proc entries,
            // where the emulation looks for open files, would be root's.
            return std::string("cannot stay dumpable");
        }
        std::string result = body();
        char name[256];
        if (df_table_name(name, sizeof name) == 0) result += std::string("\n") + name;
        return result;
    });
    const auto end = out.rfind('\n');
    if (end != std::string::npos) {
        remove_table(out.substr(end + 1));
        out.erase(end);
    }
    return out;
}

// A directory that 65534 may enter, for the cases run as that user.
class AsNobody : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
    // A directory `name` with `mode`, owned by `owner`.
    std::string make_dir(const std::string &name, mode_t mode, uid_t owner) {
        std::string path = dir / name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    static std::string make_file(const std::string &path, uid_t owner) {
        write_file(path, "content");
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), 0644), 0);
        return path;
    }
    TempDir dir;
};

// An open file's removal or rename that the file system's own rules would
// refuse anyway is not deferred: the library's result, nothing recorded.
TEST_F(AsNobody, ARefusalForAnotherReasonIsNotDeferred) {
    const std::string root_only = make_dir("root-only", 0755, 0);
    const std::string sticky = make_dir("sticky", 01777, 0);
    const std::string mine = make_dir("mine", 0755, kNobody);
    struct Case {
        const char *what;
        std::string source;
        std::string target;  // empty: removal
        std::string expected;
    };
    const Case cases[] = {
        {"removal from a directory the user cannot write", make_file(root_only + "/f", 0), "", outcome(-1, EACCES)},
        {"removal of another's file from a sticky directory", make_file(sticky + "/f", 0), "", outcome(-1, EACCES)},
        {"rename out of a directory the user cannot write",
         make_file(root_only + "/g", 0),
         mine + "/g",
         outcome(-1, EACCES)},
        {"rename into a directory the user cannot write",
         make_file(mine + "/h", kNobody),
         root_only + "/h",
         outcome(-1, EACCES)},
        {"rename of another's file out of a sticky directory",
         make_file(sticky + "/i", 0),
         sticky + "/j",
         outcome(-1, EPERM)},
        {"rename onto another's file in a sticky directory",
         make_file(sticky + "/k", kNobody),
         make_file(sticky + "/l", 0),
         outcome(-1, EPERM)},
    };
    for (const auto &c : cases) {
        const std::string got = as_nobody([&c] {
            if (df_attach() != 0) return std::string("attach failed");
            const int fd = open(c.source.c_str(), O_RDONLY);
            if (fd < 0) return std::string("cannot open");
            errno = 0;
            const int rc =
                c.target.empty() ? df_unlink(c.source.c_str()) : df_rename(c.source.c_str(), c.target.c_str());
            std::string result = after(rc);
            close(fd);
            return result;
        });
        EXPECT_EQ(got, c.expected + " count=0") << c.what;
        EXPECT_TRUE(exists(c.source)) << c.what;
    }
}

// The same user's own files in its own directories are deferred, and the
// entry is carried out once the file is closed.
TEST_F(AsNobody, ARefusalBecauseTheFileIsOpenIsDeferredAndCarriedOut) {
    const std::string mine = make_dir("mine", 0755, kNobody);
    const std::string sticky = make_dir("sticky", 01777, 0);
    struct Case {
        const char *what;
        std::string source;
        std::string target;
    };
    const Case cases[] = {
        {"removal in the user's directory", make_file(mine + "/f", kNobody), ""},
        {"removal of the user's file in a sticky directory", make_file(sticky + "/f", kNobody), ""},
        {"rename in the user's directory", make_file(mine + "/g", kNobody), mine + "/g2"},
    };
    for (const auto &c : cases) {
        const std::string got = as_nobody([&c] {
            const int fd = open(c.source.c_str(), O_RDONLY);
            if (fd < 0) return std::string("cannot open");
            errno = 0;
            const int rc =
                c.target.empty() ? df_unlink(c.source.c_str()) : df_rename(c.source.c_str(), c.target.c_str());
            std::string result = after(rc);
            const int closed = df_close(fd);
            result += " close:" + outcome(closed, 0) + " " + table_text();
            return result;
        });
        EXPECT_EQ(got, outcome(0, 0) + " count=1 " + c.source + "|" + c.target + " close:" + outcome(0, 0) + " count=0")
            << c.what;
        EXPECT_FALSE(exists(c.source)) << c.what;
        if (!c.target.empty()) {
            EXPECT_EQ(read_file(c.target), "content") << c.what;
        }
    }
}

// An entry whose retry is refused for a reason waiting cannot change is
// dropped, while the file is still open.
TEST_F(AsNobody, ARetryRefusedForAnotherReasonDropsTheEntry) {
    const std::string mine = make_dir("mine", 0755, kNobody);
    const std::string file = make_file(mine + "/f", kNobody);
    const std::string got = as_nobody([&] {
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0) return std::string("cannot open");
        errno = 0;
        const int rc = df_unlink(file.c_str());
        std::string result = after(rc);
        // Still open, nothing changed: it waits.
        (void)df_flush();
        result += " / " + table_text();
        // The user takes away its own write permission on the directory.
        if (chmod(mine.c_str(), 0555) != 0) return std::string("chmod failed");
        (void)df_flush();
        result += " / " + table_text();
        close(fd);
        return result;
    });
    const std::string entry = "count=1 " + file + "|";
    EXPECT_EQ(got, outcome(0, 0) + " " + entry + " / " + entry + " / count=0");
    EXPECT_TRUE(exists(file));
}

// A process that changes its effective user uses that user's table: the
// entries it records there are never carried out by the first user's
// processes, and it never touches the first user's table again.
TEST_F(AsNobody, AProcessThatChangesItsUserUsesThatUsersTable) {
    ASSERT_EQ(df_attach(), 0);  // root's table, kept by this process
    const std::string mine = make_dir("mine", 0755, kNobody);
    const std::string file = make_file(mine + "/f", kNobody);
    char root_table[256];
    ASSERT_EQ(df_table_name(root_table, sizeof root_table), 0);
    const std::string got = as_nobody([&] {
        char name[256];
        if (df_table_name(name, sizeof name) != 0) return std::string("no name");
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0) return std::string("cannot open");
        errno = 0;
        const int rc = df_unlink(file.c_str());
        std::string result = after(rc);
        result += std::string(" same-name:") + (std::strcmp(name, root_table) == 0 ? "yes" : "no");
        close(fd);  // closed without the module: the entry waits for a flush
        return result;
    });
    EXPECT_EQ(got, outcome(0, 0) + " count=1 " + file + "| same-name:no");
    EXPECT_EQ(pending(), Entries{}) << "recorded into root's table";
    EXPECT_EQ(df_flush(), 0);
    EXPECT_TRUE(exists(file)) << "root carried out another user's entry";
}

// Only the removal of a non-directory and the rename of a non-directory
// that is not a mount point count; a mount point, as root, in a mount
// namespace of its own, is refused by Linux itself and never deferred.
TEST(OpenFilesAsRoot, AMountPointIsNeverDeferred) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    write_file(dir / "source");
    write_file(dir / "mounted-file");
    ASSERT_EQ(mkdir((dir / "mounted-dir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "source-dir").c_str(), 0700), 0);
    const std::string got = dftest::in_forked_child([&dir] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir / "source").c_str(), (dir / "mounted-file").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount((dir / "source-dir").c_str(), (dir / "mounted-dir").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("cannot mount");
        }
        std::string out;
        for (const char *name : {"mounted-file", "mounted-dir"}) {
            errno = 0;
            const int rc = df_rename((dir / name).c_str(), (dir / "moved").c_str());
            out += after(rc) + ";";
        }
        return out;
    });
    const std::string refused = outcome(-1, EBUSY) + " count=0;";
    EXPECT_EQ(got, refused + refused);
}

// With /dev/shm (nearly) full, or no descriptor left, attaching fails
// cleanly: a close keeps its own result, a refused removal returns the
// library's result, no signal ends the process and no object is left.
TEST(OpenFilesAsRoot, ResourcesThatRunOutFailCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    write_file(dir / "held");
    const std::string child = dftest::child_program();
    const std::string held = dir / "held";
    const std::string refused = "hold-open " + held + " close-bad unlink " + held + " list";
    std::string exhaust;  // more descriptors than the limit below allows
    for (int i = 0; i < 40; ++i) exhaust += "hold-open " + held + " ";
    exhaust += "close-bad list";
    const auto error = [](const char *step, int e) { return std::string(step) + " rc=-1 errno=" + std::to_string(e); };
    struct Case {
        const char *what;
        std::string script;                 // runs df_test_child in a mount namespace of its own
        std::vector<std::string> expected;  // its last lines, then nothing in /dev/shm
    };
    const std::vector<std::string> no_room = {
        "hold-open rc=0 errno=0", error("close", EBADF), error("unlink", EACCES), error("list", ENOENT), "status=0"};
    const Case cases[] = {
        {"no room for any object", "mount -t tmpfs -o size=4k none /dev/shm && " + child + " " + refused, no_room},
        {"room for the lock but not the table",
         "mount -t tmpfs -o size=16k none /dev/shm && " + child + " " + refused,
         no_room},
        {"no inode left", "mount -t tmpfs -o nr_inodes=1 none /dev/shm && " + child + " " + refused, no_room},
        // The emulation needs descriptors of its own to see open files, so
        // here only the close and the table are looked at.
        {"no descriptor left",
         // A leak checker's own look at /proc at exit needs a descriptor too.
         "mount -t tmpfs none /dev/shm && (ulimit -n 32; export ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"; exec " +
             child + " " + exhaust + ")",
         {error("hold-open", EMFILE), error("close", EBADF), error("list", EMFILE), "status=0"}},
    };
    for (const auto &c : cases) {
        dftest::ChildOptions options;
        options.refuse_open = true;
        const std::string script = c.script + "; echo status=$?; ls -A /dev/shm";
        const auto result = dftest::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, "", options);
        const auto lines = dftest::lines_of(result.out);
        ASSERT_GE(lines.size(), c.expected.size()) << c.what << "\n" << result.out;
        const std::vector<std::string> last(lines.end() - static_cast<long>(c.expected.size()), lines.end());
        EXPECT_EQ(last, c.expected) << c.what << ": all output, then what /dev/shm holds:\n" << result.out;
    }
}

}  // namespace
