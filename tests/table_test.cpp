// The pending-operation table: attach, add and flush across real processes,
// the lock, and the repair of a table that other processes damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

using dftest::Child;
using dftest::child_program;
using dftest::child_steps;
using dftest::ChildOptions;
using dftest::Entry;
using dftest::exists;
using dftest::pending;
using dftest::run;
using dftest::TempDir;
using Entries = std::vector<Entry>;

// The table object mapped directly, as a faulty or hostile process could.
class RawTable {
public:
    explicit RawTable(int flags = O_RDWR, mode_t mode = 0) {
        fd_ = shm_open(dftest::table_object_name().c_str(), flags, mode);
        if (fd_ < 0) throw std::runtime_error("shm_open failed");
        if ((flags & O_CREAT) != 0 && ftruncate(fd_, DF_TABLE_SIZE) != 0) throw std::runtime_error("ftruncate");
        void *address = mmap(nullptr, DF_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (address == MAP_FAILED) throw std::runtime_error("mmap failed");
        table_ = static_cast<PendingTable *>(address);
    }
    ~RawTable() {
        munmap(table_, DF_TABLE_SIZE);
        close(fd_);
    }
    RawTable(const RawTable &) = delete;
    RawTable &operator=(const RawTable &) = delete;

    PendingTable *operator->() const { return table_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    PendingTable *table_ = nullptr;
};

void write_paths(PendingEntry &slot, const std::string &source, const std::string &target = "") {
    std::memset(&slot, 0, sizeof slot);
    std::memcpy(slot.source, source.c_str(), source.size() + 1);
    std::memcpy(slot.target, target.c_str(), target.size() + 1);
}

// The companion of this test's table, mapped apart from the module's own
// mapping, as another process of the same user would see it.
DfCompanion &companion() {
    static DfShared shared = [] {
        DfShared opened{};
        if (df_os_open_table(dftest::table_object_name().c_str(), &opened) != 0)
            throw std::runtime_error("cannot open the table");
        return opened;
    }();
    return *shared.companion;
}

// Writes slot i as an add would: its paths and the identity of the file
// they name now, tied to them by the check.
void set_slot(PendingTable &table, int i, const std::string &source, const std::string &target = "") {
    write_paths(table.entries[i], source, target);
    DfSlotIdentity &slot = companion().slots[i];
    slot.id = DfIdentity{};
    slot.present = df_os_identify(source.c_str(), target.empty() ? nullptr : target.c_str(), &slot.id) == 0 ? 1 : 0;
    slot.check = df_slot_check(table.entries[i]);
}

TEST(TableLayout, MatchesTheSharedFormat) {
    EXPECT_EQ(sizeof(PendingEntry), 520u);
    EXPECT_EQ(offsetof(PendingEntry, target), 260u);
    EXPECT_EQ(sizeof(PendingTable), 52008u);
    EXPECT_EQ(offsetof(PendingTable, count), 4u);
    EXPECT_EQ(offsetof(PendingTable, entries), 8u);
}

TEST(Table, FirstProcessCreatesAnEmptyTableThatLaterProcessesShare) {
    EXPECT_EQ(child_steps({"attach", "list"}), (std::vector<std::string>{"attach rc=0 errno=0", "count 0"}));

    RawTable raw;
    struct stat st {};
    ASSERT_EQ(fstat(raw.fd(), &st), 0);
    EXPECT_EQ(st.st_size, DF_TABLE_SIZE);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_NE(raw->lock, 0u);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&raw->count);
    EXPECT_TRUE(std::all_of(bytes, bytes + DF_TABLE_SIZE - 4, [](unsigned char b) { return b == 0; }));

    // A second process records into it; a third sees the entry.  A fresh
    // process's first flush only attaches, its second works through.
    EXPECT_EQ(child_steps({"add", "/nonexistent/a", "-"}), (std::vector<std::string>{"add rc=0 errno=0"}));
    EXPECT_EQ(child_steps({"flush", "list", "flush", "list"}),
              (std::vector<std::string>{
                  "flush rc=0 errno=0", "count 1", "entry /nonexistent/a|", "flush rc=0 errno=0", "count 0"}));
}

// The one place the tests spell the table's name: as the README documents
// it, from the effective user id and the namespace.
TEST(TableName, IsTheDocumentedNameOfThisUsersTable) {
    const char *space = std::getenv("DF_TABLE_NAMESPACE");
    ASSERT_NE(space, nullptr);
    const std::string own = space;
    const std::string base = "/SHAREMEM.VELK1." + std::to_string(geteuid());
    char name[256];
    struct Case {
        const char *what;
        const char *space;  // null: unset
        std::size_t size;
        int rc;
        int error;
        std::string expected;
    };
    const Case cases[] = {
        {"this test's namespace", own.c_str(), sizeof name, 0, 0, base + "." + own},
        {"no namespace: the user's own table", nullptr, sizeof name, 0, 0, base},
        {"exactly the room needed", own.c_str(), base.size() + own.size() + 2, 0, 0, base + "." + own},
        {"one byte short", own.c_str(), base.size() + own.size() + 1, -1, ENAMETOOLONG, ""},
        {"no room", own.c_str(), 0, -1, EINVAL, "untouched"},
        {"a malformed namespace", "../x", sizeof name, -1, EINVAL, ""},
        {"an empty namespace", "", sizeof name, -1, EINVAL, ""},
    };
    for (const auto &c : cases) {
        if (c.space != nullptr) {
            setenv("DF_TABLE_NAMESPACE", c.space, 1);
        } else {
            unsetenv("DF_TABLE_NAMESPACE");
        }
        std::strcpy(name, "untouched");
        errno = 0;
        EXPECT_EQ(df_table_name(name, c.size), c.rc) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(name, c.expected) << c.what;
    }
    setenv("DF_TABLE_NAMESPACE", own.c_str(), 1);
    errno = 0;
    EXPECT_EQ(df_table_name(nullptr, 10), -1);
    EXPECT_EQ(errno, EINVAL);
    // The object of that name is the one the module made.
    ASSERT_EQ(df_attach(), 0);
    ASSERT_EQ(df_table_name(name, sizeof name), 0);
    EXPECT_TRUE(exists(std::string("/dev/shm") + name));
}

TEST(Table, AddInAProcessThatNeverAttachedAttachesFirst) {
    EXPECT_EQ(df_add("/nonexistent/b", "/nonexistent/c"), 0);
    EXPECT_EQ(pending(), (Entries{{"/nonexistent/b", "/nonexistent/c"}}));
    EXPECT_EQ(df_attach(), 0) << "attaching again succeeds";
}

// Entries refused because their file is open (d1 and d2, held open here
// under the emulation) stay; a plain file is removed.
class FlushTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(df_attach(), 0);
        for (const char *name : {"d1", "d2"}) {
            dftest::write_file(dir / name);
            held.push_back(open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(held.back(), 0);
        }
        dftest::write_file(dir / "f");
    }
    void TearDown() override {
        for (const int fd : held) close(fd);
    }
    TempDir dir;
    std::vector<int> held;
};

