// The wrappers with what only Windows has: the OS error behind a refused
// rename, and what it means for the file.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "fixtures.h"
#include "platform.h"

namespace {

// What the runtime's rename answers, as the case sets it.
int rename_rc = 0;
int rename_errno = 0;
unsigned long rename_os_error = 0;

int __cdecl answered_rename(const char * /*old_path*/, const char * /*new_path*/) {
    errno = rename_errno;
    _doserrno = rename_os_error;
    return rename_rc;
}

// Only a sharing violation of a file is "refused because open": a real
// access denial keeps EACCES and is not deferred, and neither is a
// directory in use.  Wine reports no access denial for most renames, so
// the runtime's rename is replaced in the layer's system-call table by one
// that gives each case's answer, for a real file or a real directory.
TEST(RenameResult, OnlyASharingViolationOfAFileIsRefusedBecauseOpen) {
    dftest::TempDir dir;
    const std::string file = dir / "file";
    const std::string directory = dir / "directory";
    dftest::write_file(file);
    dftest::make_dir(directory);
    struct Case {
        int rc;
        int error;
        unsigned long os_error;
        bool of_a_file;  // else of a directory, which is never in use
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
    ASSERT_EQ(df_os_set_syscall("rename", reinterpret_cast<DfSyscallFunction>(&answered_rename)), 0);
    for (const auto &c : cases) {
        rename_rc = c.rc;
        rename_errno = c.error;
        rename_os_error = c.os_error;
        bool refused_open = !c.expected_open;
        const std::string &source = c.of_a_file ? file : directory;
        EXPECT_EQ(df_os_rename(source.c_str(), (dir / "new").c_str(), &refused_open), c.rc) << c.os_error;
        EXPECT_EQ(errno, c.expected_errno) << c.os_error;
        EXPECT_EQ(refused_open, c.expected_open) << c.os_error;
    }
    ASSERT_EQ(df_os_set_syscall("rename", nullptr), 0);
    EXPECT_TRUE(dftest::exists(file));
    EXPECT_FALSE(dftest::exists(dir / "new"));
}

}  // namespace
