// The pending-operation table: attach, add and flush across real processes,
// the lock, the table's lifetime, and the repair of a table that other
// processes damaged.  What only one platform has is in table_posix.cpp and
// table_win32.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion.h"
#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"
#include "table.h"

namespace tabletest {
// The name of this user's table without a namespace as docs/ documents it,
// spelled out by the platform's part of the suite.
std::string documented_table_name();
}  // namespace tabletest

namespace {

using dftest::Child;
using dftest::child_program;
using dftest::child_steps;
using dftest::ChildOptions;
using dftest::Entry;
using dftest::exists;
using dftest::HeldOpen;
using dftest::nowhere;
using dftest::pending;
using dftest::per_platform;
using dftest::RawTable;
using dftest::TempDir;
using Entries = std::vector<Entry>;
using Lines = std::vector<std::string>;

void write_paths(PendingEntry &slot, const std::string &source, const std::string &target = "") {
    std::memset(&slot, 0, sizeof slot);
    std::memcpy(slot.source, source.c_str(), source.size() + 1);
    std::memcpy(slot.target, target.c_str(), target.size() + 1);
}

// The companion of this test's table, mapped apart from the module's own
// mapping, as another process of the same user would see it.
DfCompanion &companion() {
    static DfAttachment shared = [] {
        DfAttachment opened{};
        if (df_os_open_table(dftest::table_object_name().c_str(), &opened) != 0) {
            throw std::runtime_error("cannot open the table");
        }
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

// The first process creates the table; later processes share it.  On
// Windows it goes with the last process holding it; on POSIX it stays.
TEST(Table, FirstProcessCreatesAnEmptyTableThatLaterProcessesShare) {
    Child first({child_program(), "attach", "list", "hold"});
    EXPECT_EQ(first.read_line(), "attach rc=0 errno=0");
    EXPECT_EQ(first.read_line(), "count 0");
    {
        RawTable raw;
        // Exactly the table's size; Wine reports it rounded up to pages.
        const long long size = raw.object_size();
        const long long page = 4096;
        EXPECT_TRUE(size == DF_TABLE_SIZE || (dftest::kWindows && size == (DF_TABLE_SIZE + page - 1) / page * page))
            << size;
        // The lock field names the lock: the creator's process id on
        // Windows, the number of the lock's object on POSIX.
        if (dftest::kWindows) {
            EXPECT_EQ(raw->lock, first.pid());
        } else {
            EXPECT_NE(raw->lock, 0u);
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(&raw->count);
        EXPECT_TRUE(std::all_of(bytes, bytes + DF_TABLE_SIZE - 4, [](unsigned char b) { return b == 0; }));
    }

    // A second process records into it; a third sees the entry.  A fresh
    // process's first flush only attaches, its second works through.
    EXPECT_EQ(child_steps({"add", nowhere("a"), "-"}), Lines{"add rc=0 errno=0"});
    EXPECT_EQ(child_steps({"flush", "list", "flush", "list"}),
              (Lines{"flush rc=0 errno=0", "count 1", "entry " + nowhere("a") + "|", "flush rc=0 errno=0", "count 0"}));

    EXPECT_EQ(child_steps({"add", nowhere("b"), "-"}), Lines{"add rc=0 errno=0"});
    first.kill();
    EXPECT_EQ(child_steps({"attach", "list"}),
              per_platform(Lines{"attach rc=0 errno=0", "count 1", "entry " + nowhere("b") + "|"},
                           Lines{"attach rc=0 errno=0", "count 0"}));
}

// The one place the tests spell the table's name: as docs/ documents
// it, from the user and the namespace.
TEST(TableName, IsTheDocumentedNameOfThisUsersTable) {
    const char *space = std::getenv("DF_TABLE_NAMESPACE");
    ASSERT_NE(space, nullptr);
    const std::string own = space;
    const std::string base = tabletest::documented_table_name();
    char name[256];
    struct Case {
        const char *what;
        const char *space;  // null: unset
        std::size_t size;
        int rc;
        int error;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"this test's namespace", own.c_str(), sizeof name, 0, 0, base + "." + own},
        {"no namespace: the user's own table", nullptr, sizeof name, 0, 0, base},
        {"exactly the room needed", own.c_str(), base.size() + own.size() + 2, 0, 0, base + "." + own},
        {"one byte short", own.c_str(), base.size() + own.size() + 1, -1, ENAMETOOLONG, ""},
        {"no room", own.c_str(), 0, -1, EINVAL, "untouched"},
        {"a malformed namespace", "../x", sizeof name, -1, EINVAL, ""},
    };
    // Windows has no empty variable: setting one to "" removes it.
    if (!dftest::kWindows) cases.push_back({"an empty namespace", "", sizeof name, -1, EINVAL, ""});
    for (const auto &c : cases) {
        dftest::set_environment("DF_TABLE_NAMESPACE", c.space);
        std::strcpy(name, "untouched");
        errno = 0;
        EXPECT_EQ(df_table_name(name, c.size), c.rc) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(name, c.expected) << c.what;
    }
    dftest::set_environment("DF_TABLE_NAMESPACE", own.c_str());
    errno = 0;
    EXPECT_EQ(df_table_name(nullptr, 10), -1);
    EXPECT_EQ(errno, EINVAL);
    // The object of that name is the one the module made.
    ASSERT_EQ(df_attach(), 0);
    ASSERT_EQ(df_table_name(name, sizeof name), 0);
    EXPECT_EQ(dftest::table_object_name(), name);
    RawTable raw;
    EXPECT_NE(raw->lock, 0u);
}

TEST(Table, AddInAProcessThatNeverAttachedAttachesFirst) {
    EXPECT_EQ(df_add(nowhere("b").c_str(), nowhere("c").c_str()), 0);
    EXPECT_EQ(pending(), (Entries{{nowhere("b"), nowhere("c")}}));
    EXPECT_EQ(df_attach(), 0) << "attaching again succeeds";
}

// Entries refused because their file is open (d1 and d2, held open here,
// under the emulation on POSIX) stay; a plain file is removed.
class FlushTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(df_attach(), 0);
        for (const char *name : {"d1", "d2"}) {
            dftest::write_file(dir / name);
            held.push_back(std::make_unique<HeldOpen>(dir / name));
        }
        dftest::write_file(dir / "f");
    }
    TempDir dir;
    std::vector<std::unique_ptr<HeldOpen>> held;
};

// The flush's own report (what df_pending --flush prints): each entry at
// its position when the flush came to it, with what became of it and why,
// and one that stays at its position afterwards.
TEST_F(FlushTest, TheReportSaysWhatBecameOfEachEntryAndWhy) {
    dftest::write_file(dir / "gone");
    dftest::write_file(dir / "replaced");
    dftest::write_file(dir / "into-dir");
    ASSERT_EQ(df_add((dir / "d1").c_str(), nullptr), 0);                       // 1: held open
    ASSERT_EQ(df_add((dir / "f").c_str(), nullptr), 0);                        // 2: carried out
    ASSERT_EQ(df_add(nowhere("never").c_str(), nullptr), 0);                   // 3: absent when recorded
    ASSERT_EQ(df_add((dir / "gone").c_str(), nullptr), 0);                     // 4: removed since
    ASSERT_EQ(df_add((dir / "replaced").c_str(), nullptr), 0);                 // 5: another file now
    ASSERT_EQ(df_add((dir / "into-dir").c_str(), (dir / "full").c_str()), 0);  // 6: can never succeed
    ASSERT_EQ(std::remove((dir / "gone").c_str()), 0);
    ASSERT_EQ(std::rename((dir / "replaced").c_str(), (dir / "kept").c_str()), 0);  // its number stays in use
    dftest::write_file(dir / "replaced");
    dftest::make_dir(dir / "full");
    dftest::write_file(dir / "full/x");

    static DfFlushReport report;
    ASSERT_EQ(df_flush_report(&report), 0);
    struct Seen {
        int32_t position;
        int32_t kept_position;
        int32_t result;
        std::string source;
        bool operator==(const Seen &other) const {
            return position == other.position && kept_position == other.kept_position && result == other.result &&
                   source == other.source;
        }
    };
    std::vector<Seen> seen;
    for (int i = 0; i < report.count; ++i) {
        const DfReportEntry &e = report.entries[i];
        seen.push_back({e.position, e.kept_position, e.result, e.entry.source});
    }
    const std::vector<Seen> expected = {
        {1, 1, DF_RESULT_WAITING, dir / "d1"},
        {2, 0, DF_RESULT_DONE, dir / "f"},
        {3, 0, DF_RESULT_GONE, nowhere("never")},
        {4, 0, DF_RESULT_GONE, dir / "gone"},
        {5, 0, DF_RESULT_REPLACED, dir / "replaced"},
        {6, 0, DF_RESULT_FAILED, dir / "into-dir"},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(seen[i] == expected[i])
            << "entry " << i + 1 << ": position " << seen[i].position << ", kept at " << seen[i].kept_position
            << ", result " << seen[i].result << ", " << seen[i].source;
    }
    EXPECT_EQ(pending(), (Entries{{dir / "d1", ""}}));
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_TRUE(exists(dir / "replaced"));
    EXPECT_TRUE(exists(dir / "kept"));
    EXPECT_TRUE(exists(dir / "into-dir"));
}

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

// A rename is carried out as the platform renames: onto an existing name it
// replaces the file on POSIX and fails for good on Windows (the runtime's
// rename never replaces), where the entry is dropped and the next one goes
// ahead.
TEST_F(FlushTest, RenameIsCarriedOutAsThePlatformRenames) {
    dftest::write_file(dir / "f", "f");
    dftest::write_file(dir / "taken", "taken");
    ASSERT_EQ(df_add((dir / "f").c_str(), (dir / "taken").c_str()), 0);
    ASSERT_EQ(df_add((dir / "f").c_str(), (dir / "g").c_str()), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_EQ(dftest::read_file(dir / "taken"), per_platform<std::string>("f", "taken"));
    EXPECT_EQ(exists(dir / "g"), dftest::kWindows);
    EXPECT_EQ(pending(), Entries{});
}

// A flush that finds the table empty returns without the lock; once
// another process has added an entry, the next flush here must see it and
// carry it out, however many empty flushes came before.
TEST_F(FlushTest, AnEntryAnotherProcessAddedIsCarriedOutAfterEmptyFlushes) {
    ASSERT_EQ(pending(), Entries{});
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(df_flush(), 0);
    EXPECT_EQ(child_steps({"add", dir / "f", "-"}), Lines{"add rc=0 errno=0"});
    ASSERT_TRUE(exists(dir / "f"));
    EXPECT_EQ(df_close(-1), -1);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_EQ(pending(), Entries{});

    // Also when the other process's add lands between this process's
    // flushes of the now empty table.
    dftest::write_file(dir / "f");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(df_flush(), 0);
    EXPECT_EQ(child_steps({"add", dir / "f", dir / "g"}), Lines{"add rc=0 errno=0"});
    EXPECT_EQ(df_flush(), 0);
    EXPECT_FALSE(exists(dir / "f"));
    EXPECT_TRUE(exists(dir / "g"));
    EXPECT_EQ(pending(), Entries{});
}

// The limit across processes: this process fills the table, another
// process's add is refused until a flush finishes one entry.
TEST_F(FlushTest, AFullTableRefusesUntilAFlushFinishesAnEntry) {
    for (int i = 0; i < DF_MAX_ENTRIES - 1; ++i) ASSERT_EQ(df_add((dir / "d1").c_str(), nullptr), 0);
    ASSERT_EQ(df_add((dir / "f").c_str(), nullptr), 0);
    const Entries full = pending();
    ASSERT_EQ(full.size(), 100u);

    EXPECT_EQ(df_add((dir / "d2").c_str(), nullptr), -1);
    EXPECT_EQ(child_steps({"add", dir / "d2", "-"}), Lines{"add rc=-1 errno=0"});
    EXPECT_EQ(pending(), full);

    // The flush leaves errno as it found it, whatever its refused retries
    // left there.
    EXPECT_EQ(child_steps({"attach", "flush"}), (Lines{"attach rc=0 errno=0", "flush rc=0 errno=0"}));
    EXPECT_EQ(pending().size(), 99u);
    EXPECT_EQ(child_steps({"add", dir / "d2", "-"}), Lines{"add rc=0 errno=0"});
    EXPECT_EQ(pending().back(), (Entry{dir / "d2", ""}));
}

// A table damaged by a faulty process: count outside 0..100 is clamped,
// slots that are not well formed, or whose identity does not match their
// paths or their file, are dropped; the rest keep their order.  "stays" is
// held open, so (under the emulation on POSIX) its entries wait.
TEST(TableRepair, DamagedTablesAreRepairedWithoutReachingOutside) {
    TempDir dir;
    dftest::write_file(dir / "stays");
    dftest::write_file(dir / "other");
    const HeldOpen held(dir / "stays");
    const std::string stays = dir / "stays";
    const std::string elsewhere = stays + "-elsewhere";
    ASSERT_EQ(df_attach(), 0);
    RawTable raw;

    struct Case {
        const char *what;
        bool applies;
        int32_t count;
        void (*damage)(PendingTable &, const std::string &);
        Entries expected;
    };
    const Case cases[] = {
        {"negative count", true, -5, [](PendingTable &, const std::string &) {}, {}},
        {"count beyond the slots",
         true,
         1000000,
         [](PendingTable &t, const std::string &s) { set_slot(t, 99, s); },
         {{stays, ""}}},
        {"source without terminator",
         true,
         3,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s);
             std::memset(t.entries[1].source, 'a', DF_PATH_SIZE);
             set_slot(t, 2, s, s + "-elsewhere");
         },
         {{stays, ""}, {stays, elsewhere}}},
        {"target without terminator",
         true,
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s);
             std::memset(t.entries[0].target, dftest::kSeparator, DF_PATH_SIZE);
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"relative paths",
         true,
         3,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, "stays");
             set_slot(t, 1, s, "relative");
             set_slot(t, 2, s);
         },
         {{stays, ""}}},
        // Rooted on the current drive: not absolute on Windows.
        {"rooted path",
         dftest::kWindows,
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, "\\stays");
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"paths changed after the identity was written",
         true,
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s);
             write_paths(t.entries[0], s, s + "-elsewhere");
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"no identity at all",
         true,
         2,
         [](PendingTable &t, const std::string &s) {
             write_paths(t.entries[0], s);
             companion().slots[0] = DfSlotIdentity{};
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"identity of another file",
         true,
         2,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, s.substr(0, s.rfind(dftest::kSeparator) + 1) + "other");
             const DfSlotIdentity other = companion().slots[0];
             set_slot(t, 0, s);
             companion().slots[0].id = other.id;
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
    };
    for (const auto &c : cases) {
        if (!c.applies) continue;
        std::memset(&raw->count, 0, DF_TABLE_SIZE - 4);
        c.damage(*raw, stays);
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
}