TEST_F(FlushTest, EmptyTableFlushesToNothing) {
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(FlushTest, FinishedEntriesLeaveAndTheOthersKeepTheirOrder) {
    ASSERT_EQ(df_add((dir / "d1").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "f").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "d2").c_str(), nullptr), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_EQ(pending(), (Entries{{dir / "d1", ""}, {dir / "d2", ""}}));
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), (Entries{{dir / "d1", ""}, {dir / "d2", ""}}));
}

TEST_F(FlushTest, RemovalBeforeRenameOfTheSameFileLeavesNeither) {
    ASSERT_EQ(df_add((dir / "f").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "f").c_str(), (dir / "g").c_str()), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_FALSE(exists(dir / "g"));
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(FlushTest, RenameIsCarriedOut) {
    ASSERT_EQ(df_add((dir / "f").c_str(), (dir / "g").c_str()), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_TRUE(exists(dir / "g"));
}

// A flush that finds the table empty returns without the lock; once
// another process has added an entry, the next flush here must see it and
// carry it out, however many empty flushes came before.
TEST_F(FlushTest, AnEntryAnotherProcessAddedIsCarriedOutAfterEmptyFlushes) {
    ASSERT_EQ(pending(), Entries{});
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(df_flush(), 0);
    EXPECT_EQ(child_steps({"add", dir / "f", "-"}), (std::vector<std::string>{"add rc=0 errno=0"}));
    ASSERT_TRUE(exists(dir / "f"));
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_EQ(pending(), Entries{});

    // Also when the other process's add lands between this process's
    // flushes of the now empty table.
    dftest::write_file(dir / "f");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(df_flush(), 0);
    EXPECT_EQ(child_steps({"add", dir / "f", dir / "g"}), (std::vector<std::string>{"add rc=0 errno=0"}));
    EXPECT_EQ(df_flush(), 0);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_TRUE(exists(dir / "g"));
    EXPECT_EQ(pending(), Entries{});
}

TEST_F(FlushTest, AFullTableRefusesUntilAFlushFinishesAnEntry) {
    for (int i = 0; i < DF_MAX_ENTRIES - 1; ++i) ASSERT_EQ(df_add((dir / "d1").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "f").c_str(), nullptr), 0);
    const Entries full = pending();
    ASSERT_EQ(full.size(), 100u);

    EXPECT_EQ(df_add((dir / "d2").c_str(), nullptr), -1);
    EXPECT_EQ(pending(), full);

    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending().size(), 99u);
    EXPECT_EQ(df_add((dir / "d2").c_str(), nullptr), 0);
    EXPECT_EQ(pending().back(), (Entry{dir / "d2", ""}));
}

