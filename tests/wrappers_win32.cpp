// The wrappers with what only Windows has: the OS error behind a refused
// rename.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>

#include "platform_win32.h"

namespace {

// Only a sharing violation is "refused because open": a real access
// denial keeps EACCES and is not deferred.  Wine reports no access denial
// for a rename, so the mapping is tested at the edge.
TEST(RenameResult, OnlyASharingViolationBecomesEbusy) {
    struct Case {
        int rc;
        int error;
        unsigned long os_error;
        int expected_errno;
    };
    const Case cases[] = {
        {-1, EACCES, ERROR_SHARING_VIOLATION, EBUSY},
        {-1, EACCES, ERROR_ACCESS_DENIED, EACCES},
        {-1, EACCES, ERROR_LOCK_VIOLATION, EACCES},
        {-1, EEXIST, ERROR_ALREADY_EXISTS, EEXIST},
        {-1, ENOENT, ERROR_FILE_NOT_FOUND, ENOENT},
        {0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(df_win32_rename_result(c.rc, c.error, c.os_error), c.rc) << c.os_error;
        EXPECT_EQ(errno, c.expected_errno) << c.os_error;
    }
}

}  // namespace
