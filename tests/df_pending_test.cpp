// df_pending as a user runs it: listing, --json, --flush, and its exit
// statuses.  It runs in this test's table namespace, or in one of its own
// where a test needs a table that is missing or damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "unix/layout.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::Entry;
using dftest::Result;
using dftest::TempDir;

constexpr const char *kListHeader = "position\toperation\tsource\ttarget\n";
constexpr const char *kFlushHeader = "status\toperation\tsource\ttarget\n";

Result df_pending(const std::vector<std::string> &args, ChildOptions options = {}) {
    std::vector<std::string> argv = {DF_TEST_DF_PENDING};
    argv.insert(argv.end(), args.begin(), args.end());
    options.merge_stderr = true;
    return dftest::run(argv, "", options);
}

// The namespace that the test's entry point chose for this process.
std::string own_namespace() {
    const char *space = std::getenv("DF_TABLE_NAMESPACE");
    return space != nullptr ? space : "";
}

// A namespace beside this test's own, with the shared-memory name it gives.
struct OtherNamespace {
    explicit OtherNamespace(const std::string &suffix)
        : space(own_namespace() + "-" + suffix), object(dftest::table_object_name() + "-" + suffix) {}
    ~OtherNamespace() {
        for (const auto &name : dftest::list_dir("/dev/shm", object.substr(1))) shm_unlink(("/" + name).c_str());
    }
    ChildOptions options() const { return {false, "", {{"DF_TABLE_NAMESPACE", space}}, false}; }
    std::vector<std::string> objects() const { return dftest::list_dir("/dev/shm", object.substr(1)); }

    std::string space;
    std::string object;
};

class DfPending : public testing::Test {
protected:
    // Whatever a test leaves is carried out or dropped once its files are gone.
    void TearDown() override {
        ASSERT_EQ(df_attach(), 0);
        ASSERT_EQ(df_flush(), 0);
    }

    TempDir dir;
};

