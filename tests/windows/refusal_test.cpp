// What the platform's refusals mean on Windows: only "in use" is deferred,
// a deferred operation acts on the file it was recorded for or not at all,
// and a rename that could not succeed once the file is closed fails now.
// Real processes hold the files; the platform refuses on its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::exists;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

// What keeps a case's file in use, if anything.
struct Subject {
    std::unique_ptr<Child> holder;
    bool running = false;  // the holder runs the file itself: killed to let go
};

Subject held_by_another_process(const std::string &path) {
    dftest::write_file(path, "held");
    Subject subject{
        std::make_unique<Child>(std::vector<std::string>{dftest::child_program(), "hold-open", path, "wait"})};
    if (subject.holder->read_line() != "hold-open rc=0 errno=0") throw std::runtime_error("holder did not start");
    return subject;
}

// A copy of a test program, running: its image is mapped, so the platform
// refuses to remove it (OS error 5, not a sharing violation).
Subject running_program(const std::string &path) {
    if (!CopyFileA(dftest::child_program().c_str(), path.c_str(), TRUE)) throw std::runtime_error("CopyFileA");
    Subject subject{std::make_unique<Child>(std::vector<std::string>{path, "attach", "hold"}), true};
    if (subject.holder->read_line() != "attach rc=0 errno=0") throw std::runtime_error("program did not start");
    return subject;
}

Subject read_only_file(const std::string &path) {
    dftest::write_file(path, "read-only");
    if (!SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY)) throw std::runtime_error("SetFileAttributesA");
    return Subject{};
}

Subject read_only_file_held(const std::string &path) {
    Subject subject = held_by_another_process(path);
    if (!SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY)) throw std::runtime_error("SetFileAttributesA");
    return subject;
}

Subject directory(const std::string &path) {
    if (!CreateDirectoryA(path.c_str(), nullptr)) throw std::runtime_error("CreateDirectoryA");
    return Subject{};
}

void release(Subject &subject) {
    if (subject.holder == nullptr) return;
    if (subject.running) {
        subject.holder->kill();
    } else {
        subject.holder->close_input();
        subject.holder->wait();
    }
    subject.holder.reset();
}

class Refusal : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(df_attach(), 0); }
    void TearDown() override {
        // Read-only files would stop the directory's removal.
        for (const auto &name : dftest::list_dir(dir.path())) SetFileAttributesA((dir / name).c_str(), 0);
    }
    TempDir dir;
};

// Which refusals are deferred.  A deferred one is 0 with errno 0, recorded,
// and carried out by a close once the file is let go; any other is the
// library's result with nothing recorded, and the file stays as it was.
TEST_F(Refusal, OnlyAFileInUseIsDeferred) {
    enum class Op { kUnlink, kRename };
    struct Case {
        const char *what;
        Subject (*make)(const std::string &);
        Op op;
        int rc;
        int error;  // errno after the call; -1: errno as it was before
        bool deferred;
    };
    const Case cases[] = {
        {"removal of a file another process holds", held_by_another_process, Op::kUnlink, 0, 0, true},
        {"rename of a file another process holds", held_by_another_process, Op::kRename, 0, 0, true},
        {"removal of a running program", running_program, Op::kUnlink, 0, 0, true},
        // Windows renames a running program's file at once.
        {"rename of a running program", running_program, Op::kRename, 0, -1, false},
        {"removal of a read-only file", read_only_file, Op::kUnlink, -1, EACCES, false},
        {"removal of a read-only file another process holds", read_only_file_held, Op::kUnlink, -1, EACCES, false},
        {"removal of a directory", directory, Op::kUnlink, -1, EACCES, false},
    };
    int serial = 0;
    for (const auto &c : cases) {
        const std::string path = dir / ("subject-" + std::to_string(serial++) + ".exe");
        const std::string target = path + "-renamed";
        Subject subject = c.make(path);
        errno = 1234;
        const int rc = c.op == Op::kUnlink ? df_unlink(path.c_str()) : df_rename(path.c_str(), target.c_str());
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(errno, c.error == -1 ? 1234 : c.error) << c.what;
        const Entries recorded{{path, c.op == Op::kUnlink ? "" : target}};
        EXPECT_EQ(pending(), c.deferred ? recorded : Entries{}) << c.what;

        release(subject);
        EXPECT_EQ(df_close(-1), -1) << c.what;
        EXPECT_EQ(pending(), Entries{}) << c.what;
        const bool renamed = c.op == Op::kRename && c.rc == 0;
        const bool removed = c.op == Op::kUnlink && c.rc == 0;
        EXPECT_EQ(exists(path), !renamed && !removed) << c.what;
        EXPECT_EQ(exists(target), renamed) << c.what;
    }
}

