// The test driver, as a user runs it: under the refusing platform's rules,
// one, two and three copies at once in one directory, given their keys in
// every order.  driver_posix.cpp runs it where nothing is refused.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::TempDir;
using Lines = std::vector<std::string>;

Lines expected_report(long long pid, const std::string &unlink, const std::string &rename) {
    const std::string p = "pid " + std::to_string(pid);
    return {p, p + ", unlink " + unlink, p + ", rename " + rename, "Hit a key to go on...", p + ", done"};
}

ChildOptions refusing_in(const TempDir &dir) {
    ChildOptions options;
    options.cwd = dir.path();
    options.refuse_open = true;
    return options;
}

TEST(Driver, EndOfInputCountsAsTheKey) {
    TempDir dir;
    const auto result = dftest::run({dftest::driver_program()}, "", refusing_in(dir));
    EXPECT_EQ(result.status, 0);
    const auto lines = dftest::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    // As where nothing is refused: once the removal is reported done, the
    // rename finds no file.
    EXPECT_EQ(lines, expected_report(std::stoll(lines[0].substr(4)), "rc=0, errno=0", "rc=-1, errno=2"));
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
}

// Copies of the driver at once in one directory, each given its key in the
// order listed: the last to close carries out the removal the first one
// recorded.
struct CopiesCase {
    const char *name;
    const char *key_order;  // the copies, numbered from 0 as started, in the order they get their key
};

// Failures name the case.
void PrintTo(const CopiesCase &c, std::ostream *out) { *out << c.name; }

class DriverCopies : public testing::TestWithParam<CopiesCase> {};

TEST_P(DriverCopies, UnderRefusalTheyLeaveNothingBehind) {
    const CopiesCase &c = GetParam();
    std::vector<std::size_t> order;
    for (const char *key = c.key_order; *key != '\0'; ++key) order.push_back(static_cast<std::size_t>(*key - '0'));
    TempDir dir;
    std::vector<std::unique_ptr<Child>> copies;
    std::vector<Lines> lines(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        copies.push_back(std::make_unique<Child>(Lines{dftest::driver_program()}, refusing_in(dir)));
        for (int l = 0; l < 4; ++l) lines[i].push_back(copies[i]->read_line());
    }
    // All hold "rename_t.old".  The first recorded its removal; from then
    // on the name stands for nothing, so every later removal and rename of
    // it finds no file (each copy opened the file the name still holds: a
    // plain fopen cannot make a fresh one there).
    const std::size_t recorded = 1;
    EXPECT_EQ(dftest::pending(), (std::vector<dftest::Entry>{{dir / "rename_t.old", ""}}));

    for (std::size_t k = 0; k < order.size(); ++k) {
        Child &copy = *copies[order[k]];
        Lines &copy_lines = lines[order[k]];
        copy.write("k");
        const std::string rest = copy.read_all();
        EXPECT_EQ(copy.wait(), 0);
        // The platform's own line ends.
        EXPECT_EQ(rest.find("\r\n") != std::string::npos, dftest::kWindows) << rest;
        for (auto &line : dftest::lines_of(rest)) copy_lines.push_back(line);
        EXPECT_EQ(copy_lines,
                  expected_report(copy.pid(), order[k] == 0 ? "rc=0, errno=0" : "rc=-1, errno=2", "rc=-1, errno=2"));
        if (k + 1 < order.size()) {
            // Another copy still holds the file: nothing could be done yet.
            EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{"rename_t.old"});
            EXPECT_EQ(dftest::pending().size(), recorded);
        }
    }
    EXPECT_EQ(dftest::list_dir(dir.path(), "rename_t."), Lines{});
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

const CopiesCase kCopiesCases[] = {
    {"One", "0"},
    {"TwoFirstStartedFirst", "01"},
    {"TwoLastStartedFirst", "10"},
    {"ThreeInStartOrder", "012"},
    {"ThreeInReverse", "210"},
    {"ThreeMiddleLast", "021"},
    {"ThreeFirstLast", "120"},
    {"ThreeLastFirst", "201"},
};

INSTANTIATE_TEST_SUITE_P(Driver, DriverCopies, testing::ValuesIn(kCopiesCases), dftest::CaseName());

TEST(Driver, AFileThatCannotBeOpenedEndsWithAMessageAndStatusOne) {
    TempDir dir;
    dftest::make_dir(dir / "rename_t.old");  // fopen "w" fails
    ChildOptions options;
    options.cwd = dir.path();
    const auto result = dftest::run({dftest::driver_program()}, "", options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dftest::lines_of(result.out).size(), 1u) << result.out;
}

}  // namespace
