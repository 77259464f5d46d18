// The platform layer on its own: the lock's limited wait and an abandoned
// lock, and failures to open or create a table that leave no descriptor,
// handle or mapping behind.  What only Windows has is in platform_win32.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

TEST(PlatformLock, AWaitWithALimitEndsWithETIMEDOUTAndAnAbandonedLockPasses) {
    ASSERT_EQ(df_attach(), 0);
    DfAttachment shared{};
    ASSERT_EQ(df_os_open_table(dftest::table_object_name().c_str(), &shared), 0);
    dftest::Child owner({dftest::child_program(), "hold-lock"});
    ASSERT_EQ(owner.read_line(), "locked");
    EXPECT_EQ(df_os_lock(&shared, 0), DF_ETIMEDOUT);
    EXPECT_EQ(df_os_lock(&shared, 20), DF_ETIMEDOUT);
    owner.kill();
    EXPECT_EQ(df_os_lock(&shared, 0), 0) << "the dead owner's lock passes on";
    EXPECT_EQ(df_os_unlock(&shared), 0);
    EXPECT_EQ(df_os_lock(&shared, -1), 0);
    EXPECT_EQ(df_os_unlock(&shared), 0);
}

// Each failure gives its errno and gives back every descriptor, handle and
// mapping taken on the way, however often it happens; nothing is left
// under the name it looked for.
TEST(PlatformTable, FailuresLeaveNothingBehind) {
    ASSERT_EQ(df_attach(), 0);
    const std::string existing = dftest::table_object_name();
    const std::string missing = existing + "-missing";
    struct Case {
        const char *what;
        int (*call)(const char *, DfAttachment *);
        std::string name;
        int error;
    };
    const Case cases[] = {
        {"open of a table that does not exist", df_os_open_table, missing, ENOENT},
        {"creation under a name that is taken", df_os_create_table, existing, EEXIST},
    };
    for (const auto &c : cases) {
        // A first call may make the runtime (a sanitizer's, say) map what
        // it needs; what a failure leaks shows in the calls after it.
        DfAttachment shared{};
        EXPECT_EQ(c.call(c.name.c_str(), &shared), c.error) << c.what;
        const std::size_t descriptors = dftest::open_descriptor_count();
        const std::size_t mappings = dftest::mapping_count();
        for (int i = 0; i < 10; ++i) EXPECT_EQ(c.call(c.name.c_str(), &shared), c.error) << c.what;
        EXPECT_EQ(dftest::open_descriptor_count(), descriptors) << c.what;
        EXPECT_EQ(dftest::mapping_count(), mappings) << c.what;
    }
}

}  // namespace