TEST(Table, AddRefusesPathsThatCannotBeRecorded) {
    const std::string longest = "/" + std::string(DF_PATH_SIZE - 2, 'x');
    const std::string too_long = longest + "x";
    struct Case {
        const char *source;
        const char *target;
    };
    const Case refused[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"relative", nullptr},
        {too_long.c_str(), nullptr},
        {"/a", too_long.c_str()},
        {"/a", "relative"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(df_add(c.source, c.target), -1)
            << (c.source != nullptr ? c.source : "(null)") << " -> " << (c.target != nullptr ? c.target : "(null)");
    }
    EXPECT_EQ(pending(), Entries{});
    EXPECT_EQ(df_add(longest.c_str(), longest.c_str()), 0);
    EXPECT_EQ(pending(), (Entries{{longest, longest}}));
}

// A table damaged by a faulty process: count outside 0..100 is clamped,
// slots that are not well formed, or whose identity does not match their
// paths or their file, are dropped; the rest keep their order.  "stays" is
// held open, so under the emulation its entries wait.
TEST(TableRepair, DamagedTablesAreRepairedWithoutReachingOutside) {
    TempDir dir;
    dftest::write_file(dir / "stays");
    dftest::write_file(dir / "other");
    const int held = open((dir / "stays").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string stays = dir / "stays";
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(df_attach(), 0);
    RawTable raw;

    struct Case {
        const char *what;
        int32_t count;
        void (*damage)(PendingTable &, const std::string &);
        Entries expected;
    };
    const Case cases[] = {
        {"negative count", -5, [](PendingTable &, const std::string &) {}, {}},
        {"count beyond the slots",
         1000000,
         [](PendingTable &t, const std::string &s) { set_slot(t, 99, s); },
         {{stays, ""}}},
        {"source without terminator",
         3,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s);
             std::memset(t.entries[1].source, 'a', DF_PATH_SIZE);
             set_slot(t, 2, s, s + "-elsewhere");
         },
         {{stays, ""}, {stays, stays + "-elsewhere"}}},
        {"target without terminator",
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s);
             std::memset(t.entries[0].target, '/', DF_PATH_SIZE);
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"relative paths",
         3,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, "stays");
             set_slot(t, 1, s, "relative");
             set_slot(t, 2, s);
         },
         {{stays, ""}}},
        {"paths changed after the identity was written",
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s);
             write_paths(t.entries[0], s, s + "-elsewhere");
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"no identity at all",
         2,
         [](PendingTable &t, const std::string &s) {
             write_paths(t.entries[0], s);
             companion().slots[0] = DfSlotIdentity{};
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"identity of another file",
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s.substr(0, s.rfind('/')) + "/other");
             const DfSlotIdentity other = companion().slots[0];
             set_slot(t, 0, s);
             companion().slots[0].id = other.id;
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
    };
    for (const auto &c : cases) {
        std::memset(&raw->count, 0, DF_TABLE_SIZE - 4);
        c.damage(*raw.operator->(), stays);
        raw->count = c.count;
        EXPECT_EQ(df_flush(), 0) << c.what;
        EXPECT_EQ(pending(), c.expected) << c.what;
        EXPECT_EQ(raw->count, static_cast<int32_t>(c.expected.size())) << c.what;
        EXPECT_TRUE(exists(stays)) << c.what;
        EXPECT_TRUE(exists(dir / "other")) << c.what;
        EXPECT_FALSE(exists(elsewhere)) << c.what;
    }

    // An add on a damaged count records into slot 0.
    raw->count = -7;
    EXPECT_EQ(df_add(stays.c_str(), nullptr), 0);
    EXPECT_EQ(pending(), (Entries{{stays, ""}}));
    close(held);
}

