// The pending-operation table on Windows: attach, add and flush across
// real processes, the lock, its lifetime, and the repair of a damaged table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
// sddl.h needs the declarations of windows.h.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
using dftest::TempDir;
using Entries = std::vector<Entry>;
using Lines = std::vector<std::string>;

// An absolute path that names nothing.
const std::string kNowhere = "C:\\nonexistent-deferred";

// The table's mapping opened directly, as a faulty process could.
class RawTable {
public:
    RawTable()
        : mapping_(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY, FALSE,
                                    dftest::table_object_name().c_str())) {
        if (mapping_ == nullptr) throw std::runtime_error("OpenFileMappingA failed");
        view_ = static_cast<PendingTable *>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (view_ == nullptr) throw std::runtime_error("MapViewOfFile failed");
    }
    ~RawTable() {
        UnmapViewOfFile(view_);
        CloseHandle(mapping_);
    }
    RawTable(const RawTable &) = delete;
    RawTable &operator=(const RawTable &) = delete;

    PendingTable *operator->() const { return view_; }
    PendingTable &operator*() const { return *view_; }

    // The size of the object itself, not of the pages that hold it.
    long long object_size() const {
        struct BasicInformation {
            // cppcheck-suppress unusedStructMember ; the system's layout
            void *base;
            ULONG attributes;
            LARGE_INTEGER size;
        } info{};
        using Query = LONG(WINAPI *)(HANDLE, int, void *, SIZE_T, SIZE_T *);
        const auto query = reinterpret_cast<Query>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
        if (query == nullptr || query(mapping_, 0, &info, sizeof info, nullptr) != 0) return -1;
        return info.size.QuadPart;
    }

private:
    HANDLE mapping_ = nullptr;
    PendingTable *view_ = nullptr;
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

