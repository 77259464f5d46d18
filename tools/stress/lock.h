// The table's lock as the stress controller watches it: who owns it, and
// how soon it is owned again after its owner was killed.
#ifndef DEFERRED_STRESS_LOCK_H
#define DEFERRED_STRESS_LOCK_H

#include <sys/types.h>

#include <chrono>

#include "deferred/deferred.h"
#include "platform.h"

namespace dfstress {

class LockWatch {
public:
    // Maps the table and its lock of this process's table namespace; the
    // table must exist.
    LockWatch();

    // The thread id of the lock's owner, 0 when nobody owns it (also after
    // its owner died, until the next process takes it over).
    pid_t owner() const;

    // Waits until some process owns the lock again after its owner was
    // killed at `killed`, standing ready to take it itself, and returns how
    // long that took.  Gives up after `limit`.
    std::chrono::microseconds time_to_next_owner(std::chrono::steady_clock::time_point killed,
                                                 std::chrono::microseconds limit) const;

    // The table as it stands, count and slots unrepaired, read under the lock.
    PendingTable read_raw() const;

private:
    DfAttachment shared_{};
};

}  // namespace dfstress

#endif  // DEFERRED_STRESS_LOCK_H
