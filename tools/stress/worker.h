// One stress worker: rounds of real deferral work on real files.
#ifndef DEFERRED_STRESS_WORKER_H
#define DEFERRED_STRESS_WORKER_H

#include <cstdint>

#include "journal.h"

namespace dfstress {

// Runs the rounds of slot `s` from the one after the slot's last begun
// round to the end, then closes what it still holds.  Returns the exit
// status for the worker process: 0, or 3 when its files cannot be made.
int run_worker(const Journal &journal, const Names &names, int s, std::uint64_t seed);

}  // namespace dfstress

#endif  // DEFERRED_STRESS_WORKER_H