TEST(TableConcurrency, RacingCreatorsAllRecordIntoOneTable) {
    constexpr int kProcesses = 32;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<Child>(
            std::vector<std::string>{child_program(), "wait", "add", "/race/" + std::to_string(i), "-"}));
    }
    for (auto &child : children) child->close_input();
    for (auto &child : children) {
        EXPECT_EQ(child->read_line(), "add rc=0 errno=0");
        EXPECT_EQ(child->wait(), 0);
    }
    const Entries entries = pending();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses));
    std::set<std::string> sources;
    for (const auto &entry : entries) sources.insert(entry.first);
    EXPECT_EQ(sources.size(), static_cast<std::size_t>(kProcesses));
    // The losers of the race left nothing behind: one table, one lock.
    const std::string prefix = dftest::table_object_name().substr(1);
    EXPECT_EQ(dftest::list_dir("/dev/shm", prefix).size(), 2u);
}

TEST(TableConcurrency, ALockWhoseOwnerIsKilledPassesToTheNextProcess) {
    Child owner({child_program(), "hold-lock"});
    ASSERT_EQ(owner.read_line(), "locked");
    owner.kill(SIGKILL);
    EXPECT_EQ(owner.wait(), 128 + SIGKILL);

    EXPECT_EQ(df_add("/after/kill", nullptr), 0);
    EXPECT_EQ(child_steps({"attach", "list"}),
              (std::vector<std::string>{"attach rc=0 errno=0", "count 1", "entry /after/kill|"}));
}

