// No process holds up another, and what is pending still gets done: real
// processes under the refusing platform's rules.
//
// A process that owns the table's lock and is stopped (job control, a
// debugger) or hung must not keep other processes' closes waiting, and a
// deferral that cannot have the lock fails as the library did.  An entry
// whose file is let go is carried out by a later close in any attached
// process, and df_flush always works through the whole table.  Every wait
// here is bounded by this file's own limit, after which the process waited
// for is killed and the test fails, so that a hang is a failure of one test
// and not of the run.  liveness_posix.cpp and liveness_win32.cpp stop a
// process each platform's way.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace livenesstest {
// Stops `process` until it is killed, as job control or a debugger does;
// false when it could not be stopped.
bool stop(dftest::Child &process);
}  // namespace livenesstest

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::TempDir;
using Lines = std::vector<std::string>;

// Generous: the calls must return, this says nothing of how fast.
constexpr std::chrono::seconds kLimit{5};

ChildOptions emulated() {
    ChildOptions options;
    options.refuse_open = true;
    return options;
}

std::unique_ptr<Child> start_child(const Lines &steps) {
    Lines argv{dftest::child_program()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<Child>(argv, emulated());
}

// True when the child ended within kLimit; otherwise it is killed and the
// result is false.
bool ends_in_time(Child &child) {
    if (child.ended_within(kLimit)) return true;
    child.kill();
    return false;
}

// Reads lines until `last` (included); what was read, up to the end of
// output when `last` never comes.
Lines read_until(Child &child, const std::string &last) {
    Lines lines;
    for (;;) {
        lines.push_back(child.read_line());
        if (lines.back() == last || lines.back().empty()) return lines;
    }
}

// A table of cases whose test process keeps the table from the start: on
// Windows a table goes with the last process that has it open, and the
// children that record entries may all have ended before another attaches.
template <typename Case>
class LivenessTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_EQ(df_attach(), 0); }
};

// How the process that owns the table's lock holds on to it.
enum class Owner {
    kStopped,  // stopped while it holds the lock
    kHung,     // holds the lock and never lets go, as a call that does not return
};

const char *owner_name(Owner owner) { return owner == Owner::kStopped ? "stopped" : "hung"; }
void PrintTo(Owner owner, std::ostream *out) { *out << owner_name(owner); }

// A process that owns the table's lock and does not go on.  Killed when
// the object goes.
class LockOwner {
public:
    explicit LockOwner(Owner how) : owner_({dftest::child_program(), "hold-lock"}) {
        ready_ = owner_.read_line() == "locked" && (how != Owner::kStopped || livenesstest::stop(owner_));
    }
    ~LockOwner() { release(); }
    LockOwner(const LockOwner &) = delete;
    LockOwner &operator=(const LockOwner &) = delete;

    bool ready() const { return ready_; }
    // Kills the owner: the next process to ask takes the lock over.
    void release() { owner_.kill(); }

private:
    Child owner_;
    bool ready_ = false;
};

// ---------------------------------------------------------------------------
// A close never waits for the process that owns the lock.

struct CloseCase {
    const char *name;
    bool own;           // the closing process recorded the pending entry itself
    const char *close;  // "close" or "fclose"
    Owner owner;
};

// Failures name the case.
void PrintTo(const CloseCase &c, std::ostream *out) { *out << c.name; }

class BusyTableClose : public LivenessTest<CloseCase> {};

TEST_P(BusyTableClose, TheCloseReturnsAndTheEntryIsKept) {
    const CloseCase &c = GetParam();
    TempDir dir;
    const std::string held = dir / "held";
    const std::string closed = dir / "closed";
    dftest::write_file(held);
    dftest::write_file(closed);
    Child holder({dftest::child_program(), "hold-open", held, "wait"}, emulated());
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");

    Lines steps{"attach"};
    if (c.own) {
        steps.insert(steps.end(), {"unlink", held});
    } else {
        ASSERT_EQ(dftest::child_steps({"unlink", held}, emulated()), Lines{"unlink rc=0 errno=0"});
    }
    steps.insert(steps.end(), {"pause", c.close, closed});
    auto closer = start_child(steps);
    ASSERT_EQ(read_until(*closer, "paused").back(), "paused");
    ASSERT_EQ(dftest::pending().size(), 1U);

    LockOwner owner(c.owner);
    ASSERT_TRUE(owner.ready());
    closer->close_input();
    const bool returned = ends_in_time(*closer);
    EXPECT_TRUE(returned) << c.close << " waited for the " << owner_name(c.owner) << " owner of the lock";
    if (returned) {
        EXPECT_EQ(closer->read_line(), std::string(c.close) + " rc=0 errno=0");
    }
    closer->wait();

    // Nothing was lost meanwhile: once the owner is gone and the file let
    // go, a flush carries the entry out.
    owner.release();
    EXPECT_EQ(dftest::pending().size(), 1U);
    holder.close_input();
    holder.wait();
    EXPECT_EQ(dftest::child_steps({"attach", "flush", "list"}, emulated()),
              (Lines{"attach rc=0 errno=0", "flush rc=0 errno=0", "count 0"}));
    EXPECT_FALSE(dftest::exists(held));
}

