// Windows' own cases of what a program sees after a deferral: the removal
// of a file the program holds through the module, where the platform has
// POSIX semantics for it.  Wine has none (it answers "not implemented", and
// the module then renames the file to a hidden name); the call that asks
// for them is answered here as a platform that has them answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

constexpr int kDispositionInfoEx = 21;
int asked = 0;
DWORD asked_flags = 0;

// As a platform with POSIX semantics: the name is free at once, the file
// goes with its last holder.  Other classes go to the real call.
BOOL WINAPI posix_disposition(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (static_cast<int>(kind) != kDispositionInfoEx) return SetFileInformationByHandle(file, kind, info, size);
    ++asked;
    asked_flags = *static_cast<const DWORD *>(info);
    wchar_t path[MAX_PATH];
    const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= MAX_PATH - 16) return FALSE;
    const std::wstring gone = std::wstring(path) + L".posix-gone";
    if (!MoveFileExW(path, gone.c_str(), 0)) return FALSE;
    HANDLE doomed = CreateFileW(gone.c_str(),
                                DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr);
    if (doomed == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(doomed);
    return TRUE;
}

TEST(PosixViewWindows, ARemovalOfAHeldFileUsesPosixSemanticsWhereThePlatformHasThem) {
    dftest::TempDir dir;
    const std::string log = dir / "log";
    std::FILE *held = df_fopen(log.c_str(), "w");
    ASSERT_NE(held, nullptr);
    ASSERT_GE(std::fputs("old", held), 0);
    ASSERT_EQ(df_os_set_syscall("SetFileInformationByHandle", reinterpret_cast<DfSyscallFunction>(&posix_disposition)),
              0);
    const int rc = df_unlink(log.c_str());
    ASSERT_EQ(df_os_set_syscall("SetFileInformationByHandle", nullptr), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(asked_flags, 0x3u) << "delete, with POSIX semantics";
    // The name is free at once, and nothing went the hidden-name way.
    EXPECT_FALSE(dftest::exists(log));
    EXPECT_EQ(dftest::list_dir(dir.path(), ".deferred-removed."), std::vector<std::string>{});
    std::FILE *fresh = df_fopen(log.c_str(), "w");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(df_fclose(fresh), 0);
    EXPECT_EQ(df_fclose(held), 0);
    EXPECT_EQ(dftest::list_dir(dir.path()), std::vector<std::string>{"log"});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

// Without them (Wine), the file is renamed through its handle to a hidden
// name in its own directory and goes with its last holder: the name is free
// at once, and nothing is left behind.  With them there is no hidden name.
TEST(PosixViewWindows, WithoutPosixSemanticsAHeldFileLeavesItsNameAndThenGoes) {
    dftest::TempDir dir;
    const std::string log = dir / "log";
    std::FILE *held = df_fopen(log.c_str(), "w");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(df_unlink(log.c_str()), 0);
    EXPECT_FALSE(dftest::exists(log));
    const std::vector<std::string> hidden = dftest::list_dir(dir.path(), ".deferred-removed.");
    EXPECT_LE(hidden.size(), 1u);
    EXPECT_GE(std::fputs("still writable", held), 0);
    EXPECT_EQ(std::fflush(held), 0);
    EXPECT_EQ(df_fclose(held), 0);
    EXPECT_EQ(dftest::list_dir(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

}  // namespace