// A file held open by this process as the runtime opens files (no sharing
// of deletion), so that removing or renaming it is refused.
class Held {
public:
    explicit Held(const std::string &path) : fd_(_open(path.c_str(), _O_RDONLY)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~Held() { _close(fd_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    int fd_;
};

TEST(TableLayout, MatchesTheSharedFormat) {
    EXPECT_EQ(sizeof(PendingEntry), 520u);
    EXPECT_EQ(offsetof(PendingEntry, target), 260u);
    EXPECT_EQ(sizeof(PendingTable), 52008u);
    EXPECT_EQ(offsetof(PendingTable, count), 4u);
    EXPECT_EQ(offsetof(PendingTable, entries), 8u);
}

// The first process creates the table; others share it while any process
// holds it, and it goes with the last of them.
TEST(Table, FirstProcessCreatesAnEmptyTableThatLastsWhileAProcessHoldsIt) {
    Child first({child_program(), "attach", "list", "hold"});
    EXPECT_EQ(first.read_line(), "attach rc=0 errno=0");
    EXPECT_EQ(first.read_line(), "count 0");
    {
        RawTable raw;
        // Exactly the table's size; Wine reports it rounded up to pages.
        const long long size = raw.object_size();
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        const long long page = system.dwPageSize;
        EXPECT_TRUE(size == DF_TABLE_SIZE || size == (DF_TABLE_SIZE + page - 1) / page * page) << size;
        EXPECT_EQ(raw->lock, first.pid()) << "the lock field holds the creator's process id";
        const auto *bytes = reinterpret_cast<const unsigned char *>(&raw->count);
        EXPECT_TRUE(std::all_of(bytes, bytes + DF_TABLE_SIZE - 4, [](unsigned char b) { return b == 0; }));
    }

    // A second process records into it; a third sees the entry.  A fresh
    // process's first flush only attaches, its second works through.
    EXPECT_EQ(child_steps({"add", kNowhere + "\\a", "-"}), Lines{"add rc=0 errno=0"});
    EXPECT_EQ(child_steps({"flush", "list", "flush", "list"}),
              (Lines{"flush rc=0 errno=0", "count 1", "entry " + kNowhere + "\\a|", "flush rc=0 errno=0", "count 0"}));

    EXPECT_EQ(child_steps({"add", kNowhere + "\\b", "-"}), Lines{"add rc=0 errno=0"});
    first.kill();
    // No process holds the table any more: it is gone, with its entry.
    EXPECT_EQ(child_steps({"attach", "list"}), (Lines{"attach rc=0 errno=0", "count 0"}));
}

TEST(Table, AddInAProcessThatNeverAttachedAttachesFirst) {
    EXPECT_EQ(df_add((kNowhere + "\\b").c_str(), (kNowhere + "\\c").c_str()), 0);
    EXPECT_EQ(pending(), (Entries{{kNowhere + "\\b", kNowhere + "\\c"}}));
    EXPECT_EQ(df_attach(), 0) << "attaching again succeeds";
}

// Entries refused because their file is open (d1 and d2, held open here)
// stay; a plain file is removed.
class FlushTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(df_attach(), 0);
        for (const char *name : {"d1", "d2"}) {
            dftest::write_file(dir / name);
            held.push_back(std::make_unique<Held>(dir / name));
        }
        dftest::write_file(dir / "f");
    }
    TempDir dir;
    std::vector<std::unique_ptr<Held>> held;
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

// A rename onto a name that exists by then fails for good (the runtime's
// rename never replaces): it is dropped, and the next entry goes ahead.
TEST_F(FlushTest, RenameIsCarriedOutButNeverReplacesATarget) {
    dftest::write_file(dir / "taken", "taken");
    ASSERT_EQ(df_add((dir / "f").c_str(), (dir / "taken").c_str()), 0);
    ASSERT_EQ(df_add((dir / "f").c_str(), (dir / "g").c_str()), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(dftest::read_file(dir / "taken"), "taken");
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

    EXPECT_EQ(child_steps({"attach", "flush"}), (Lines{"attach rc=0 errno=0", "flush rc=0 errno=0"}));
    EXPECT_EQ(pending().size(), 99u);
    EXPECT_EQ(child_steps({"add", dir / "d2", "-"}), Lines{"add rc=0 errno=0"});
    EXPECT_EQ(pending().back(), (Entry{dir / "d2", ""}));
}

TEST(Table, AddRefusesPathsThatCannotBeRecorded) {
    const std::string longest = "C:\\" + std::string(DF_PATH_SIZE - 4, 'x');
    const std::string too_long = longest + "x";
    struct Case {
        const char *source;
        const char *target;
    };
    const Case refused[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"relative", nullptr},
        {"/rooted", nullptr},
        {"\\rooted", nullptr},
        {"C:drive", nullptr},
        {too_long.c_str(), nullptr},
        {"C:\\a", too_long.c_str()},
        {"C:\\a", "relative"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(df_add(c.source, c.target), -1)
            << (c.source ? c.source : "(null)") << " -> " << (c.target ? c.target : "(null)");
    }
    EXPECT_EQ(pending(), Entries{});
    EXPECT_EQ(df_add(longest.c_str(), longest.c_str()), 0);
    EXPECT_EQ(df_add("\\\\server\\share\\x", nullptr), 0);
    EXPECT_EQ(pending(), (Entries{{longest, longest}, {"\\\\server\\share\\x", ""}}));
}

// A table damaged by a faulty process: count outside 0..100 is clamped,
// slots that are not well formed, or whose identity does not match their
// paths or their file, are dropped; the rest keep their order.  "stays" is
// held open, so its entries wait.
TEST(TableRepair, DamagedTablesAreRepairedWithoutReachingOutside) {
    TempDir dir;
    dftest::write_file(dir / "stays");
    dftest::write_file(dir / "other");
    const Held held(dir / "stays");
    const std::string stays = dir / "stays";
    const std::string elsewhere = dir / "stays-elsewhere";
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
             std::memset(t.entries[0].target, '\\', DF_PATH_SIZE);
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
        {"relative and rooted paths",
         4,
         [](PendingTable &t, const std::string &s) {
             set_slot(t, 0, "stays");
             set_slot(t, 1, s, "relative");
             set_slot(t, 2, "\\stays");
             set_slot(t, 3, s);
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
             set_slot(t, 0, s.substr(0, s.rfind('\\')) + "\\other");
             const DfSlotIdentity other = companion().slots[0];
             set_slot(t, 0, s);
             companion().slots[0].id = other.id;
             set_slot(t, 1, s);
         },
         {{stays, ""}}},
    };
    for (const auto &c : cases) {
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
// losers of the race to create it record into the winner's table.
TEST(TableConcurrency, RacingCreatorsAllRecordIntoOneTable) {
    constexpr int kProcesses = 32;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<Child>(std::vector<std::string>{
            child_program(), "wait", "add", kNowhere + "\\race" + std::to_string(i), "-", "hold"}));
    }
    for (auto &child : children) child->close_input();
    for (auto &child : children) EXPECT_EQ(child->read_line(), "add rc=0 errno=0");
    const Entries entries = pending();
    children.clear();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses));
    std::set<std::string> sources;
    for (const auto &entry : entries) sources.insert(entry.first);
    EXPECT_EQ(sources.size(), static_cast<std::size_t>(kProcesses));
}

