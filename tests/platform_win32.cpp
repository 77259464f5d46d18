// The Win32 platform layer with what only it has: the user read from an
// impersonating thread's token, and a companion of another format under
// the table's names, which is never used.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "companion.h"
#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

// The user is read from the thread's token while it impersonates, from the
// process's otherwise.  Wine has one user only, so impersonating oneself is
// what can be done here: the same user, found through the other token.
TEST(PlatformUser, AnImpersonatingThreadIsReadFromItsOwnToken) {
    const DfUser process = df_os_current_user();
    EXPECT_NE(process.key, 0u);
    const std::string name = dftest::table_object_name();
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "the thread has a token of its own";
    if (token != nullptr) CloseHandle(token);
    EXPECT_EQ(df_os_current_user().key, process.key);
    EXPECT_EQ(dftest::table_object_name(), name);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(df_os_current_user().key, process.key);
}

// A companion of another format under the name: neither open nor
// creation uses it (DF_EFORMAT), and both give back every handle and view.
TEST(PlatformTable, ACompanionOfAnotherFormatIsNeverUsed) {
    ASSERT_EQ(df_attach(), 0);
    const std::string planted = dftest::table_object_name() + "-planted";
    // Owned by this user, as the module's own objects are: only its format
    // keeps it from being used.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    const BOOL read = GetTokenInformation(token, TokenUser, user, sizeof user, &needed);
    CloseHandle(token);
    ASSERT_TRUE(read);
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, reinterpret_cast<TOKEN_USER *>(user)->User.Sid, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    HANDLE companion = CreateFileMappingA(
        INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, sizeof(DfCompanion), (planted + ".companion").c_str());
    ASSERT_NE(companion, nullptr);
    auto *view = static_cast<DfCompanion *>(MapViewOfFile(companion, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    view->magic = DF_COMPANION_MAGIC;
    view->format = DF_COMPANION_FORMAT + 1;

    struct Case {
        const char *what;
        int (*call)(const char *, DfAttachment *);
    };
    const Case cases[] = {
        {"creation", df_os_create_table},
        {"open", df_os_open_table},
    };
    for (const auto &c : cases) {
        const std::size_t handles = dftest::open_descriptor_count();
        const std::size_t views = dftest::mapping_count();
        DfAttachment shared{};
        EXPECT_EQ(c.call(planted.c_str(), &shared), DF_EFORMAT) << c.what;
        EXPECT_EQ(dftest::open_descriptor_count(), handles) << c.what;
        EXPECT_EQ(dftest::mapping_count(), views) << c.what;
    }
    UnmapViewOfFile(view);
    CloseHandle(companion);
}

// A failed open leaves no object under the name it looked for.
TEST(PlatformTable, AFailedOpenLeavesNoObjectByName) {
    ASSERT_EQ(df_attach(), 0);
    const std::string missing = dftest::table_object_name() + "-missing";
    DfAttachment shared{};
    ASSERT_EQ(df_os_open_table(missing.c_str(), &shared), ENOENT);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, missing.c_str()), nullptr);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, (missing + ".companion").c_str()), nullptr);
}

}  // namespace
