// The drop-in routes: one unmodified C program, built plainly, with
// deferred_replace.h forced in, with the deferred::wrap target and with the
// documented linker flags, run under the refusing platform's rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::Entry;
using dftest::TempDir;

struct Case {
    const char *route;
    const char *program;
    bool deferred;
};

const Case kCases[] = {
    {"no drop-in", DF_TEST_DROPIN_PLAIN, false},
    {"deferred_replace.h", DF_TEST_DROPIN_REPLACE, true},
    {"deferred::wrap", DF_TEST_DROPIN_WRAP, true},
    {"linker flags", DF_TEST_DROPIN_FLAGS, true},
};

std::vector<std::string> read_lines(Child &child, int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back(child.read_line());
    return lines;
}

// Every line of the rotated log ends in log.1 or in the fresh log.
// Through the module the fresh log cannot be made while the old one holds
// the name (EBUSY), and is made once it is let go; without it the rename is
// refused, the fresh log is the old one truncated, and the first line is
// lost.
TEST(DropIn, RefusedOperationsAreDeferredAndCompletedByTheCloses) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.route);
        TempDir dir;
        ChildOptions options;
        options.cwd = dir.path();
        options.refuse_open = true;
        Child program({c.program}, options);

        const std::vector<std::string> refused = {"unlink rc=-1 errno=13",
                                                  "rename rc=-1 errno=16",
                                                  "open: lock present, log present, log.1 absent",
                                                  "reopen rc=0 errno=0"};
        const std::vector<std::string> deferred = {"unlink rc=0 errno=0",
                                                   "rename rc=0 errno=0",
                                                   "open: lock present, log present, log.1 absent",
                                                   "reopen rc=-1 errno=" + std::to_string(EBUSY)};
        EXPECT_EQ(read_lines(program, 4), c.deferred ? deferred : refused);
        // Both operations wait in the table while the files are open.
        const std::vector<Entry> waiting = {{dir / "lock", ""}, {dir / "log", dir / "log.1"}};
        EXPECT_EQ(dftest::pending(), c.deferred ? waiting : std::vector<Entry>{});

        program.write("\n");
        const std::vector<std::string> kept = {"close rc=0",
                                               "lock closed: lock present, log present, log.1 absent",
                                               "fclose rc=0",
                                               "log closed: lock present, log present, log.1 absent",
                                               "log.1: absent",
                                               "log: second line"};
        // Closing the lock file removes it; the log's rename waits for its
        // own close, after which the fresh log is made.
        const std::vector<std::string> done = {"close rc=0",
                                               "lock closed: lock absent, log present, log.1 absent",
                                               "fclose rc=0",
                                               "log closed: lock absent, log absent, log.1 present",
                                               "reopen after close rc=0 errno=0",
                                               "log.1: first line",
                                               "log: second line"};
        EXPECT_EQ(dftest::lines_of(program.read_all()), c.deferred ? done : kept);
        EXPECT_EQ(program.wait(), 0);
        EXPECT_EQ(dftest::pending(), std::vector<Entry>{});
    }
}

}  // namespace
