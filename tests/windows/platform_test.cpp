// The Win32 platform layer on its own: the lock's limited wait, and
// failures to open or create a table that leave no handle or view behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

std::string this_table() {
    char name[256];
    if (df_table_name(name, sizeof name) != 0) throw std::runtime_error("df_table_name");
    return name;
}

TEST(PlatformLock, AWaitWithALimitEndsWithETIMEDOUTAndAnAbandonedLockPasses) {
    ASSERT_EQ(df_attach(), 0);
    DfShared shared{};
    ASSERT_EQ(df_os_open_table(this_table().c_str(), &shared), 0);
    dftest::Child owner({dftest::child_program(), "hold-lock"});
    ASSERT_EQ(owner.read_line(), "locked");
    EXPECT_EQ(df_os_lock(&shared, 0), ETIMEDOUT);
    EXPECT_EQ(df_os_lock(&shared, 20), ETIMEDOUT);
    owner.kill();
    EXPECT_EQ(df_os_lock(&shared, 0), 0) << "the dead owner's lock passes on";
    EXPECT_EQ(df_os_unlock(&shared), 0);
    EXPECT_EQ(df_os_lock(&shared, -1), 0);
    EXPECT_EQ(df_os_unlock(&shared), 0);
}

// The user is read from the thread's token while it impersonates, from the
// process's otherwise.  Wine has one user only, so impersonating oneself is
// what can be done here: the same user, found through the other token.
TEST(PlatformUser, AnImpersonatingThreadIsReadFromItsOwnToken) {
    const DfUser process = df_os_current_user();
    EXPECT_NE(process.key, 0u);
    const std::string name = this_table();
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "the thread has a token of its own";
    if (token != nullptr) CloseHandle(token);
    EXPECT_EQ(df_os_current_user().key, process.key);
    EXPECT_EQ(this_table(), name);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(df_os_current_user().key, process.key);
}

// Each failure gives its errno and gives back every handle and view taken
// on the way.
TEST(PlatformTable, FailuresLeaveNothingBehind) {
    ASSERT_EQ(df_attach(), 0);
    const std::string existing = this_table();
    const std::string missing = existing + "-missing";
    const std::string planted = existing + "-planted";
    // A companion of another module's version under the name.
    HANDLE companion = CreateFileMappingA(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DfCompanion), (planted + ".companion").c_str());
    ASSERT_NE(companion, nullptr);
    auto *view = static_cast<DfCompanion *>(MapViewOfFile(companion, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    view->magic = DF_COMPANION_MAGIC;
    view->version = DF_COMPANION_VERSION + 1;

    struct Case {
        const char *what;
        int (*call)(const char *, DfShared *);
        std::string name;
        int error;
    };
    const Case cases[] = {
        {"open of a table that does not exist", df_os_open_table, missing, ENOENT},
        {"creation under a name that is taken", df_os_create_table, existing, EEXIST},
        {"creation beside a companion of another version", df_os_create_table, planted, EACCES},
        {"open beside a companion of another version", df_os_open_table, planted, EACCES},
    };
    for (const auto &c : cases) {
        const std::size_t handles = dftest::open_handle_count();
        const std::size_t views = dftest::mapped_view_count();
        DfShared shared{};
        EXPECT_EQ(c.call(c.name.c_str(), &shared), c.error) << c.what;
        EXPECT_EQ(dftest::open_handle_count(), handles) << c.what;
        EXPECT_EQ(dftest::mapped_view_count(), views) << c.what;
    }
    // Nothing of the failed ones was left to be found by name.
    HANDLE left = OpenFileMappingA(FILE_MAP_READ, FALSE, missing.c_str());
    EXPECT_EQ(left, nullptr);
    left = OpenFileMappingA(FILE_MAP_READ, FALSE, (missing + ".companion").c_str());
    EXPECT_EQ(left, nullptr);
    UnmapViewOfFile(view);
    CloseHandle(companion);
}

}  // namespace
