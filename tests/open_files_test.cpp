// Only a refusal because the file is open is deferred, and a deferred
// operation acts on the file it was asked about or not at all: real
// processes and real files, under the refusing platform's rules (the
// emulation on POSIX, the platform's own on Windows).  What only one
// platform has (other users, mounts, a full /dev/shm; running programs and
// access denials under Wine) is in open_files_linux.cpp and
// open_files_win32.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace openfilestest {
// A directory on another volume (file system) than `dir`, or empty when
// there is none here.
std::string another_volume(const std::string &dir);
}  // namespace openfilestest

namespace {

namespace fs = std::filesystem;
using dftest::Child;
using dftest::exists;
using dftest::HeldOpen;
using dftest::pending;
using dftest::per_platform;
using dftest::read_file;
using dftest::TempDir;
using dftest::write_file;
using Entries = std::vector<dftest::Entry>;

// A file another process holds open until released.
class HeldElsewhere {
public:
    explicit HeldElsewhere(const std::string &path)
        : holder_(
              std::make_unique<Child>(std::vector<std::string>{dftest::child_program(), "hold-open", path, "wait"})) {
        if (holder_->read_line() != "hold-open rc=0 errno=0") throw std::runtime_error("holder did not start");
    }
    void release() {
        if (holder_ == nullptr) return;
        holder_->close_input();
        holder_->wait();
        holder_.reset();
    }

private:
    std::unique_ptr<Child> holder_;
};

void make_read_only(const std::string &path) {
    fs::permissions(
        path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
}

class OpenFiles : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(df_attach(), 0); }
    void TearDown() override {
        // Read-only files would stop the directory's removal on Windows.
        std::error_code ignored;
        for (const auto &name : dftest::list_dir(dir.path())) {
            fs::permissions(dir / name, fs::perms::owner_write, fs::perm_options::add, ignored);
        }
    }
    TempDir dir;
};

// Which refusals are deferred.  A deferred one is 0 with errno 0, recorded,
// and carried out by a close once the file is let go; any other is the
// library's result with nothing recorded.  Read-only files are the
// platforms' own: POSIX removes them as any other, Windows refuses with
// EACCES, which is no "in use".
TEST_F(OpenFiles, OnlyAFileInUseIsDeferred) {
    enum class Subject { kHeld, kReadOnly, kReadOnlyHeld, kDirectory };
    struct Case {
        const char *what;
        Subject subject;
        bool rename;
        int rc;
        int error;  // errno after the call; -1: errno as it was before
        bool deferred;
    };
    const Case cases[] = {
        {"removal of a file another process holds", Subject::kHeld, false, 0, 0, true},
        {"rename of a file another process holds", Subject::kHeld, true, 0, 0, true},
        {"removal of a read-only file",
         Subject::kReadOnly,
         false,
         per_platform(0, -1),
         per_platform(-1, EACCES),
         false},
        {"removal of a read-only file another process holds",
         Subject::kReadOnlyHeld,
         false,
         per_platform(0, -1),
         per_platform(0, EACCES),
         !dftest::kWindows},
        {"removal of a directory", Subject::kDirectory, false, -1, per_platform(EISDIR, EACCES), false},
    };
    int serial = 0;
    for (const auto &c : cases) {
        const std::string path = dir / ("subject-" + std::to_string(serial++));
        const std::string target = path + "-renamed";
        std::unique_ptr<HeldElsewhere> holder;
        if (c.subject == Subject::kDirectory) {
            dftest::make_dir(path);
        } else {
            write_file(path, "held");
            if (c.subject != Subject::kReadOnly) holder = std::make_unique<HeldElsewhere>(path);
            if (c.subject != Subject::kHeld) make_read_only(path);
        }
        errno = 1234;
        const int rc = c.rename ? df_rename(path.c_str(), target.c_str()) : df_unlink(path.c_str());
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(errno, c.error == -1 ? 1234 : c.error) << c.what;
        const Entries recorded{{path, c.rename ? target : ""}};
        EXPECT_EQ(pending(), c.deferred ? recorded : Entries{}) << c.what;

        if (holder != nullptr) holder->release();
        EXPECT_EQ(df_close(-1), -1) << c.what;
        EXPECT_EQ(pending(), Entries{}) << c.what;
        EXPECT_EQ(exists(path), c.rc != 0) << c.what;
        EXPECT_EQ(exists(target), c.rename && c.rc == 0) << c.what;
    }
}

