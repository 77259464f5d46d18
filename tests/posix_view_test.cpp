// What a program sees after a deferral: sequences of calls through the
// module on files held open, each with the outcome POSIX gives it and,
// where a platform must differ, that platform's outcome beside it.  Run
// under the refusing platform's rules (the emulation on Linux, Windows
// itself under Wine).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "companion.h"
#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

using dftest::Child;
using dftest::child_program;
using dftest::exists;
using dftest::HeldOpen;
using dftest::TempDir;
using Lines = std::vector<std::string>;

// A sequence.  Each step is one line:
//   write NAME TEXT    the file NAME written and closed without the module
//   hold NAME          NAME opened and held, as by a program still using it
//   close NAME         that holder closed through the module
//   unlink NAME = R    df_unlink, R its expected "rc errno"
//   rename OLD NEW = R df_rename
//   flush              df_flush
//   fopen K NAME MODE = R     df_fopen, the stream kept as K
//   freopen K NAME MODE = R   df_freopen of stream K
//   puts K TEXT        TEXT written to stream K and flushed
//   fclose K           df_fclose of stream K
//   open NAME FLAGS = R       df_open (r, w: read or write only; c, t, x:
//                      O_CREAT, O_TRUNC, O_EXCL), closed through the module
//   copy K NAME        a second process (K) that opens NAME for appending
//                      through the module and keeps it, as a second copy of
//                      a program logging to it
//   copy-close K       that process closes it through the module and ends
// R is "0" or "-1 ENAME"; "POSIX | WINDOWS" gives Windows' own.  The first
// is POSIX's own result except where it is EBUSY: there POSIX would make a
// fresh file, which the refusing platform cannot while the old one holds
// the name, and the module says so instead of truncating the old file.  A stream
// whose fopen or freopen failed is not written to, as a program that
// checks the result would not.  `end` is
// the directory's files with their contents once every holder is closed
// and the table flushed ("name:text" sorted, space-separated); `windows`,
// when set, is Windows' own end.
struct Sequence {
    const char *name;
    const char *steps;  // the steps, each ended by ';'
    const char *end;
    const char *windows;
};