const CloseCase kCloseCases[] = {
    {"DfCloseInAProcessThatRecordedNothingWhileTheOwnerIsStopped", false, "close", Owner::kStopped},
    {"DfFcloseInAProcessThatRecordedNothingWhileTheOwnerIsStopped", false, "fclose", Owner::kStopped},
    {"DfCloseInTheProcessThatRecordedTheEntryWhileTheOwnerIsStopped", true, "close", Owner::kStopped},
    {"DfFcloseInTheProcessThatRecordedTheEntryWhileTheOwnerIsStopped", true, "fclose", Owner::kStopped},
    {"DfCloseInAProcessThatRecordedNothingWhileTheOwnerHangs", false, "close", Owner::kHung},
    {"DfFcloseInTheProcessThatRecordedTheEntryWhileTheOwnerHangs", true, "fclose", Owner::kHung},
};

INSTANTIATE_TEST_SUITE_P(Liveness, BusyTableClose, testing::ValuesIn(kCloseCases), dftest::CaseName());

// ---------------------------------------------------------------------------
// A listing never takes the lock: a close that finds the lock taken asks
// its owner to go round once more, and a listing, which never changes the
// table, could not.  So a listing reads the table even while another
// process owns the lock and does not go on.

class ListingWhileLocked : public LivenessTest<Owner> {};

TEST_P(ListingWhileLocked, ReadsTheTableWithoutWaitingForTheOwner) {
    const std::string entry = dftest::nowhere("listed");
    ASSERT_EQ(df_add(entry.c_str(), nullptr), 0);
    LockOwner owner(GetParam());
    ASSERT_TRUE(owner.ready());
    auto lister = start_child({"attach", "list"});
    const bool returned = ends_in_time(*lister);
    EXPECT_TRUE(returned) << "the listing waited for the " << owner_name(GetParam()) << " owner of the lock";
    const Lines lines = dftest::lines_of(lister->read_all());
    lister->wait();
    if (returned) {
        EXPECT_EQ(lines, (Lines{"attach rc=0 errno=0", "count 1", "entry " + entry + "|"}));
    }
    EXPECT_EQ(dftest::pending(), (std::vector<dftest::Entry>{{entry, ""}}));
    owner.release();
    ASSERT_EQ(df_flush(), 0);
}

INSTANTIATE_TEST_SUITE_P(Liveness, ListingWhileLocked, testing::Values(Owner::kStopped, Owner::kHung),
                         [](const testing::TestParamInfo<Owner> &info) {
                             return std::string(owner_name(info.param)) + "Owner";
                         });

// ---------------------------------------------------------------------------
// A deferral that cannot have the lock fails as the library did.

struct BusyCase {
    const char *name;
    bool rename;  // a rename; otherwise a removal
    Owner owner;
};

// Failures name the case.
void PrintTo(const BusyCase &c, std::ostream *out) { *out << c.name; }

class BusyTableDeferral : public LivenessTest<BusyCase> {};