TEST_F(DfPending, WithoutATableSaysSoExitsZeroAndCreatesNone) {
    const OtherNamespace empty("empty");
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "no table yet: nothing is pending\n"},
        {{"--json"}, "{\"table\":false,\"count\":0,\"entries\":[]}\n"},
        {{"--flush"}, "no table yet: nothing to carry out\n"},
        {{"--flush", "--json"}, "{\"table\":false,\"finished\":[],\"pending\":[]}\n"},
    };
    for (const auto &c : cases) {
        const Result result = df_pending(c.args, empty.options());
        EXPECT_EQ(result.status, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(empty.objects(), std::vector<std::string>{});
}

TEST_F(DfPending, ListsEntriesOldestFirstAndLeavesThemInPlace) {
    // A removal that a flush could carry out at once: listing must not.
    dftest::write_file(dir / "free");
    ASSERT_EQ(df_add((dir / "free").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "a").c_str(), (dir / "b").c_str()), 0);
    const std::vector<Entry> entries = {{dir / "free", ""}, {dir / "a", dir / "b"}};

    Result result = df_pending({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              std::string(kListHeader) + "1\tremove\t" + (dir / "free") + "\n2\trename\t" + (dir / "a") + "\t" +
                  (dir / "b") + "\n2 pending operations\n");

    result = df_pending({"--json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "{\"table\":true,\"count\":2,\"entries\":["
              "{\"position\":1,\"operation\":\"remove\",\"source\":\"" +
                  (dir / "free") +
                  "\",\"target\":null},"
                  "{\"position\":2,\"operation\":\"rename\",\"source\":\"" +
                  (dir / "a") + "\",\"target\":\"" + (dir / "b") + "\"}]}\n");

    EXPECT_EQ(dftest::pending(), entries);
    EXPECT_TRUE(dftest::exists(dir / "free"));
}

TEST_F(DfPending, AnEmptyTableIsListedWithItsCount) {
    ASSERT_EQ(df_attach(), 0);
    const Result result = df_pending({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(kListHeader) + "0 pending operations\n");
}

TEST_F(DfPending, EscapesPathsInTextAndJson) {
    // Tab, newline, backslash, quote, a byte that is not UTF-8, and "é".
    const std::string odd = "/no-such-dir/t\tn\nb\\q\"x\xff-\xc3\xa9";
    ASSERT_EQ(df_add(odd.c_str(), nullptr), 0);

    Result result = df_pending({});
    EXPECT_EQ(
        result.out,
        std::string(kListHeader) + "1\tremove\t/no-such-dir/t\\tn\\nb\\\\q\"x\xff-\xc3\xa9\n1 pending operation\n");
    result = df_pending({"--json"});
    EXPECT_EQ(result.out,
              "{\"table\":true,\"count\":1,\"entries\":[{\"position\":1,\"operation\":\"remove\","
              "\"source\":\"/no-such-dir/t\\u0009n\\u000ab\\\\q\\\"x\\ufffd-\xc3\xa9\",\"target\":null}]}\n");
}

TEST_F(DfPending, FlushCarriesOutWhatItCanAndReportsWhatStays) {
    dftest::write_file(dir / "held");
    dftest::write_file(dir / "free");
    Child holder({dftest::child_program(), "hold-open", dir / "held", "wait"});
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");
    ASSERT_EQ(df_add((dir / "held").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "free").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "gone").c_str(), (dir / "x").c_str()), 0);

    ChildOptions refusing;
    refusing.refuse_open = true;
    Result result = df_pending({"--flush"}, refusing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              std::string(kFlushHeader) + "finished\tremove\t" + (dir / "free") + "\nfinished\trename\t" +
                  (dir / "gone") + "\t" + (dir / "x") + "\npending\tremove\t" + (dir / "held") +
                  "\n2 finished, 1 pending\n");
    EXPECT_FALSE(dftest::exists(dir / "free"));
    EXPECT_TRUE(dftest::exists(dir / "held"));
    EXPECT_EQ(dftest::pending(), (std::vector<Entry>{{dir / "held", ""}}));

    holder.close_input();
    ASSERT_EQ(holder.wait(), 0);
    result = df_pending({"--flush", "--json"}, refusing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "{\"table\":true,\"finished\":[{\"position\":1,\"operation\":\"remove\",\"source\":\"" + (dir / "held") +
                  "\",\"target\":null}],\"pending\":[]}\n");
    EXPECT_FALSE(dftest::exists(dir / "held"));
    EXPECT_EQ(dftest::pending(), std::vector<Entry>{});
}

TEST_F(DfPending, ATableThatCannotBeTrustedOrReadExitsOneWithTheReason) {
    const struct {
        const char *what;
        mode_t mode;
        off_t size;
        const char *reason;
    } cases[] = {
        {"writable by others", 0666, DF_TABLE_SIZE, "belongs to another user or others may write it"},
        {"of the wrong size", 0600, 100, "is not a table"},
    };
    for (const auto &c : cases) {
        const OtherNamespace bad("bad");
        const int fd = shm_open(bad.object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        for (const auto &args : {std::vector<std::string>{}, {"--json"}, {"--flush"}}) {
            const Result result = df_pending(args, bad.options());
            EXPECT_EQ(result.status, 1) << c.what << " " << testing::PrintToString(args);
            EXPECT_EQ(result.out,
                      std::string("df_pending: cannot read the table: the object under the table's name ") + c.reason +
                          (c.size == 100 ? ", or DF_TABLE_NAMESPACE is malformed" : "") + "\n")
                << c.what;
        }
    }
}

// A table whose companion another build laid out (another format word):
// the module's answer is the same on every platform, and df_pending names it.
TEST_F(DfPending, ATableOfAnotherFormatExitsOneWithItsOwnReason) {
    const OtherNamespace other("format");
    ASSERT_EQ(dftest::child_steps({"attach"}, other.options()), std::vector<std::string>{"attach rc=0 errno=0"});
    std::string lock;
    for (const auto &name : other.objects()) {
        if (name.find(".lock.") != std::string::npos) lock = name;
    }
    ASSERT_FALSE(lock.empty());
    const int fd = shm_open(("/" + lock).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void *address = mmap(nullptr, sizeof(df_unix::LockObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    // cppcheck-suppress memleak ; a failed mapping holds nothing, and this one is unmapped below
    ASSERT_NE(address, MAP_FAILED);
    static_cast<df_unix::LockObject *>(address)->companion.format = DF_COMPANION_FORMAT + 1;
    munmap(address, sizeof(df_unix::LockObject));
    for (const auto &args : {std::vector<std::string>{}, {"--json"}, {"--flush"}}) {
        const Result result = df_pending(args, other.options());
        EXPECT_EQ(result.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(result.out,
                  "df_pending: cannot read the table: the table under that name was made by a build of the module "
                  "of another format (another version)\n")
            << testing::PrintToString(args);
    }
}

TEST_F(DfPending, UsageErrorsExitTwoAndHelpExplains) {
    for (const auto &args : {std::vector<std::string>{"--bogus"},
                             {"list"},
                             {"--json", "-x"},
                             {"--name", "--json"},
                             {"--flush", "--name"}}) {
        const Result result = df_pending(args);
        EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
        EXPECT_NE(result.out.find("usage: df_pending [--flush] [--json]"), std::string::npos);
    }
    const Result help = df_pending({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: df_pending [--flush] [--json]\n", 0), 0u);
    for (const char *word : {"--flush", "--json", "--name", "Exit status"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// --name prints the name the module uses, for scripts that remove the
// table's objects; a malformed namespace has none.
TEST_F(DfPending, NamePrintsTheTablesNameAndFailsWithoutOne) {
    const Result own = df_pending({"--name"});
    EXPECT_EQ(own.status, 0);
    EXPECT_EQ(own.out, dftest::table_object_name() + "\n");
    const OtherNamespace other("named");
    const Result beside = df_pending({"--name"}, other.options());
    EXPECT_EQ(beside.status, 0);
    EXPECT_EQ(beside.out, other.object + "\n");
    EXPECT_TRUE(other.objects().empty()) << "asking for the name creates nothing";
    ChildOptions malformed;
    malformed.env = {{"DF_TABLE_NAMESPACE", "a/b"}};
    const Result bad = df_pending({"--name"}, malformed);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("DF_TABLE_NAMESPACE is malformed"), std::string::npos) << bad.out;
}

}  // namespace
