// df_pending as a user runs it: listing, --json, --flush, and its exit
// statuses.  It runs in this test's table namespace, or in one of its own
// where a test needs a table that is missing or damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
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
constexpr const char *kFlushHeader = "position\tresult\toperation\tsource\ttarget\n";

Result df_pending(const std::vector<std::string> &args, ChildOptions options = {}) {
    std::vector<std::string> argv = {DF_TEST_DF_PENDING};
    argv.insert(argv.end(), args.begin(), args.end());
    options.merge_stderr = true;
    return dftest::run(argv, "", options);
}

// A path of this test's directory (letters, digits, '/', '-', '.') as a
// JSON string.
std::string quoted(const std::string &path) { return "\"" + path + "\""; }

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
                  (dir / "b") + "\n2 pending operations\nagent: none\n");

    result = df_pending({"--json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "{\"table\":true,\"count\":2,\"entries\":["
              "{\"position\":1,\"operation\":\"remove\",\"source\":\"" +
                  (dir / "free") +
                  "\",\"target\":null},"
                  "{\"position\":2,\"operation\":\"rename\",\"source\":\"" +
                  (dir / "a") + "\",\"target\":\"" + (dir / "b") + "\"}],\"agent\":null}\n");

    EXPECT_EQ(dftest::pending(), entries);
    EXPECT_TRUE(dftest::exists(dir / "free"));
}

// A call that changes a pending entry writes its new form after the live
// slots and empties the old one: the listing shows the entry once, at the
// position it holds, and no empty slot.
TEST_F(DfPending, AChangedEntryIsListedOnceAtItsNewPosition) {
    dftest::write_file(dir / "a");
    ASSERT_EQ(df_add((dir / "a").c_str(), (dir / "b").c_str()), 0);
    // In the module's view b holds a's file: renaming b takes the entry on.
    ASSERT_EQ(df_rename((dir / "b").c_str(), (dir / "c").c_str()), 0);
    Result result = df_pending({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              std::string(kListHeader) + "2\trename\t" + (dir / "a") + "\t" + (dir / "c") +
                  "\n1 pending operation\nagent: none\n");
    result = df_pending({"--json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\"count\":1,\"entries\":[{\"position\":2,\"operation\":\"rename\""), std::string::npos)
        << result.out;
}

TEST_F(DfPending, AnEmptyTableIsListedWithItsCount) {
    ASSERT_EQ(df_attach(), 0);
    const Result result = df_pending({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(kListHeader) + "0 pending operations\nagent: none\n");
}

TEST_F(DfPending, EscapesPathsInTextAndJson) {
    // Tab, newline, backslash, quote, a byte that is not UTF-8, and "é".
    const std::string odd = "/no-such-dir/t\tn\nb\\q\"x\xff-\xc3\xa9";
    ASSERT_EQ(df_add(odd.c_str(), nullptr), 0);

    Result result = df_pending({});
    EXPECT_EQ(result.out,
              std::string(kListHeader) +
                  "1\tremove\t/no-such-dir/t\\tn\\nb\\\\q\"x\\xff-\xc3\xa9\n1 pending operation\nagent: none\n");
    result = df_pending({"--json"});
    EXPECT_EQ(
        result.out,
        "{\"table\":true,\"count\":1,\"entries\":[{\"position\":1,\"operation\":\"remove\","
        "\"source\":\"/no-such-dir/t\\u0009n\\u000ab\\\\q\\\"x\\ufffd-\xc3\xa9\",\"target\":null}],\"agent\":null}\n");
}

// A terminal takes C1 control characters for commands (0x9b, or U+009B
// as C2 9B, starts a control sequence): they are escaped by code point,
// while a valid character whose encoding holds the same byte is not.
TEST_F(DfPending, EscapesControlCodePointsButNotCharactersThatShareTheirBytes) {
    const struct {
        const char *what;
        std::string name;
        std::string text;
        std::string json;
    } cases[] = {
        {"raw CSI byte",
         "a\x9b"
         "2J",
         "a\\x9b"
         "2J",
         "a\\ufffd"
         "2J"},
        {"U+009B in UTF-8",
         "a\xc2\x9b"
         "2J",
         "a\\u009b"
         "2J",
         "a\\u009b"
         "2J"},
        {"U+0085", "a\xc2\x85", "a\\u0085", "a\\u0085"},
        {"escape, delete", "a\x1b\x7f", "a\\x1b\\x7f", "a\\u001b\\u007f"},
        {"U+011B", "a\xc4\x9b", "a\xc4\x9b", "a\xc4\x9b"},
        {"cut short", "a\xc4", "a\\xc4", "a\\ufffd"},
        {"overlong", "a\xc0\xaf", "a\\xc0\\xaf", "a\\ufffd\\ufffd"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(df_flush(), 0);
        const std::string path = "/no-such-dir/" + c.name;
        ASSERT_EQ(df_add(path.c_str(), nullptr), 0) << c.what;
        EXPECT_EQ(
            df_pending({}).out,
            std::string(kListHeader) + "1\tremove\t/no-such-dir/" + c.text + "\n1 pending operation\nagent: none\n")
            << c.what;
        EXPECT_EQ(df_pending({"--json"}).out,
                  "{\"table\":true,\"count\":1,\"entries\":[{\"position\":1,\"operation\":\"remove\","
                  "\"source\":\"/no-such-dir/" +
                      c.json + "\",\"target\":null}],\"agent\":null}\n")
            << c.what;
        EXPECT_EQ(df_pending({"--flush"}).out,
                  std::string(kFlushHeader) + "1\tdropped (its file is gone)\tremove\t/no-such-dir/" + c.text +
                      "\n0 carried out, 1 dropped, 0 waiting\n")
            << c.what;
    }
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
              std::string(kFlushHeader) + "2\tcarried out\tremove\t" + (dir / "free") +
                  "\n3\tdropped (its file is gone)\trename\t" + (dir / "gone") + "\t" + (dir / "x") +
                  "\n1\twaiting (held open)\tremove\t" + (dir / "held") + "\n1 carried out, 1 dropped, 1 waiting\n");
    EXPECT_FALSE(dftest::exists(dir / "free"));
    EXPECT_TRUE(dftest::exists(dir / "held"));
    EXPECT_EQ(dftest::pending(), (std::vector<Entry>{{dir / "held", ""}}));

    holder.close_input();
    ASSERT_EQ(holder.wait(), 0);
    result = df_pending({"--flush", "--json"}, refusing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "{\"table\":true,\"finished\":[{\"position\":1,\"operation\":\"remove\",\"source\":\"" + (dir / "held") +
                  "\",\"target\":null,\"result\":\"carried out\"}],\"pending\":[]}\n");
    EXPECT_FALSE(dftest::exists(dir / "held"));
    EXPECT_EQ(dftest::pending(), std::vector<Entry>{});
}

// Each entry's own result and position, from the flush itself: two
// identical entries about different files (the name was given to another
// file between them) are told apart, and every reason to drop is named.
TEST_F(DfPending, FlushReportsEachEntrysResultAtItsOwnPosition) {
    dftest::write_file(dir / "log");
    ASSERT_EQ(df_add((dir / "log").c_str(), nullptr), 0);  // about the first file named log
    const std::string keep = dir / "keep";
    ASSERT_EQ(rename((dir / "log").c_str(), keep.c_str()), 0);  // its number stays in use
    dftest::write_file(dir / "log");
    Child holder({dftest::child_program(), "hold-open", dir / "log", "wait"});
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");
    ASSERT_EQ(df_add((dir / "log").c_str(), nullptr), 0);  // about the second, held open
    dftest::write_file(dir / "into-dir");
    ASSERT_EQ(df_add((dir / "into-dir").c_str(), (dir / "full").c_str()), 0);
    dftest::make_dir(dir / "full");
    dftest::write_file(dir / "full/x");  // the new name is a directory now, and not empty

    ChildOptions refusing;
    refusing.refuse_open = true;
    const Result result = df_pending({"--flush", "--json"}, refusing);
    EXPECT_EQ(result.status, 0);
    const std::string log = quoted(dir / "log");
    EXPECT_EQ(result.out,
              "{\"table\":true,\"finished\":["
              "{\"position\":1,\"operation\":\"remove\",\"source\":" +
                  log +
                  ",\"target\":null,\"result\":\"dropped\",\"reason\":\"another file\"},"
                  "{\"position\":3,\"operation\":\"rename\",\"source\":" +
                  quoted(dir / "into-dir") + ",\"target\":" + quoted(dir / "full") +
                  ",\"result\":\"dropped\",\"reason\":\"cannot succeed\"}],"
                  "\"pending\":[{\"position\":1,\"operation\":\"remove\",\"source\":" +
                  log + ",\"target\":null,\"result\":\"waiting\",\"reason\":\"held open\"}]}\n");
    EXPECT_TRUE(dftest::exists(dir / "log"));
    EXPECT_TRUE(dftest::exists(keep));
    EXPECT_TRUE(dftest::exists(dir / "into-dir"));
    EXPECT_EQ(dftest::pending(), (std::vector<Entry>{{dir / "log", ""}}));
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
                  "of another format (another version), which this one cannot share; programs of this build get "
                  "their refusals until its objects are removed (df_pending --name gives their name), once no "
                  "process of that build runs\n")
            << testing::PrintToString(args);
    }
}

// A table that exists but cannot be used (its lock field overwritten, its
// lock object of another build's size) is said to be so, exit 1,
// never taken for a missing one; nothing is recorded in it and no table
// is made over it.
TEST_F(DfPending, ADamagedTableOrOneOfAnotherVersionExitsOneAndSaysWhatIsWrong) {
    enum Damage { kLockZero, kLockNamesNothing, kOtherSize };
    const struct {
        const char *what;
        Damage damage;
        const char *reason;
    } cases[] = {
        {"lock field 0", kLockZero, "the table is damaged: its lock or companion is missing"},
        {"lock field overwritten", kLockNamesNothing, "the table is damaged: its lock or companion is missing"},
        {"lock object of another size", kOtherSize, "the table under that name was made by a build of the module"},
    };
    for (const auto &c : cases) {
        const OtherNamespace damaged("damaged");
        ASSERT_EQ(dftest::run({dftest::child_program(), "attach"}, "", damaged.options()).out, "attach rc=0 errno=0\n");
        const int fd = shm_open(damaged.object.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        auto *table =
            static_cast<PendingTable *>(mmap(nullptr, DF_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
        ASSERT_NE(table, MAP_FAILED);
        char lock[300];
        std::snprintf(lock, sizeof lock, "%s.lock.%08x", damaged.object.c_str(), static_cast<unsigned>(table->lock));
        if (c.damage == kLockZero) table->lock = 0;
        if (c.damage == kLockNamesNothing) table->lock ^= 0x5a5a5a5a;
        munmap(table, DF_TABLE_SIZE);
        if (c.damage == kOtherSize) {
            const int lock_fd = shm_open(lock, O_RDWR, 0);
            ASSERT_GE(lock_fd, 0);
            // An older build's companion of another size: its magic, after the
            // mutex, tells it from a damaged one.
            ASSERT_EQ(ftruncate(lock_fd, static_cast<off_t>(sizeof(df_unix::LockObject) + 4096)), 0);
            close(lock_fd);
        }
        const std::vector<std::string> objects = damaged.objects();
        for (const auto &args : {std::vector<std::string>{}, {"--json"}, {"--flush"}}) {
            const Result result = df_pending(args, damaged.options());
            EXPECT_EQ(result.status, 1) << c.what << " " << testing::PrintToString(args);
            EXPECT_EQ(result.out.rfind(std::string("df_pending: cannot read the table: ") + c.reason, 0), 0u)
                << c.what << ": " << result.out;
        }
        const Result add =
            dftest::run({dftest::child_program(), "attach", "add", dftest::nowhere("x"), "-"}, "", damaged.options());
        EXPECT_EQ(dftest::lines_of(add.out)[0].rfind("attach rc=-1", 0), 0u) << c.what << ": " << add.out;
        EXPECT_EQ(dftest::lines_of(add.out)[1].rfind("add rc=-1", 0), 0u) << c.what << ": " << add.out;
        EXPECT_EQ(dftest::list_dir("/dev/shm", damaged.object.substr(1)), objects) << c.what;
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
