// The link-time drop-in: this program is linked with
// --wrap=unlink,--wrap=rename,--wrap=close,--wrap=fclose, so its own calls
// of those names go to the module, while the module must reach the C
// library's own functions (a call of `rename` or `fclose` from inside the
// module would come back to it and never end).
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::exists;
using dftest::pending;
using dftest::TempDir;
using Entries = std::vector<dftest::Entry>;

TEST(WrapRoute, TheProgramsOwnCallsAreDeferredAndTheModuleReachesTheRuntime) {
    ASSERT_EQ(df_attach(), 0);
    TempDir dir;
    dftest::write_file(dir / "removed", "removed");
    dftest::write_file(dir / "renamed", "renamed");
    dftest::Child holder({dftest::child_program(), "hold-open", dir / "removed", "hold-open", dir / "renamed", "wait"});
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");

    errno = 0;
    EXPECT_EQ(unlink((dir / "removed").c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::rename((dir / "renamed").c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(pending(), (Entries{{dir / "removed", ""}, {dir / "renamed", dir / "moved"}}));

    // What succeeds at once goes to the runtime and is done.
    dftest::write_file(dir / "free", "free");
    EXPECT_EQ(std::rename((dir / "free").c_str(), (dir / "free-moved").c_str()), 0);
    EXPECT_EQ(dftest::read_file(dir / "free-moved"), "free");

    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
    // A close and an fclose of this program's own carry out the entries.
    EXPECT_EQ(close(dftest::HeldOpen(dir / "free-moved").release()), 0);
    EXPECT_FALSE(exists(dir / "removed"));
    EXPECT_EQ(dftest::read_file(dir / "moved"), "renamed");
    EXPECT_EQ(pending(), Entries{});

    std::FILE *stream = std::fopen((dir / "free-moved").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::fclose(stream), 0);
    errno = 0;
    const int closed = dftest::HeldOpen(dir / "free-moved").fd();  // closed as the holder goes
    // A descriptor closed already: the C library's answer comes back.
    EXPECT_EQ(close(closed), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