// Renames of an open file: those that could succeed once it is closed are
// deferred and then carried out; the others fail now, with the errno the
// rename would then get, and nothing is recorded.
TEST_F(OpenFiles, ARenameThatCouldNeverSucceedFailsAtOnce) {
    write_file(dir / "taken", "taken");
    write_file(dir / "plain", "plain");
    dftest::make_dir(dir / "sub");
    dftest::make_dir(dir / "dir");
    struct Case {
        const char *what;
        std::string target;  // empty: another spelling of the source's name
        int rc;
        int error;
    };
    std::vector<Case> cases = {
        {"a free name", dir / "free", 0, 0},
        {"a free name in another directory", dir / "sub/free", 0, 0},
        // Windows' rename never replaces.
        {"a name that exists", dir / "taken", per_platform(0, -1), per_platform(0, EEXIST)},
        {"an existing directory", dir / "dir", -1, per_platform(EISDIR, EEXIST)},
        {"a missing directory", dir / "missing/new", -1, ENOENT},
        {"a plain file as directory", dir / "plain/new", -1, ENOTDIR},
        {"a new name ending in a separator", dir / "new/", -1, ENOTDIR},
        // The same file on Windows, whose names ignore case; another name
        // on POSIX.
        {"another spelling of its own name", "", 0, 0},
    };
    const std::string elsewhere = openfilestest::another_volume(dir.path());
    if (!elsewhere.empty()) {
        cases.push_back(
            {"another volume",
             elsewhere + dftest::kSeparator + "deferred-open-files-" + fs::path(dir.path()).filename().string(),
             -1,
             EXDEV});
    }
    int serial = 0;
    for (const auto &c : cases) {
        const std::string source = dir / ("source-" + std::to_string(serial));
        const std::string target = c.target.empty() ? dir / ("SOURCE-" + std::to_string(serial)) : c.target;
        ++serial;
        write_file(source, "held");
        HeldOpen file(source);
        errno = 1234;
        EXPECT_EQ(df_rename(source.c_str(), target.c_str()), c.rc) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(pending(), c.rc == 0 ? (Entries{{source, target}}) : Entries{}) << c.what;
        EXPECT_EQ(df_close(file.release()), 0) << c.what;
        EXPECT_EQ(pending(), Entries{}) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(read_file(target), "held") << c.what;
            // Another spelling is the same name on Windows: it stays.
            EXPECT_EQ(exists(source), c.target.empty() && dftest::kWindows) << c.what;
        } else {
            EXPECT_TRUE(exists(source)) << c.what;
        }
    }
    EXPECT_EQ(read_file(dir / "taken"), per_platform<std::string>("held", "taken"));
    if (elsewhere.empty()) GTEST_SKIP() << "no second volume to rename onto";
}

