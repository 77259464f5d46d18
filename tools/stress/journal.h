// What the stress workers asked of the module, kept in memory shared with
// the controller so that it survives a worker killed at any instruction.
#ifndef DEFERRED_STRESS_JOURNAL_H
#define DEFERRED_STRESS_JOURNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dfstress {

// What became of one operation.  A worker writes `tried` before it calls
// the wrapper and the outcome after; one killed in between leaves `tried`,
// and the operation may or may not have been recorded.
enum class Outcome : std::uint8_t { kUntried, kTried, kDeferred, kDone, kRefused };

// The two operations of one round: removal of the round's "u" file and
// rename of its "m" file to its "t" name.
struct RoundLog {
    std::atomic<std::uint8_t> removal;
    std::atomic<std::uint8_t> rename;
};

// Where a worker slot stands.  A replacement starts after the round its
// predecessor was in, so a kill costs at most that round.
struct SlotLog {
    std::atomic<std::int32_t> round;     // the round begun last; -1 before the first
    std::atomic<std::int32_t> finished;  // 1 once every round is done
};

// The shared record of P slots of N rounds each, made before the workers
// are forked (an anonymous shared mapping: it ends with the last process).
class Journal {
public:
    Journal(int processes, int rounds);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    int processes() const { return processes_; }
    int rounds() const { return rounds_; }
    SlotLog &slot(int s) const { return slots_[s]; }
    RoundLog &round(int s, int r) const { return rounds_log_[static_cast<std::size_t>(s) * rounds_ + r]; }

private:
    int processes_;
    int rounds_;
    std::size_t size_;
    void *memory_;
    SlotLog *slots_;
    RoundLog *rounds_log_;
};

// The files of each round, under one work directory: <dir>/s<slot>/r<round>.u
// (removed), .m (renamed) and .t (the new name, which may already exist).
class Names {
public:
    explicit Names(std::string dir) : dir_(std::move(dir)) {}
    const std::string &dir() const { return dir_; }
    std::string slot_dir(int s) const { return dir_ + "/s" + std::to_string(s); }
    std::string file(int s, int r, char kind) const { return slot_dir(s) + "/r" + std::to_string(r) + "." + kind; }
    // What the "m" file holds, so that its arrival under the new name is
    // told apart from any other file there.
    static std::string moved_content(int s, int r) { return "m " + std::to_string(s) + " " + std::to_string(r) + "\n"; }
    static constexpr const char *kOldTarget = "old\n";

    // The slot, round and kind a path of this run names; false otherwise.
    bool parse(const char *path, int *s, int *r, char *kind) const;

private:
    std::string dir_;
};

}  // namespace dfstress

#endif  // DEFERRED_STRESS_JOURNAL_H
