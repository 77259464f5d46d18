// The table's trust checks on Windows: objects under the table's names
// that another user owns are never used.
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs the declarations of windows.h.
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using Lines = std::vector<std::string>;

// Objects under the table's names that another user owns (here the
// system), writable by everyone: never used, their entries never carried
// out, and a foreign lock never waited for.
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

    for (const bool plant_table : {true, false}) {
        HANDLE object =
            plant_table
                ? CreateFileMappingA(INVALID_HANDLE_VALUE, &planted, PAGE_READWRITE, 0, DF_TABLE_SIZE, name.c_str())
                : CreateMutexA(&planted, TRUE, (name + ".lock").c_str());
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
            << (plant_table ? "planted table" : "planted lock");
        EXPECT_TRUE(dftest::exists(victim));
        CloseHandle(object);
    }
    LocalFree(system);
}

}  // namespace
