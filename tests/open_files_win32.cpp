// The open-file rules with what only Windows has: a running program's
// image, which the platform refuses to remove with OS error 5 rather than
// a sharing violation, and a real access denial, which Wine gives its one
// user only for a file the host made immutable.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace openfilestest {
// Wine's drive Z: is the host's root, C: the prefix: whichever the
// temporary directory is not on.
std::string another_volume(const std::string &dir) {
    const bool on_c = !dir.empty() && (dir[0] == 'C' || dir[0] == 'c');
    const std::string elsewhere = on_c ? "Z:\\tmp" : "C:\\users";
    const DWORD attributes = GetFileAttributesA(elsewhere.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "";
    return elsewhere;
}
}  // namespace openfilestest

namespace {

using dftest::Child;
using dftest::exists;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

// A running copy of a test program: its image is mapped, so the platform
// refuses to remove it (OS error 5, not a sharing violation), yet it is in
// use: its removal is deferred, and carried out once it has ended.  Its
// rename Windows does at once.
TEST(OpenFilesWin32, ARunningProgramsRemovalIsDeferredItsRenameDoneAtOnce) {
    ASSERT_EQ(df_attach(), 0);
    TempDir dir;
    for (const bool rename : {false, true}) {
        const std::string path = dir / (rename ? "renamed.exe" : "removed.exe");
        const std::string target = path + "-renamed";
        ASSERT_TRUE(CopyFileA(dftest::child_program().c_str(), path.c_str(), TRUE));
        Child program({path, "attach", "hold"});
        ASSERT_EQ(program.read_line(), "attach rc=0 errno=0");
        errno = 1234;
        EXPECT_EQ(rename ? df_rename(path.c_str(), target.c_str()) : df_unlink(path.c_str()), 0) << rename;
        EXPECT_EQ(errno, rename ? 1234 : 0) << rename;
        EXPECT_EQ(pending(), rename ? Entries{} : (Entries{{path, ""}})) << rename;
        program.kill();
        EXPECT_EQ(df_close(-1), -1);
        EXPECT_EQ(pending(), Entries{});
        EXPECT_FALSE(exists(path)) << rename;
        EXPECT_EQ(exists(target), rename);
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
TEST(OpenFilesWin32, AnAccessDenialIsNotDeferred) {
    ASSERT_EQ(df_attach(), 0);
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

}  // namespace