TEST_P(BusyTableDeferral, ReturnsTheRefusalAndRecordsNothing) {
    const BusyCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "file";
    const std::string renamed = dir / "renamed";
    dftest::write_file(file, "content");
    Child holder({dftest::child_program(), "hold-open", file, "wait"}, emulated());
    ASSERT_EQ(holder.read_line(), "hold-open rc=0 errno=0");
    LockOwner owner(c.owner);
    ASSERT_TRUE(owner.ready());

    auto deferrer =
        c.rename ? start_child({"attach", "rename", file, renamed}) : start_child({"attach", "unlink", file});
    const bool returned = ends_in_time(*deferrer);
    EXPECT_TRUE(returned) << "the deferral waited for the owner of the lock without limit";
    const Lines lines = dftest::lines_of(deferrer->read_all());
    deferrer->wait();
    if (returned) {
        const std::string refusal =
            c.rename ? "rename rc=-1 errno=" + std::to_string(EBUSY) : "unlink rc=-1 errno=" + std::to_string(EACCES);
        EXPECT_EQ(lines, (Lines{"attach rc=0 errno=0", refusal}));
    }

    owner.release();
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
    holder.close_input();
    holder.wait();
    EXPECT_EQ(dftest::read_file(file), "content");
    EXPECT_FALSE(dftest::exists(renamed));
}

const BusyCase kBusyCases[] = {
    {"RemovalWhileTheOwnerIsStopped", false, Owner::kStopped},
    {"RenameWhileTheOwnerIsStopped", true, Owner::kStopped},
    {"RemovalWhileTheOwnerHangs", false, Owner::kHung},
    {"RenameWhileTheOwnerHangs", true, Owner::kHung},
};

INSTANTIATE_TEST_SUITE_P(Liveness, BusyTableDeferral, testing::ValuesIn(kBusyCases), dftest::CaseName());

// ---------------------------------------------------------------------------
// An entry whose file's last holder let go is carried out by the first
// close through the module, in another attached process, that starts a
// second and 10 ms or more after that moment, however often that process
// walked in vain while the file was held (see the close rule in table.cpp).

enum class Recorder { kHolder, kOther, kCloser };
enum class LetGo { kExit, kKill, kModuleClose };

struct LetGoCase {
    const char *name;
    Recorder recorder;
    bool rename;
    LetGo let_go;
};

// Failures name the case.
void PrintTo(const LetGoCase &c, std::ostream *out) { *out << c.name; }

class LetGoThenClose : public LivenessTest<LetGoCase> {};

TEST_P(LetGoThenClose, OneCloseASecondLaterCarriesItOut) {
    const LetGoCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "file";
    const std::string renamed = dir / "renamed";
    const std::string closed = dir / "closed";
    dftest::write_file(file, "content");
    dftest::write_file(closed);
    const Lines operation = c.rename ? Lines{"rename", file, renamed} : Lines{"unlink", file};
    const std::string recorded = c.rename ? "rename rc=0 errno=0" : "unlink rc=0 errno=0";

    Lines holder_steps{"hold-open", file};
    if (c.recorder == Recorder::kHolder) holder_steps.insert(holder_steps.end(), operation.begin(), operation.end());
    holder_steps.emplace_back("pause");
    if (c.let_go == LetGo::kModuleClose) holder_steps.insert(holder_steps.end(), {"release", "pause"});
    auto holder = start_child(holder_steps);
    const Lines held = read_until(*holder, "paused");
    ASSERT_EQ(held.back(), "paused");
    if (c.recorder == Recorder::kHolder) {
        ASSERT_EQ(held[1], recorded);
    }
    if (c.recorder == Recorder::kOther) {
        ASSERT_EQ(dftest::child_steps(operation, emulated()), Lines{recorded});
    }

    // The closer has attached and just closed (and so walked) once while
    // the file was held.
    Lines closer_steps{"attach"};
    if (c.recorder == Recorder::kCloser) closer_steps.insert(closer_steps.end(), operation.begin(), operation.end());
    closer_steps.insert(closer_steps.end(), {"close", closed, "pause", "sleep", "1012", "close", closed});
    auto closer = start_child(closer_steps);
    const Lines before = read_until(*closer, "paused");
    ASSERT_EQ(before.back(), "paused");
    ASSERT_EQ(dftest::pending().size(), 1U);
    ASSERT_TRUE(dftest::exists(file));

    switch (c.let_go) {
    case LetGo::kExit:
        holder->close_input();
        break;
    case LetGo::kKill:
        holder->kill();
        break;
    case LetGo::kModuleClose:
        holder->close_input();
        ASSERT_EQ(holder->read_line(), "release rc=0 errno=0");
        break;
    }
    holder->wait();

    closer->close_input();
    const bool returned = ends_in_time(*closer);
    EXPECT_TRUE(returned) << "the close did not return";
    EXPECT_EQ(closer->read_line(), "close rc=0 errno=0");
    closer->wait();
    EXPECT_FALSE(dftest::exists(file));
    if (c.rename) {
        EXPECT_EQ(dftest::read_file(renamed), "content");
    }
    EXPECT_EQ(dftest::pending(), std::vector<dftest::Entry>{});
}