// The host's name of a Windows path, where Wine gives one; empty elsewhere.
std::string host_name(const std::string &path) {
    using Call = char *(CDECL *)(LPCWSTR);  // cppcheck-suppress cstyleCast ; a function pointer type
    const auto call = reinterpret_cast<Call>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    wchar_t wide[MAX_PATH];
    if (call == nullptr || MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) == 0) return "";
    char *name = call(wide);
    if (name == nullptr) return "";
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// A file the host makes immutable (chattr +i), which Wine reports as an
// access denial (OS error 5): the one real denial Wine gives its root user.
// Kept in a directory of the host's /tmp, not in the prefix, so that a
// test killed before it cleans up leaves nothing in the build tree.
class ImmutableFile {
public:
    ImmutableFile()
        : dir_("Z:\\tmp\\deferred-immutable-" + std::to_string(GetCurrentProcessId())), path_(dir_ + "\\locked") {
        if (!CreateDirectoryA(dir_.c_str(), nullptr)) return;
        dftest::write_file(path_, "locked");
        host_ = host_name(path_);
        if (host_.empty()) return;
        // Wine does not wait for a host program's end: the change is
        // looked for until it shows.
        (void)dftest::run({"/usr/bin/chattr", "+i", host_});
        made_ = wait_until_writable(false);
    }
    ~ImmutableFile() {
        if (!host_.empty()) {
            (void)dftest::run({"/usr/bin/chattr", "-i", host_});
            (void)wait_until_writable(true);
        }
        DeleteFileA(path_.c_str());
        RemoveDirectoryA(dir_.c_str());
    }
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;