// Flushing processes killed at random moments, many of them mid-walk,
// lose no entry and invent none: every rename is carried out exactly once.
TEST(TableConcurrency, FlushersKilledMidWayLoseNothing) {
    TempDir dir;
    constexpr int kFiles = DF_MAX_ENTRIES;
    Entries all;
    for (int i = 0; i < kFiles; ++i) {
        const std::string from = dir / ("a" + std::to_string(i));
        const std::string to = dir / ("b" + std::to_string(i));
        dftest::write_file(from, std::to_string(i));
        ASSERT_EQ(df_add(from.c_str(), to.c_str()), 0);
        all.emplace_back(from, to);
    }
    // Under the emulation every rename first looks through /proc, which
    // makes the walk long enough for kills to land in its middle.
    ChildOptions slow;
    slow.refuse_open = true;
    // A fixed seed gives every run the same pattern of kills.
    std::mt19937 random(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    int kills_mid_walk = 0;
    std::size_t before = all.size();
    for (int round = 0; round < 200 && before > 0; ++round) {
        Child flusher({child_program(), "attach", "flush"}, slow);
        // The kill's moment counts from the end of the start-up, however
        // long an instrumented build takes for it.
        ASSERT_EQ(flusher.read_line(), "attach rc=0 errno=0");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        flusher.kill(SIGKILL);
        flusher.wait();
        // What is left is a suffix of what was recorded, in order, once the
        // traces of a kill in the middle of moving a slot are set aside: the
        // slot being rewritten reads as empty, and the entry it was given
        // still stands in the next slot too.  The next flush drops both.
        Entries left = pending();
        left.erase(std::remove_if(left.begin(), left.end(), [](const Entry &e) { return e.first.empty(); }),
                   left.end());
        left.erase(std::unique(left.begin(), left.end()), left.end());
        ASSERT_LE(left.size(), all.size());
        EXPECT_TRUE(std::equal(left.begin(), left.end(), all.end() - static_cast<long>(left.size())))
            << "round " << round;
        if (!left.empty() && left.size() < before) ++kills_mid_walk;
        before = left.size();
    }
    EXPECT_GT(kills_mid_walk, 0) << "no kill landed in the middle of a flush";
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), Entries{});
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_FALSE(exists(dir / ("a" + std::to_string(i))));
        EXPECT_EQ(dftest::read_file(dir / ("b" + std::to_string(i))), std::to_string(i));
    }
}

// Threads of one process attach, add and flush at once: no entry is lost
// and each thread's entries are carried out in the order recorded.  Each
// thread moves its own file along a chain of names, one deferred rename
// per step, each recorded once the previous step was carried out (so that
// its file exists when it is recorded); a lost or reordered step breaks
// the chain.
TEST(TableConcurrency, ThreadsOfOneProcessShareTheTableSafely) {
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    const auto name = [&dir](int t, int i) { return dir / ("chain-" + std::to_string(t) + "-" + std::to_string(i)); };
    for (int t = 0; t < kThreads; ++t) dftest::write_file(name(t, 0), std::to_string(t));
    std::atomic<int> failures{0};
    dftest::run_threads_at_once(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            if (df_add(name(t, i).c_str(), name(t, i + 1).c_str()) != 0) ++failures;
            if (df_flush() != 0) ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pending(), Entries{});
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(dftest::read_file(name(t, kEach)), std::to_string(t)) << t;
        for (int i = 0; i < kEach; ++i) EXPECT_FALSE(exists(name(t, i))) << t << " " << i;
    }
}

TEST(TableResources, ManyClosesLeaveDescriptorsAndMappingsAsTheyWere) {
    EXPECT_EQ(df_close(-1), -1);  // attaches: the one mapping is made here
    const std::size_t descriptors = dftest::open_descriptor_count();
    const std::size_t mappings = dftest::mapping_count();
    for (int i = 0; i < 100000; ++i) df_close(-1);
    EXPECT_EQ(dftest::open_descriptor_count(), descriptors);
    EXPECT_EQ(dftest::mapping_count(), mappings);
}