// Processes started together on a table that does not exist yet: the
// losers of the race to create it record into the winner's table.  They
// hold it until it has been read, as it would go with them on Windows.
TEST(TableConcurrency, RacingCreatorsAllRecordIntoOneTable) {
    constexpr int kProcesses = 32;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<Child>(std::vector<std::string>{
            child_program(), "wait", "add", nowhere("race" + std::to_string(i)), "-", "hold"}));
    }
    for (auto &child : children) child->close_input();
    for (auto &child : children) EXPECT_EQ(child->read_line(), "add rc=0 errno=0");
    const Entries entries = pending();
    children.clear();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses));
    std::set<std::string> sources;
    for (const auto &entry : entries) sources.insert(entry.first);
    EXPECT_EQ(sources.size(), static_cast<std::size_t>(kProcesses));
    if (!dftest::kWindows) {
        // The losers of the race left nothing behind: one table, one lock.
        const std::string prefix = dftest::table_object_name().substr(1);
        EXPECT_EQ(dftest::list_dir("/dev/shm", prefix).size(), 2u);
    }
}

// The owner is killed while it holds the lock: the next process to ask
// for it gets it.
TEST(TableConcurrency, ALockWhoseOwnerIsKilledPassesToTheNextProcess) {
    ASSERT_EQ(df_attach(), 0);  // keeps the table and its lock alive on Windows
    Child owner({child_program(), "hold-lock"});
    ASSERT_EQ(owner.read_line(), "locked");
    owner.kill();
    EXPECT_EQ(owner.wait(), dftest::kKilledStatus);

    EXPECT_EQ(df_add(nowhere("after-kill").c_str(), nullptr), 0);
    EXPECT_EQ(child_steps({"attach", "list"}),
              (Lines{"attach rc=0 errno=0", "count 1", "entry " + nowhere("after-kill") + "|"}));
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), Entries{});
}