// A deferred operation is carried out only on the file it was asked about,
// in the directory it was in: whatever has replaced either since is left
// alone and the entry is dropped.
TEST_F(OpenFiles, ADeferredOperationActsOnlyOnItsOwnFile) {
    struct Case {
        const char *what;
        bool applies;
        bool rename;
        // Changes the tree after the deferral, with the file closed.
        std::function<void(const TempDir &)> change;
        bool carried_out;
        const char *old_file_at;  // where the file asked about is left, untouched; null: nowhere
    };
    const auto nothing = [](const TempDir &) {};
    const auto move_file_away = [](const TempDir &d) {
        fs::rename(d / "shared/victim", d / "shared/old-victim");
        write_file(d / "shared/victim", "new");
    };
    const auto remove_file = [](const TempDir &d) {
        fs::remove(d / "shared/victim");
        write_file(d / "shared/victim", "new");
    };
    const auto link_directory = [](const TempDir &d) {
        fs::rename(d / "shared", d / "old");
        fs::create_directory_symlink(d / "elsewhere", d / "shared");
    };
    const auto new_directory = [](const TempDir &d) {
        fs::rename(d / "shared", d / "old");
        dftest::make_dir(d / "shared");
        write_file(d / "shared/victim", "new");
    };
    const auto linked_file_directory = [](const TempDir &d) {
        fs::rename(d / "shared", d / "old");
        dftest::make_dir(d / "shared");
        fs::create_hard_link(d / "elsewhere/victim", d / "shared/victim");
    };
    const auto link_target_directory = [](const TempDir &d) {
        fs::rename(d / "to", d / "old-to");
        fs::create_directory_symlink(d / "elsewhere", d / "to");
    };
    // Under Wine a file ID is the host's inode number, which a new file
    // may get again at once; links need privileges on Windows.
    const bool posix = !dftest::kWindows;
    const Case cases[] = {
        {"removal, nothing changed", true, false, nothing, true, nullptr},
        {"rename, nothing changed", true, true, nothing, true, nullptr},
        {"removal, the file moved away and a new one made", true, false, move_file_away, false, "shared/old-victim"},
        {"rename, the file moved away and a new one made", true, true, move_file_away, false, "shared/old-victim"},
        {"removal, the file removed and a new one made", posix, false, remove_file, false, nullptr},
        {"rename, the file removed and a new one made", posix, true, remove_file, false, nullptr},
        {"removal, the directory replaced by another with a new file", true, false, new_directory, false, "old/victim"},
        {"rename, the directory replaced by another with a new file", true, true, new_directory, false, "old/victim"},
        {"removal, the directory replaced by a link elsewhere", posix, false, link_directory, false, "old/victim"},
        {"rename, the directory replaced by a link elsewhere", posix, true, link_directory, false, "old/victim"},
        {"removal, the directory replaced by another linking a file from elsewhere",
         posix,
         false,
         linked_file_directory,
         false,
         "old/victim"},
        {"rename, the new name's directory replaced by a link",
         posix,
         true,
         link_target_directory,
         false,
         "shared/victim"},
    };
    for (const auto &c : cases) {
        if (!c.applies) continue;
        TempDir d;
        for (const char *name : {"shared", "to", "elsewhere"}) dftest::make_dir(d / name);
        write_file(d / "shared/victim", "old");
        write_file(d / "elsewhere/victim", "elsewhere");
        const std::string victim = d / "shared/victim";
        const std::string target = d / "to/moved";
        auto file = std::make_unique<HeldOpen>(victim);
        errno = 0;
        ASSERT_EQ(c.rename ? df_rename(victim.c_str(), target.c_str()) : df_unlink(victim.c_str()), 0) << c.what;
        ASSERT_EQ(errno, 0) << c.what;
        ASSERT_EQ(pending().size(), 1u) << c.what;
        file.reset();  // closed without the module: nothing is carried out yet
        c.change(d);
        EXPECT_EQ(df_flush(), 0) << c.what;
        EXPECT_EQ(pending(), Entries{}) << c.what;
        EXPECT_EQ(read_file(d / "elsewhere/victim"), "elsewhere") << c.what;
        EXPECT_FALSE(exists(d / "elsewhere/moved")) << c.what;
        if (c.carried_out) {
            EXPECT_FALSE(exists(victim)) << c.what;
            if (c.rename) {
                EXPECT_EQ(read_file(target), "old") << c.what;
            }
        } else {
            EXPECT_TRUE(exists(d / "shared/victim")) << c.what;
            EXPECT_FALSE(exists(target)) << c.what;
        }
        if (c.old_file_at != nullptr) {
            EXPECT_EQ(read_file(d / c.old_file_at), "old") << c.what;
        }
    }
}

// An entry whose rename can no longer succeed is dropped when retried:
// on POSIX although the file is still open; on Windows, whose retry is
// refused first for the file in use, once it is closed.
TEST_F(OpenFiles, ARetryThatCannotSucceedDropsTheEntry) {
    struct Case {
        const char *what;
        std::function<void(const TempDir &)> change;
        bool stays;
    };
    const Case cases[] = {
        {"nothing changed: it waits", [](const TempDir &) {}, true},
        {"the new name's directory removed", [](const TempDir &d) { fs::remove(d / "to"); }, false},
        {"the new name is a directory now", [](const TempDir &d) { dftest::make_dir(d / "to/moved"); }, false},
    };
    for (const auto &c : cases) {
        TempDir d;
        dftest::make_dir(d / "to");
        write_file(d / "file");
        HeldOpen file(d / "file");
        ASSERT_EQ(df_rename((d / "file").c_str(), (d / "to/moved").c_str()), 0) << c.what;
        c.change(d);
        EXPECT_EQ(df_flush(), 0) << c.what;
        EXPECT_EQ(pending().size(), c.stays || dftest::kWindows ? 1u : 0u) << c.what;
        EXPECT_TRUE(exists(d / "file")) << c.what;
        EXPECT_EQ(df_close(file.release()), 0) << c.what;
        EXPECT_EQ(pending(), Entries{}) << c.what;
        EXPECT_EQ(exists(d / "file"), !c.stays) << c.what;
    }
}

}  // namespace