// An object under the table's name that another user owns, or that others
// may write, is never used and its entries are never carried out.
TEST(TableSecurity, AnUntrustedObjectIsNeverUsed) {
    TempDir dir;
    const std::string victim = dir / "victim";
    dftest::write_file(victim);
    RawTable planted(O_RDWR | O_CREAT | O_EXCL, 0600);
    write_paths(planted->entries[0], victim);
    planted->count = 1;
    planted->lock = 1;

    struct Case {
        const char *what;
        bool needs_root;
        void (*make_untrusted)(int fd);
    };
    const Case cases[] = {
        {"writable by others", false, [](int fd) { ASSERT_EQ(fchmod(fd, 0666), 0); }},
        {"writable by the group", false, [](int fd) { ASSERT_EQ(fchmod(fd, 0620), 0); }},
        {"owned by another user",
         true,
         [](int fd) {
             ASSERT_EQ(fchmod(fd, 0600), 0);
             ASSERT_EQ(fchown(fd, 65534, 65534), 0);
         }},
    };
    for (const auto &c : cases) {
        if (c.needs_root && geteuid() != 0) continue;
        c.make_untrusted(planted.fd());
        EXPECT_EQ(child_steps({"attach", "add", "/x", "-", "flush", "flush"}),
                  (std::vector<std::string>{
                      "attach rc=-1 errno=0", "add rc=-1 errno=0", "flush rc=-1 errno=0", "flush rc=-1 errno=0"}))
            << c.what;
        EXPECT_TRUE(exists(victim)) << c.what;
    }
}

// The module's own table and lock, made untrusted after the fact: a fresh
// process neither uses them nor carries out the entry waiting there.  Once
// trusted again, the same entry is carried out, which shows it would have
// been without the checks.
TEST(TableSecurity, ARealTableOrLockMadeUntrustedIsNeverUsed) {
    // A table made by this process's own children, none planted before.
    for (const auto &name : dftest::list_dir("/dev/shm", dftest::table_object_name().substr(1))) {
        shm_unlink(("/" + name).c_str());
    }
    TempDir dir;
    const std::string victim = dir / "victim";
    dftest::write_file(victim);
    EXPECT_EQ(child_steps({"add", victim, "-"}), (std::vector<std::string>{"add rc=0 errno=0"}));
    const std::string table = "/dev/shm" + dftest::table_object_name();
    const auto locks = dftest::list_dir("/dev/shm", dftest::table_object_name().substr(1) + ".lock.");
    ASSERT_EQ(locks.size(), 1u);
    const std::string lock = "/dev/shm/" + locks[0];

    struct Case {
        const char *what;
        const std::string &object;
        mode_t mode;
        uid_t owner;  // another user's id needs root
    };
    const uid_t me = geteuid();
    const Case cases[] = {
        {"table writable by others", table, 0606, me},
        {"table writable by the group", table, 0660, me},
        {"table owned by another user", table, 0600, 65534},
        {"lock writable by others", lock, 0606, me},
        {"lock owned by another user", lock, 0600, 65534},
    };
    for (const auto &c : cases) {
        if (c.owner != me && me != 0) continue;
        ASSERT_EQ(chown(c.object.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << c.what;
        ASSERT_EQ(chmod(c.object.c_str(), c.mode), 0) << c.what;
        EXPECT_EQ(child_steps({"attach", "flush", "flush"}),
                  (std::vector<std::string>{"attach rc=-1 errno=0", "flush rc=-1 errno=0", "flush rc=-1 errno=0"}))
            << c.what;
        EXPECT_TRUE(exists(victim)) << c.what;
        ASSERT_EQ(chown(c.object.c_str(), me, static_cast<gid_t>(-1)), 0) << c.what;
        ASSERT_EQ(chmod(c.object.c_str(), 0600), 0) << c.what;
    }
    EXPECT_EQ(child_steps({"attach", "flush"}),
              (std::vector<std::string>{"attach rc=0 errno=0", "flush rc=0 errno=0"}));
    EXPECT_FALSE(exists(victim));
}

TEST(TableSecurity, AMalformedNamespaceNeverFallsBackToTheRealTable) {
    for (const char *space : {"", "../etc", "a/b", "with space"}) {
        ChildOptions options;
        options.env = {{"DF_TABLE_NAMESPACE", space}};
        const auto result = run({child_program(), "attach", "add", "/x", "-"}, "", options);
        EXPECT_EQ(result.out, "attach rc=-1 errno=0\nadd rc=-1 errno=0\n") << space;
    }
}

}  // namespace