// The owner is ended while it holds the lock: the mutex is abandoned and
// the next process to ask for it gets it.
TEST(TableConcurrency, ALockWhoseOwnerIsKilledPassesToTheNextProcess) {
    ASSERT_EQ(df_attach(), 0);  // keeps the table and its lock alive
    Child owner({child_program(), "hold-lock"});
    ASSERT_EQ(owner.read_line(), "locked");
    owner.kill();

    EXPECT_EQ(df_add((kNowhere + "\\after-kill").c_str(), nullptr), 0);
    EXPECT_EQ(child_steps({"attach", "list"}),
              (Lines{"attach rc=0 errno=0", "count 1", "entry " + kNowhere + "\\after-kill|"}));
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(pending(), Entries{});
}

// The table as the next owner of the lock works through it.  A flush ended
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

// Flushing processes ended at random moments, many of them mid-walk, lose
// no entry and invent none: every rename is carried out exactly once.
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
    std::mt19937 random(12345);
    int kills_mid_walk = 0;
    std::size_t before = all.size();
    for (int round = 0; round < 200 && before > 0; ++round) {
        Child flusher({child_program(), "attach", "flush"});
        // Once the child has attached, its flush is under way.
        ASSERT_EQ(flusher.read_line(), "attach rc=0 errno=0");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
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

TEST(TableResources, ManyClosesLeaveHandlesAndViewsAsTheyWere) {
    EXPECT_EQ(df_close(-1), -1);  // attaches: the one view and lock handle are made here
    const std::size_t handles = dftest::open_handle_count();
    const std::size_t views = dftest::mapped_view_count();
    for (int i = 0; i < 100000; ++i) df_close(-1);
    EXPECT_EQ(dftest::open_handle_count(), handles);
    EXPECT_EQ(dftest::mapped_view_count(), views);
}

// Objects under the table's names that another user owns (here the
// system), writable by everyone: never used, their entries never carried
// out, and a foreign lock never waited for.
TEST(TableSecurity, ObjectsOfAnotherOwnerAreNeverUsed) {
    TempDir dir;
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

    enum class Planted { kTable, kLock, kCompanion };
    for (const Planted kind : {Planted::kTable, Planted::kLock, Planted::kCompanion}) {
        const bool plant_table = kind == Planted::kTable;
        HANDLE object = kind == Planted::kLock ? CreateMutexA(&planted, TRUE, (name + ".lock").c_str())
                                               : CreateFileMappingA(INVALID_HANDLE_VALUE,
                                                                    &planted,
                                                                    PAGE_READWRITE,
                                                                    0,
                                                                    plant_table ? DF_TABLE_SIZE : sizeof(DfCompanion),
                                                                    (plant_table ? name : name + ".companion").c_str());
        ASSERT_NE(object, nullptr);
        ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        if (plant_table) {
            auto *table = static_cast<PendingTable *>(MapViewOfFile(object, FILE_MAP_WRITE, 0, 0, 0));
            ASSERT_NE(table, nullptr);
            write_paths(table->entries[0], victim);
            table->count = 1;
            UnmapViewOfFile(table);
        }
        EXPECT_EQ(child_steps({"attach", "add", kNowhere, "-", "flush", "flush"}),
                  (Lines{"attach rc=-1 errno=0", "add rc=-1 errno=0", "flush rc=-1 errno=0", "flush rc=-1 errno=0"}))
            << static_cast<int>(kind);
        EXPECT_TRUE(exists(victim));
        CloseHandle(object);
    }
    LocalFree(system);
}

TEST(TableSecurity, AMalformedNamespaceNeverFallsBackToTheRealTable) {
    for (const char *space : {"", "../etc", "a\\b", "with space", "x.y"}) {
        ChildOptions options;
        options.env = {{"DF_TABLE_NAMESPACE", space}};
        EXPECT_EQ(child_steps({"attach", "add", kNowhere, "-"}, options),
                  (Lines{"attach rc=-1 errno=0", "add rc=-1 errno=0"}))
            << space;
    }
}

}  // namespace
