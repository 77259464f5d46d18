// The Win32 platform layer with what only it has: the runtime's
// descriptors of a file, the user read from an impersonating thread's
// token, and a companion of another format under the table's names, which
// is never used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "companion.h"
#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

using InvalidParameterHandler = void(__cdecl *)(const wchar_t *, const wchar_t *, const wchar_t *, unsigned, uintptr_t);

// The layer's call that replaces the handler, as a runtime with only a
// process-wide one answers.
int __cdecl only_process_wide_handler(InvalidParameterHandler /*handler*/, InvalidParameterHandler *old) {
    *old = nullptr;
    return ENOSYS;
}

// The runtime's descriptors of a file are found by its identity, a
// duplicate included and another file's not; a runtime whose handler for
// an invalid parameter cannot be replaced for the thread alone is not asked.
TEST(PlatformDescriptors, TheDescriptorsOfAFileAreFoundByItsIdentity) {
    dftest::TempDir dir;
    const std::string file = dir / "file";
    dftest::write_file(file);
    dftest::write_file(dir / "other");
    const int fd = _open(file.c_str(), _O_RDONLY);
    const int copy = _dup(fd);
    const int other = _open((dir / "other").c_str(), _O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(copy, 0);
    ASSERT_GE(other, 0);
    DfIdentity identity{};
    ASSERT_EQ(df_os_identify(file.c_str(), nullptr, &identity), 0);
    int fds[16] = {};
    errno = 1234;
    ASSERT_EQ(df_os_descriptors_of(&identity, fds, 16), 2);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(fds[0], fd < copy ? fd : copy);
    EXPECT_EQ(fds[1], fd < copy ? copy : fd);
    EXPECT_EQ(df_os_descriptors_of(&identity, fds, 1), 1);

    const DfSyscallFunction thread_handler = df_os_get_syscall("set_thread_invalid_parameter_handler");
    ASSERT_NE(thread_handler, nullptr);
    ASSERT_EQ(df_os_set_syscall("set_thread_invalid_parameter_handler",
                                reinterpret_cast<DfSyscallFunction>(&only_process_wide_handler)),
              0);
    EXPECT_EQ(df_os_descriptors_of(&identity, fds, 16), 0);
    ASSERT_EQ(df_os_set_syscall("set_thread_invalid_parameter_handler", nullptr), 0);
    EXPECT_EQ(df_os_descriptors_of(&identity, fds, 16), 2);
    _close(other);
    _close(copy);
    _close(fd);
    EXPECT_EQ(df_os_descriptors_of(&identity, fds, 16), 0);
}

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