const LetGoCase kLetGoCases[] = {
    {"HolderRecordedARemovalAndExits", Recorder::kHolder, false, LetGo::kExit},
    {"HolderRecordedARenameAndClosesThroughTheModule", Recorder::kHolder, true, LetGo::kModuleClose},
    {"AnotherProcessRecordedARemovalAndTheHolderIsKilled", Recorder::kOther, false, LetGo::kKill},
    {"AnotherProcessRecordedARenameAndTheHolderExits", Recorder::kOther, true, LetGo::kExit},
    {"AnotherProcessRecordedARemovalAndTheHolderClosesThroughTheModule", Recorder::kOther, false, LetGo::kModuleClose},
    {"TheCloserRecordedARemovalAndTheHolderExits", Recorder::kCloser, false, LetGo::kExit},
    {"TheCloserRecordedARenameAndTheHolderIsKilled", Recorder::kCloser, true, LetGo::kKill},
};

INSTANTIATE_TEST_SUITE_P(Liveness, LetGoThenClose, testing::ValuesIn(kLetGoCases), dftest::CaseName());

// ---------------------------------------------------------------------------
// df_flush works through the whole table at once, whenever it is called:
// also at once after a walk of its own, and in a process that recorded
// nothing.

struct FlushCase {
    const char *name;
    int entries;
    bool own;  // the flushing process recorded the entries
};

// Failures name the case.
void PrintTo(const FlushCase &c, std::ostream *out) { *out << c.name; }

class FlushAlways : public LivenessTest<FlushCase> {};

TEST_P(FlushAlways, FinishesEveryEntryThatCanBeDone) {
    const FlushCase &c = GetParam();
    TempDir dir;
    const std::string closed = dir / "closed";
    dftest::write_file(closed);
    Lines hold;
    Lines operations;
    std::vector<std::string> names;
    for (int i = 0; i < c.entries; ++i) {
        names.push_back(dir / ("file" + std::to_string(i)));
        dftest::write_file(names.back());
        hold.insert(hold.end(), {"hold-open", names.back()});
        operations.insert(operations.end(), {"unlink", names.back()});
    }
    hold.emplace_back("pause");
    auto holder = start_child(hold);
    ASSERT_EQ(read_until(*holder, "paused").size(), static_cast<std::size_t>(c.entries) + 1);
    if (!c.own) {
        const Lines recorded = dftest::child_steps(operations, emulated());
        ASSERT_EQ(recorded, Lines(static_cast<std::size_t>(c.entries), "unlink rc=0 errno=0"));
    }

    // The flusher walks once (a close) while the files are held, then
    // flushes straight after they are let go.
    Lines steps{"attach"};
    if (c.own) steps.insert(steps.end(), operations.begin(), operations.end());
    steps.insert(steps.end(), {"close", closed, "pause", "flush", "list"});
    auto flusher = start_child(steps);
    ASSERT_EQ(read_until(*flusher, "paused").back(), "paused");
    ASSERT_EQ(dftest::pending().size(), static_cast<std::size_t>(c.entries));

    holder->close_input();
    holder->wait();
    flusher->close_input();
    EXPECT_TRUE(ends_in_time(*flusher)) << "the flush did not return";
    EXPECT_EQ(dftest::lines_of(flusher->read_all()), (Lines{"flush rc=0 errno=0", "count 0"}));
    flusher->wait();
    EXPECT_EQ(dftest::list_dir(dir.path(), "file"), std::vector<std::string>{});
}

const FlushCase kFlushCases[] = {
    {"OneEntryRecordedElsewhere", 1, false},
    {"AFullTableRecordedElsewhere", DF_MAX_ENTRIES, false},
    {"OneEntryRecordedByTheFlusher", 1, true},
    {"AFullTableRecordedByTheFlusher", DF_MAX_ENTRIES, true},
};

INSTANTIATE_TEST_SUITE_P(Liveness, FlushAlways, testing::ValuesIn(kFlushCases), dftest::CaseName());

}  // namespace
