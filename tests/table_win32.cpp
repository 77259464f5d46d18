// The table on Windows: its documented name, and its trust checks: objects under the table's names
// that another user owns are never used.
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs the declarations of windows.h.
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion.h"
#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace tabletest {
// Local\SHAREMEM.VELK1.<the user's SID>.
std::string documented_table_name() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw std::runtime_error("OpenProcessToken");
    unsigned char buffer[512];
    DWORD needed = 0;
    const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) != 0;
    CloseHandle(token);
    char *sid = nullptr;
    if (!read || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid)) {
        throw std::runtime_error("cannot read the user's SID");
    }
    std::string name = std::string("Local\\SHAREMEM.VELK1.") + sid;
    LocalFree(sid);
    return name;
}
}  // namespace tabletest

namespace {

using Lines = std::vector<std::string>;

// Objects under the table's names that another user owns (here the
// system), writable by everyone: never used, their entries never carried
// out, and a foreign lock never waited for.
HANDLE WINAPI refused_mutex(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL /*owned*/, LPCSTR /*name*/) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}
HANDLE WINAPI refused_mapping(HANDLE /*file*/, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD /*protection*/,
                              DWORD /*size_high*/, DWORD /*size_low*/, LPCSTR /*name*/) {
    SetLastError(ERROR_COMMITMENT_LIMIT);
    return nullptr;
}
LPVOID WINAPI refused_view(HANDLE /*mapping*/, DWORD /*access*/, DWORD /*offset_high*/, DWORD /*offset_low*/,
                           SIZE_T /*size*/) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// The shared objects are made through the layer's table of system calls:
// each step that fails gives its error, and a later creation succeeds.
TEST(TableObjects, ACreationThatFailsAtAnyStepGivesItsError) {
    struct Case {
        const char *call;
        DfSyscallFunction replacement;
        int error;
    };
    const std::vector<Case> cases = {
        {"CreateMutexA", reinterpret_cast<DfSyscallFunction>(&refused_mutex), ENOMEM},
        {"CreateFileMappingA", reinterpret_cast<DfSyscallFunction>(&refused_mapping), ENOMEM},
        {"MapViewOfFile", reinterpret_cast<DfSyscallFunction>(&refused_view), ENOMEM},
    };
    const std::string name = dftest::table_object_name() + ".made";
    for (const Case &c : cases) {
        DfAttachment shared{};
        ASSERT_EQ(df_os_set_syscall(c.call, c.replacement), 0) << c.call;
        EXPECT_EQ(df_os_create_table(name.c_str(), &shared), c.error) << c.call;
        ASSERT_EQ(df_os_set_syscall(c.call, nullptr), 0) << c.call;
    }
    DfAttachment shared{};
    EXPECT_EQ(df_os_create_table(name.c_str(), &shared), 0);
}

TEST(TableSecurity, ObjectsOfAnotherOwnerAreNeverUsed) {
    dftest::TempDir dir;
    const std::string victim = dir / "victim";
    dftest::write_file(victim);

    PSID system = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, system, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));  // anyone may write
    SECURITY_ATTRIBUTES planted{sizeof planted, &descriptor, FALSE};
    const std::string name = dftest::table_object_name();

    enum class Planted { kTable, kLock, kCompanion };
    for (const Planted kind : {Planted::kTable, Planted::kLock, Planted::kCompanion}) {
        const bool plant_table = kind == Planted::kTable;
        HANDLE object = kind == Planted::kLock ? CreateMutexA(&planted, TRUE, (name + ".lock").c_str())
                                               : CreateFileMappingA(INVALID_HANDLE_VALUE,
                                                                    &planted,
                                                                    PAGE_READWRITE,
                                                                    0,
                                                                    plant_table ? DF_TABLE_SIZE : sizeof(DfCompanion),
                                                                    (plant_table ? name : name + ".companion").c_str());
        ASSERT_NE(object, nullptr);
        ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        if (plant_table) {
            auto *table = static_cast<PendingTable *>(MapViewOfFile(object, FILE_MAP_WRITE, 0, 0, 0));
            ASSERT_NE(table, nullptr);
            std::memcpy(table->entries[0].source, victim.c_str(), victim.size() + 1);
            table->count = 1;
            UnmapViewOfFile(table);
        }
        EXPECT_EQ(dftest::child_steps({"attach", "add", dftest::nowhere("x"), "-", "flush", "flush"}),
                  (Lines{"attach rc=-1 errno=0", "add rc=-1 errno=0", "flush rc=-1 errno=0", "flush rc=-1 errno=0"}))
            << static_cast<int>(kind);
        EXPECT_TRUE(dftest::exists(victim));
        CloseHandle(object);
    }
    LocalFree(system);
}

}  // namespace