// The table as the next owner of the lock works through it.  A flush killed
// while it removes an entry leaves one slot that reads as empty, or one
// entry in two neighbouring slots; the next flush drops the first and finds
// the second's source gone.
Entries settled(const Entries &entries) {
    Entries out;
    for (const auto &entry : entries) {
        if (entry.first.empty() || (!out.empty() && out.back() == entry)) continue;
        out.push_back(entry);
    }
    return out;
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
    // makes the walk long enough for kills to land in its middle; Wine's
    // renames are slow enough as they are.
    ChildOptions slow;
    slow.refuse_open = true;
    const int longest_wait_us = per_platform(20000, 3000);
    // A fixed seed gives every run the same pattern of kills.
    std::mt19937 random(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    int kills_mid_walk = 0;
    std::size_t before = all.size();
    for (int round = 0; round < 200 && before > 0; ++round) {
        Child flusher({child_program(), "attach", "flush"}, slow);
        // The kill's moment counts from the end of the start-up, however
        // long an instrumented build takes for it.
        ASSERT_EQ(flusher.read_line(), "attach rc=0 errno=0");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % longest_wait_us));
        flusher.kill();
        // What is left is a suffix of what was recorded, in order.
        const Entries left = settled(pending());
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
// A snapshot keeps a copy only of slots as an owner of the lock left
// them.  The companion's count of the owners' steps is odd while a change
// is under way: with the lock held by an owner that makes no step (stopped
// in the middle of a change) the snapshot gives up; with the lock free
// (its owner died in the middle of the change) the snapshot takes it over,
// which makes the count even again, and copies the table.
TEST(TableSnapshot, WaitsOutAChangeUnderWayAndTakesOverOneWhoseOwnerDied) {
    ASSERT_EQ(df_add(nowhere("a").c_str(), nullptr), 0);
    volatile int32_t &steps = companion().owner_steps;
    ASSERT_EQ(steps % 2, 0) << "no change is under way";
    PendingTable copy;
    {
        Child owner({child_program(), "hold-lock"});
        ASSERT_EQ(owner.read_line(), "locked");
        steps = steps + 1;  // as an owner in the middle of a change
        EXPECT_EQ(df_snapshot(&copy), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        owner.kill();
    }
    EXPECT_EQ(df_snapshot(&copy), 0);
    EXPECT_EQ(copy.count, 1);
    EXPECT_EQ(steps % 2, 0);
    ASSERT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), Entries{});
}