    bool made() const { return made_; }
    const std::string &path() const { return path_; }

private:
    // Whether opening the file for writing came to succeed (or to be
    // denied) within a few seconds.
    bool wait_until_writable(bool writable) const {
        for (int attempt = 0; attempt < 250; ++attempt) {
            HANDLE handle = CreateFileA(path_.c_str(), GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
            const DWORD error = GetLastError();
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
            if (writable ? handle != INVALID_HANDLE_VALUE : error == ERROR_ACCESS_DENIED) return true;
            Sleep(20);
        }
        return false;
    }

    std::string dir_;
    std::string path_;
    std::string host_;
    bool made_ = false;
};

// An access denial is the library's result, and nothing is recorded.
TEST_F(Refusal, AnAccessDenialIsNotDeferred) {
    const ImmutableFile locked;
    if (!locked.made()) GTEST_SKIP() << "no way to make an access denial here (not Wine, or no chattr)";
    errno = 0;
    EXPECT_EQ(df_rename(locked.path().c_str(), (locked.path() + "-new").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(pending(), Entries{});
    // Wine's removal of it reports success and leaves the file: whatever it
    // reports, nothing is recorded.
    (void)df_unlink(locked.path().c_str());
    EXPECT_EQ(pending(), Entries{});
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_EQ(dftest::read_file(locked.path()), "locked");
}

// A file replaced under its name after its operation was deferred: the
// entry is about the old file, which is gone from that name, so nothing
// is done to the new one (nor to the old one, elsewhere now).  The old
// file is moved away rather than removed: under Wine file IDs are the
// host's inode numbers, which a new file may get again at once.
TEST_F(Refusal, AFileReplacedAfterTheDeferralIsNotTouched) {
    for (const bool rename : {false, true}) {
        const std::string victim = dir / (rename ? "renamed-victim" : "removed-victim");
        const std::string target = victim + "-new-name";
        Subject subject = held_by_another_process(victim);
        ASSERT_EQ(rename ? df_rename(victim.c_str(), target.c_str()) : df_unlink(victim.c_str()), 0);
        ASSERT_EQ(pending().size(), 1u);

        // The holder lets go without the module, and somebody replaces it.
        release(subject);
        ASSERT_TRUE(MoveFileA(victim.c_str(), (victim + "-old").c_str()));
        dftest::write_file(victim, "new");
        EXPECT_EQ(df_close(-1), -1);

        EXPECT_EQ(pending(), Entries{}) << rename;
        EXPECT_EQ(dftest::read_file(victim), "new") << rename;
        EXPECT_EQ(dftest::read_file(victim + "-old"), "held") << rename;
        EXPECT_FALSE(exists(target)) << rename;
    }
}

// The directory replaced: a file of the same name in the new directory is
// another file in another directory, and is not touched.
TEST_F(Refusal, AFileInAReplacedDirectoryIsNotTouched) {
    const std::string shared = dir / "shared";
    ASSERT_TRUE(CreateDirectoryA(shared.c_str(), nullptr));
    const std::string victim = shared + "\\x";
    Subject subject = held_by_another_process(victim);
    ASSERT_EQ(df_unlink(victim.c_str()), 0);
    ASSERT_EQ(pending(), (Entries{{victim, ""}}));

    release(subject);
    ASSERT_TRUE(MoveFileA(shared.c_str(), (shared + "-old").c_str()));
    ASSERT_TRUE(CreateDirectoryA(shared.c_str(), nullptr));
    dftest::write_file(victim, "new");
    EXPECT_EQ(df_close(-1), -1);

    EXPECT_EQ(pending(), Entries{});
    EXPECT_EQ(dftest::read_file(victim), "new");
    EXPECT_EQ(dftest::read_file(shared + "-old\\x"), "held");
}

// Renames of a held file: those that could succeed once it is closed are
// deferred and then carried out; the others fail now, with the errno the
// rename would then get, and nothing is recorded.
TEST_F(Refusal, ARenameThatCouldNeverSucceedFailsNow) {
    dftest::write_file(dir / "taken", "taken");
    dftest::write_file(dir / "plain", "plain");
    ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
    // Another volume: Wine's drive Z: is the host's root, C: the prefix.
    char other_volume[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof other_volume, other_volume);
    ASSERT_GT(n, 0u);
    const bool temp_on_c = other_volume[0] == 'C' || other_volume[0] == 'c';
    const std::string elsewhere = temp_on_c ? "Z:\\tmp" : "C:\\users";
    const bool have_elsewhere = exists(elsewhere) && (GetFileAttributesA(elsewhere.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    struct Case {
        const char *what;
        std::string target;
        int rc;
        int error;
    };
    std::vector<Case> cases = {
        {"a free name", dir / "free", 0, 0},
        {"a free name in another directory", dir / "sub\\free", 0, 0},
        {"a name that exists (never replaced)", dir / "taken", -1, EEXIST},
        {"a missing directory", dir / "missing\\new", -1, ENOENT},
        // The module's own answers for a name that needs a directory where
        // there is a file (the runtime's rename would say ENOENT, EINVAL).
        {"a plain file as directory", dir / "plain\\new", -1, ENOTDIR},
        {"a new name ending in a separator", dir / "new\\", -1, ENOTDIR},
        {"another spelling of its own name", "", 0, 0},
    };
    if (have_elsewhere) {
        cases.push_back(
            {"another volume", elsewhere + "\\deferred-refusal-" + std::to_string(GetCurrentProcessId()), -1, EXDEV});
    }
    int serial = 0;
    for (const auto &c : cases) {
        const std::string source = dir / ("source-" + std::to_string(serial++));
        const std::string target = c.target.empty() ? dir / ("SOURCE-" + std::to_string(serial - 1)) : c.target;
        Subject subject = held_by_another_process(source);
        errno = 1234;
        EXPECT_EQ(df_rename(source.c_str(), target.c_str()), c.rc) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(pending(), c.rc == 0 ? (Entries{{source, target}}) : Entries{}) << c.what;
        release(subject);
        EXPECT_EQ(df_close(-1), -1) << c.what;
        EXPECT_EQ(pending(), Entries{}) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(dftest::read_file(target), "held") << c.what;
            // Another spelling is the same name: it stays (Wine keeps the
            // old spelling, as its immediate rename does).
            EXPECT_EQ(exists(source), c.target.empty()) << c.what;
        } else {
            EXPECT_TRUE(exists(source)) << c.what;
        }
    }
    EXPECT_EQ(dftest::read_file(dir / "taken"), "taken");
    if (!have_elsewhere) GTEST_SKIP() << "no second volume to rename onto";
}

}  // namespace
