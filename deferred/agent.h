// The agent: a process of the table's user that carries entries out while
// no process uses the module.  The module starts it when it records an
// entry and no agent serves the table (agent.cpp); the program
// (agent/df_agent.cpp) registers, walks and waits.
#ifndef DEFERRED_AGENT_H
#define DEFERRED_AGENT_H

#include "platform.h"

// What an add does about the agent once it has let go of the lock.
enum DfAgentStep {
    DF_AGENT_NOTHING,  // switched off, not allowed, or a start under way
    DF_AGENT_WAKE,     // an agent serves the table: tell it
    DF_AGENT_START     // none does: start one
};

// Decides, lock held, after an entry was recorded; records a start asked for.
DfAgentStep df_agent_after_add(DfAttachment *shared);

// Does what was decided, lock released.  Keeps errno.
void df_agent_act(DfAgentStep step);

// For the agent program.  Registers the calling process as the agent of
// its table unless a live agent serves it: 0, EEXIST when one does, or
// the error of reaching the table.
int df_agent_register();

// Unregisters the calling process when the table is empty and it is still
// the table's agent: 0 when it did (the agent may end), EAGAIN when
// entries are pending, ESRCH when another process is the agent now, or
// the error of reaching the table.
int df_agent_retire();

#endif  // DEFERRED_AGENT_H
