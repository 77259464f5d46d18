// The stress run's evidence: the table and the files checked against what
// the workers asked for and were told.
#ifndef DEFERRED_STRESS_VERIFY_H
#define DEFERRED_STRESS_VERIFY_H

#include <string>

#include "deferred/deferred.h"
#include "journal.h"

namespace dfstress {

struct Tally {
    long deferred = 0;  // operations a wrapper reported as deferred
    long lost = 0;      // of those, neither carried out nor still in the table
    long corrupt = 0;   // broken rules: see the checks below
};

class Verifier {
public:
    Verifier(const Journal &journal, const Names &names) : journal_(journal), names_(names) {}

    // A table as read under its lock.  `count` must be within 0..100 and
    // every live slot well formed and the record of an operation a worker
    // tried (nothing invented).  While workers still run (`settled` false) a
    // slot whose source reads empty is allowed: a flusher killed while
    // moving that slot leaves it so, and the next flush drops it.  Each
    // breach adds to `corrupt`.
    void check_table(const PendingTable &table, bool settled, Tally *tally) const;

    // After every worker ended and a final flush, with the table as it was
    // left: every operation's files show the effect its outcome allows.
    void check_files(const PendingTable &table, Tally *tally) const;

private:
    // The files of round `r` of slot `s`, for each of its two operations.
    void check_removal(const PendingTable &table, int s, int r, Tally *tally) const;
    void check_rename(const PendingTable &table, int s, int r, Tally *tally) const;
    void report(const std::string &what) const;

    const Journal &journal_;
    const Names &names_;
    mutable int reported_ = 0;
};

}  // namespace dfstress

#endif  // DEFERRED_STRESS_VERIFY_H