TEST(TableConcurrency, ThreadsOfOneProcessShareTheTableSafely) {
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    const auto name = [&dir](int t, int i) { return dir / ("chain-" + std::to_string(t) + "-" + std::to_string(i)); };
    for (int t = 0; t < kThreads; ++t) dftest::write_file(name(t, 0), std::to_string(t));
    // An add or a flush may give up on a lock busy beyond its bound (a
    // loaded machine, Wine's server); it has then done nothing, and the
    // thread asks again, as a caller may.
    const auto until_done = [](const auto &call) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (call() == 0) return true;
        }
        return false;
    };
    std::atomic<int> failures{0};
    dftest::run_threads_at_once(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            if (!until_done([&] { return df_add(name(t, i).c_str(), name(t, i + 1).c_str()); })) ++failures;
            if (!until_done(df_flush)) ++failures;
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
    EXPECT_EQ(df_close(-1), -1);  // attaches: the one mapping (and lock handle) is made here
    const std::size_t descriptors = dftest::open_descriptor_count();
    const std::size_t mappings = dftest::mapping_count();
    for (int i = 0; i < 100000; ++i) df_close(-1);
    EXPECT_EQ(dftest::open_descriptor_count(), descriptors);
    EXPECT_EQ(dftest::mapping_count(), mappings);
}

TEST(TableSecurity, AMalformedNamespaceNeverFallsBackToTheRealTable) {
    const std::vector<std::string> malformed = {"", "../etc", "a/b", "a\\b", "with space", "x.y", std::string(65, 'a')};
    for (const auto &space : malformed) {
        ChildOptions options;
        options.env = {{"DF_TABLE_NAMESPACE", space}};
        EXPECT_EQ(child_steps({"attach", "add", nowhere("x"), "-"}, options),
                  (Lines{"attach rc=-1 errno=0", "add rc=-1 errno=0"}))
            << space;
    }
}

}  // namespace
