// The agent's waiting, one implementation per platform: wait_linux.cpp
// (inotify), wait_win.cpp (an event, and retries that back off).  The
// rounds around it are df_agent.cpp's.
#ifndef DEFERRED_AGENT_WAIT_H
#define DEFERRED_AGENT_WAIT_H

#include <memory>

#include "deferred/deferred.h"

namespace df_agent {

// How long the agent lets pass after a wake before it walks: a holder that
// closed through the module walks at once itself, and the agent's walk
// would only take the lock from under it.
constexpr int kYieldMs = 5;

// Puts the process as a fresh program has it (the starter may have left
// signals blocked).
void prepare_process();

class Waiter {
public:
    // Made before the agent registers, so that a deferral that sees the
    // registration can wake it.
    explicit Waiter(const char *table);
    ~Waiter();
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    // Before a walk, with what is pending: what changes later must end the
    // wait that follows.
    void before_walk(const PendingTable &table);
    // After the walk, with what is still pending: how long the next wait
    // may last at most (-1: until something happens).
    int after_walk(const PendingTable &table);
    // Waits until something may have changed, at most `timeout_ms` (-1:
    // without limit).
    void wait(int timeout_ms);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace df_agent

#endif  // DEFERRED_AGENT_WAIT_H