int error_named(const std::string &name) {
    const std::map<std::string, int> errors = {
        {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EBUSY", EBUSY}, {"EAGAIN", EAGAIN}, {"EACCES", EACCES}};
    return errors.at(name);
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "rc errno" for this platform from R.
std::string expected_result(const std::string &r) {
    const std::size_t bar = r.find('|');
    std::string mine = bar == std::string::npos ? r : dftest::kWindows ? r.substr(bar + 1) : r.substr(0, bar);
    const std::vector<std::string> w = words(mine);
    if (w.empty()) throw std::runtime_error("no result in " + r);
    if (w[0] == "0") return "0 0";
    return w[0] + " " + std::to_string(error_named(w.at(1)));
}

// The directory's files and their contents, as `end` spells them.
std::string contents(const TempDir &dir) {
    std::string out;
    for (const auto &name : dftest::list_dir(dir.path())) {
        if (!out.empty()) out += ' ';
        out += name + ":" + dftest::read_file(dir / name);
    }
    return out;
}

// The live entries, without the slots a change emptied (the next walk
// drops them).
std::vector<dftest::Entry> live_entries() {
    std::vector<dftest::Entry> out;
    for (const auto &e : dftest::pending()) {
        if (!e.first.empty()) out.push_back(e);
    }
    return out;
}

// Failures name the sequence.
void PrintTo(const Sequence &s, std::ostream *out) { *out << s.name; }

class PosixView : public testing::TestWithParam<Sequence> {};

// Runs the steps of a sequence in one directory.
class Steps {
public:
    explicit Steps(const TempDir &dir) : dir_(dir) {}
    Steps(const Steps &) = delete;
    Steps &operator=(const Steps &) = delete;

    // Runs one step; the "rc errno" of a call, empty for a step without one.
    std::string run(const std::vector<std::string> &w) {
        errno = 0;
        int rc = 0;
        if (w[0] == "write") {
            dftest::write_file(dir_ / w[1], w[2]);
        } else if (w[0] == "hold") {
            held_[w[1]] = std::make_unique<HeldOpen>(dir_ / w[1]);
        } else if (w[0] == "close") {
            EXPECT_EQ(df_close(held_.at(w[1])->release()), 0);
            held_.erase(w[1]);
        } else if (w[0] == "flush") {
            EXPECT_EQ(df_flush(), 0);
        } else if (w[0] == "puts") {
            write(w[1], w[2]);
        } else if (w[0] == "fclose") {
            close_stream(w[1]);
        } else if (w[0] == "fopen" || w[0] == "freopen") {
            rc = open_stream(w);
        } else if (w[0] == "open") {
            rc = open_descriptor(w[1], w[2]);
        } else if (w[0] == "copy") {
            start_copy(w[1], w[2]);
        } else if (w[0] == "copy-close") {
            end_copy(w[1]);
        } else if (w[0] == "unlink") {
            rc = df_unlink((dir_ / w[1]).c_str());
        } else if (w[0] == "rename") {
            rc = df_rename((dir_ / w[1]).c_str(), (dir_ / w[2]).c_str());
        } else {
            ADD_FAILURE() << "unknown step";
        }
        const bool call =
            w[0] == "fopen" || w[0] == "freopen" || w[0] == "open" || w[0] == "unlink" || w[0] == "rename";
        const int error = errno;
        return call ? std::to_string(rc) + " " + std::to_string(rc == 0 ? 0 : error) : "";
    }

    // Closes every stream and holder left, through the module.
    void close_all() {
        while (!copies_.empty()) end_copy(copies_.begin()->first);
        for (auto &stream : streams_) EXPECT_EQ(df_fclose(stream.second), 0);
        streams_.clear();
        for (auto &h : held_) EXPECT_EQ(df_close(h.second->release()), 0);
        held_.clear();
    }

private:
    void write(const std::string &key, const std::string &text) {
        if (failed_[key]) return;
        EXPECT_GE(std::fputs(text.c_str(), streams_.at(key)), 0);
        EXPECT_EQ(std::fflush(streams_.at(key)), 0);
    }

    void close_stream(const std::string &key) {
        if (streams_.count(key) != 0) {
            EXPECT_EQ(df_fclose(streams_.at(key)), 0);
        }
        streams_.erase(key);
    }

    int open_stream(const std::vector<std::string> &w) {
        const std::string path = dir_ / w[2];
        std::FILE *stream = w[0] == "fopen" ? df_fopen(path.c_str(), w[3].c_str())
                                            : df_freopen(path.c_str(), w[3].c_str(), streams_.at(w[1]));
        if (stream != nullptr) streams_[w[1]] = stream;
        failed_[w[1]] = stream == nullptr;
        return stream == nullptr ? -1 : 0;
    }

    int open_descriptor(const std::string &name, const std::string &how) {
        int flags = how.find('w') != std::string::npos ? O_WRONLY : O_RDONLY;
        if (how.find('c') != std::string::npos) flags |= O_CREAT;
        if (how.find('t') != std::string::npos) flags |= O_TRUNC;
        if (how.find('x') != std::string::npos) flags |= O_EXCL;
        const int fd = df_open((dir_ / name).c_str(), flags, 0644);
        if (fd < 0) return -1;
        EXPECT_EQ(df_close(fd), 0);
        return 0;
    }

    void start_copy(const std::string &key, const std::string &name) {
        dftest::ChildOptions options;
        options.refuse_open = true;
        auto copy = std::make_unique<Child>(
            std::vector<std::string>{child_program(), "append", dir_ / name, "pause", "release-stream"}, options);
        EXPECT_EQ(copy->read_line(), "append rc=0 errno=0");
        EXPECT_EQ(copy->read_line(), "paused");
        copies_[key] = std::move(copy);
    }

    void end_copy(const std::string &key) {
        Child &copy = *copies_.at(key);
        copy.close_input();
        EXPECT_EQ(copy.read_line(), "release-stream rc=0 errno=0");
        EXPECT_EQ(copy.wait(), 0);
        copies_.erase(key);
    }

    const TempDir &dir_;
    std::map<std::string, std::unique_ptr<Child>> copies_;
    std::map<std::string, std::unique_ptr<HeldOpen>> held_;
    std::map<std::string, std::FILE *> streams_;
    std::map<std::string, bool> failed_;  // streams that must not be written
};

TEST_P(PosixView, SequenceEndsAsPosixHasIt) {
    const Sequence &s = GetParam();
    TempDir dir;
    Steps steps(dir);
    std::istringstream all(s.steps);
    for (std::string line; std::getline(all, line, ';');) {
        if (words(line).empty()) continue;
        SCOPED_TRACE(line);
        const std::size_t equals = line.find('=');
        const std::string expected = equals == std::string::npos ? "" : expected_result(line.substr(equals + 1));
        EXPECT_EQ(steps.run(words(line.substr(0, equals))), expected);
    }
    steps.close_all();
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(contents(dir), s.windows != nullptr && dftest::kWindows ? s.windows : s.end);
    EXPECT_EQ(live_entries(), std::vector<dftest::Entry>{});
}

const Sequence kSequences[] = {
    // The four steps after a deferred rename of a held `a` to `b`.
    {"RenameOfTheNewNameTakesTheFileOn", "write a A; hold a; rename a b = 0; rename b c = 0;", "c:A", nullptr},
    {"RenameOfTheNewNameOntoAnotherFileReplacesIt",
     "write a A; write c C; hold a; rename a b = 0; rename b c = 0 | -1 EEXIST;",
     "c:A",
     "b:A c:C"},
    {"RemovalOfTheNewNameRemovesTheFile", "write a A; hold a; rename a b = 0; unlink b = 0;", "", nullptr},
    {"RemovalOfTheNewNameWithAnOlderFileThereRemovesBoth",
     "write a A; write b B; hold a; rename a b = 0 | -1 EEXIST; unlink b = 0;",
     "",
     "a:A"},
    {"RemovalOfTheNewNameWhileItsOlderFileIsHeldRemovesBoth",
     "write a A; write b B; hold a; hold b; rename a b = 0 | -1 EEXIST; unlink b = 0;",
     "",
     "a:A"},
    {"ATemporaryRenamedOverTheNewNameWins",
     "write a A; hold a; rename a b = 0; write t T; rename t b = 0 | -1 EEXIST;",
     "b:T",
     "b:A t:T"},
    {"AHeldFileRenamedOverTheNewNameWins",
     "write a A; write x X; hold a; hold x; rename a b = 0; rename x b = 0 | -1 EEXIST;",
     "b:X",
     "b:A x:X"},
    // A file made at the new name after the deferral stays; the entry's
    // own file is removed instead of renamed over it.
    {"AFileWrittenAtTheNewNameAfterwardsWins", "write a A; hold a; rename a b = 0; write b NEW;", "b:NEW", nullptr},
    {"AFileWrittenAtTheNewNameWhileTheFileIsHeldElsewhereWins",
     "write a A; hold a; rename a b = 0; write b NEW; hold b; close a; flush;",
     "b:NEW",
     nullptr},
    {"ADeferralOntoAnExistingNameStillReplacesTheFileThatWasThere",
     "write a A; write b B; hold a; rename a b = 0 | -1 EEXIST;",
     "b:A",
     "a:A b:B"},
    {"RenameOfTheOldNameFindsNoFile", "write a A; hold a; rename a b = 0; rename a c = -1 ENOENT;", "b:A", nullptr},
    {"RemovalOfTheOldNameFindsNoFile", "write a A; hold a; rename a b = 0; unlink a = -1 ENOENT;", "b:A", nullptr},
    {"ASecondRemovalFindsNoFile", "write a A; hold a; unlink a = 0; unlink a = -1 ENOENT;", "", nullptr},
    {"RenameAfterRemovalFindsNoFile", "write a A; hold a; unlink a = 0; rename a b = -1 ENOENT;", "", nullptr},
    {"RenameBackLeavesTheFileWhereItWas", "write a A; hold a; rename a b = 0; rename b a = 0;", "a:A", nullptr},
    {"AChainOfRenamesEndsAtItsLastName",
     "write a A; hold a; rename a b = 0; rename b c = 0; rename c d = 0; unlink b = -1 ENOENT;",
     "d:A",
     nullptr},
    {"OtherNamesGoThePlainWay",
     "write a A; write z Z; hold a; rename a b = 0; unlink z = 0; rename y w = -1 ENOENT;",
     "b:A",
     nullptr},
    // Rotation while the rotated log is held: log.1 goes to log.2 first,
    // then log takes log.1, in that order whichever is let go first.
    {"RotationWaitsForTheOlderRenameOfItsNewName",
     "write log NEW; write log.1 OLD; hold log.1; rename log.1 log.2 = 0; rename log log.1 = 0;",
     "log.1:NEW log.2:OLD",
     nullptr},
    {"RotationOfTwoHeldLogsKeepsItsOrderWhenTheNewerIsLetGoFirst",
     "write log NEW; write log.1 OLD; hold log.1; hold log; rename log.1 log.2 = 0; rename log log.1 = 0; close log; "
     "flush; close log.1;",
     "log.1:NEW log.2:OLD",
     nullptr},
    // Opening through the module.  The new name of a pending rename stands
    // for its file; the old name of a pending removal or rename for nothing,
    // and a file cannot be made there while the old one holds the name.
    {"OpeningTheNewNameOpensThePendingFile",
     "write a A; hold a; rename a b = 0; fopen B b a = 0; puts B +; fclose B;",
     "b:A+",
     nullptr},
    {"CreatingOnlyAtTheNewNameFindsItTaken",
     "write a A; hold a; rename a b = 0; fopen B b wx = -1 EEXIST; open b wcx = -1 EEXIST;",
     "b:A",
     nullptr},
    {"OpeningTheOldNameFindsNoFileOrCannotMakeOne",
     "write a A; hold a; unlink a = 0; fopen R a r = -1 ENOENT; open a w = -1 ENOENT; open a wct = -1 EBUSY; fopen W a "
     "w = -1 EBUSY; fopen P a a = -1 EBUSY;",
     "",
     nullptr},
    // Log rotation, and its variants.  Every line ends in log.1 or in the
    // new log, or the call that could not do what POSIX does fails.  On
    // Windows the program's own files, opened through the module, are
    // renamed and removed at once.
    {"LogRotationWhileTheLogIsOpen",
     "fopen L log w = 0; puts L old; rename log log.1 = 0; fopen N log w = -1 EBUSY | 0; puts N new; fclose L; fclose "
     "N;",
     "log.1:old",
     "log:new log.1:old"},
    {"LogRotationClosingBeforeTheReopen",
     "fopen L log w = 0; puts L old; rename log log.1 = 0; fclose L; fopen N log w = 0; puts N new; fclose N;",
     "log:new log.1:old",
     nullptr},
    {"LogRotationReopeningThroughFreopen",
     "fopen L log w = 0; puts L old; rename log log.1 = 0; freopen L log w = -1 EBUSY | 0; puts L new; fclose L;",
     "log.1:old",
     "log:new log.1:old"},
    {"LogRotationWhileAViewerHoldsTheLog",
     "fopen L log w = 0; puts L old; hold log; rename log log.1 = 0; fopen N log w = -1 EBUSY; close log; fclose L; "
     "fopen N log w = 0; puts N new; fclose N;",
     "log:new log.1:old",
     nullptr},
    {"LogRotationWhileASecondCopyAppendsToTheLog",
     "fopen L log w = 0; puts L old; copy C log; rename log log.1 = 0; fopen N log a = -1 EBUSY | 0; puts N new; "
     "copy-close C; fclose L; fclose N; fopen M log a = 0; puts M more; fclose M;",
     "log:more log.1:old",
     "log:newmore log.1:old"},
    {"RemovalOfAnOpenFileFreesItsNameOnWindows",
     "fopen L log w = 0; puts L x; unlink log = 0; fopen N log w = -1 EBUSY | 0; puts N y; fclose L; fclose N;",
     "",
     "log:y"},
};

INSTANTIATE_TEST_SUITE_P(Sequences, PosixView, testing::ValuesIn(kSequences), dftest::CaseName());

// While another process holds the table's lock beyond a deferral's bound,
// a call on a name that may be pending cannot look: it fails with EAGAIN
// and changes nothing.  Once the lock is free the call goes ahead.
TEST(PosixViewLock, ACallThatCannotHaveTheLockFailsWithEagainAndChangesNothing) {
    TempDir dir;
    dftest::write_file(dir / "a", "A");
    dftest::write_file(dir / "z", "Z");
    HeldOpen a(dir / "a");
    ASSERT_EQ(df_rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    Child holder({child_program(), "hold-lock"});
    ASSERT_EQ(holder.read_line(), "locked");
    errno = 0;
    EXPECT_EQ(df_unlink((dir / "z").c_str()), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(exists(dir / "z"));
    holder.kill();
    EXPECT_EQ(df_unlink((dir / "z").c_str()), 0);
    EXPECT_FALSE(exists(dir / "z"));
    EXPECT_EQ(df_close(a.release()), 0);
    EXPECT_EQ(contents(dir), "b:A");
}

// A change that needs a slot in a full table fails with EAGAIN and leaves
// the entry as it was.
TEST(PosixViewLock, AChangeThatFindsTheTableFullFailsWithEagain) {
    TempDir dir;
    dftest::write_file(dir / "a", "A");
    HeldOpen a(dir / "a");
    ASSERT_EQ(df_rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    for (int i = 1; i < DF_MAX_ENTRIES; ++i)
        ASSERT_EQ(df_add(dftest::nowhere("f" + std::to_string(i)).c_str(), nullptr), 0);
    errno = 0;
    EXPECT_EQ(df_rename((dir / "b").c_str(), (dir / "c").c_str()), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(df_close(a.release()), 0);
    EXPECT_EQ(df_flush(), 0);
    EXPECT_EQ(contents(dir), "b:A");
}

// A process killed while it changes an entry (here: a rename of the new
// name b of a pending rename a -> b on to c) leaves the old entry or the
// new one, never neither and never both at work.  Each kill point's state
// is written as the change leaves it there.
TEST(PosixViewCrash, AKillWhileAnEntryChangesLeavesTheOldOrTheNewEntry) {
    struct KillPoint {
        const char *what;
        bool new_live;   // the new form appended and counted
        bool old_empty;  // the old slot emptied
        bool mark_kept;  // the new form still marked as taking the old slot's place
        const char *end;
    };
    const KillPoint points[] = {
        {"before the new form is counted", false, false, true, "b:A"},
        {"after it is counted, before the old slot is emptied", true, false, true, "c:A"},
        {"after the old slot is emptied, before the mark is cleared", true, true, true, "c:A"},
        {"after the change", true, true, false, "c:A"},
    };
    for (const auto &p : points) {
        SCOPED_TRACE(p.what);
        TempDir dir;
        dftest::write_file(dir / "a", "A");
        HeldOpen a(dir / "a");
        ASSERT_EQ(df_rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
        DfAttachment shared{};
        ASSERT_EQ(df_os_open_table(dftest::table_object_name().c_str(), &shared), 0);
        dftest::RawTable raw;
        ASSERT_EQ(raw->count, 1);
        PendingEntry &old_slot = raw->entries[0];
        DfSlotIdentity &old_id = shared.companion->slots[0];
        PendingEntry &new_slot = raw->entries[1];
        DfSlotIdentity &new_id = shared.companion->slots[1];
        new_slot = old_slot;
        const std::string c = dir / "c";
        std::memset(new_slot.target, 0, sizeof new_slot.target);
        std::memcpy(new_slot.target, c.c_str(), c.size() + 1);
        new_id.present = old_id.present;
        new_id.id = old_id.id;
        new_id.replaces = p.mark_kept ? 1 : 0;
        new_id.replaced_check = old_id.check;
        new_id.check = df_slot_check(new_slot);
        if (p.new_live) raw->count = 2;
        if (p.old_empty) {
            old_slot.source[0] = '\0';
            old_id.check = 0;
        }
        EXPECT_EQ(df_close(a.release()), 0);
        EXPECT_EQ(df_flush(), 0);
        EXPECT_EQ(contents(dir), p.end);
        EXPECT_EQ(live_entries(), std::vector<dftest::Entry>{});
    }
}

}  // namespace
