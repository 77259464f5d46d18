// The platform layer on its own: the lock's limited wait and an abandoned
// lock, failures to open or create a table that leave no descriptor,
// handle or mapping behind, and the system-call table.  What only Windows has is in platform_win32.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

int refuse_removal(const char * /*path*/) {
    errno = EPERM;
    return -1;
}

// Every call of the layer's table has a default, can be replaced and put
// back; a name the layer does not make is refused.  The four calls the
// wrappers stand for are among them on every platform.
TEST(PlatformSyscalls, EachCallIsReplacedAndPutBack) {
    std::vector<std::string> names;
    for (const char *name = df_os_next_syscall(nullptr); name != nullptr; name = df_os_next_syscall(name)) {
        names.emplace_back(name);
    }
    for (const char *wrapped : {"unlink", "rename", "close", "fclose"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), wrapped), names.end()) << wrapped;
    }
    const auto marker = reinterpret_cast<DfSyscallFunction>(&refuse_removal);
    for (const std::string &name : names) {
        const DfSyscallFunction original = df_os_get_syscall(name.c_str());
        EXPECT_NE(original, nullptr) << name;
        ASSERT_EQ(df_os_set_syscall(name.c_str(), marker), 0) << name;
        EXPECT_EQ(df_os_get_syscall(name.c_str()), marker) << name;
        ASSERT_EQ(df_os_set_syscall(name.c_str(), nullptr), 0) << name;
        EXPECT_EQ(df_os_get_syscall(name.c_str()), original) << name;
    }
    EXPECT_EQ(df_os_set_syscall("no-such-call", marker), ENOENT);
    EXPECT_EQ(df_os_get_syscall("no-such-call"), nullptr);
}

// A replaced call is the one the layer makes: the C library's removal
// replaced by one that fails gives the wrappers that failure, and the file
// stays until the default is back.
TEST(PlatformSyscalls, TheLayerMakesTheReplacedCall) {
    dftest::TempDir dir;
    const std::string file = dir / "file";
    dftest::write_file(file);
    ASSERT_EQ(df_os_set_syscall("unlink", reinterpret_cast<DfSyscallFunction>(&refuse_removal)), 0);
    errno = 0;
    const int refused = df_unlink(file.c_str());
    const int error = errno;
    ASSERT_EQ(df_os_set_syscall("unlink", nullptr), 0);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(error, EPERM);
    EXPECT_TRUE(dftest::exists(file));
    EXPECT_EQ(df_unlink(file.c_str()), 0);
    EXPECT_FALSE(dftest::exists(file));
}

}  // namespace
