// The wrappers with what only Windows has: the OS error behind a refused
// rename, and what it means for the file.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>

#include "platform_win32.h"

namespace {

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

}  // namespace
