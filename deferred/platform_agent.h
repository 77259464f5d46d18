// The seam's part for the agent: what each platform spells its own way to
// tell a live process, to start the agent program detached from the
// caller, and to wake an agent that waits.  One implementation per
// operating system: unix/agent_linux.cpp (Linux), win/agent.cpp.
#ifndef DEFERRED_PLATFORM_AGENT_H
#define DEFERRED_PLATFORM_AGENT_H

#include <cstddef>
#include <cstdint>

// True when this process may start an agent: it acts with its own rights
// only (real and effective ids equal; on Windows, no impersonation).
bool df_os_may_start_agent();

// True when an agent program is installed where this process's module
// looks for it (see df_os_start_agent).  Looked up once per process.
bool df_os_agent_installed();

// The id of this process.
std::int32_t df_os_process_id();

// The platform's stamp of the start of the live process `id` (on Linux its
// start time in clock ticks since boot), 0 when no such process lives.  A
// process id and its stamp name one process, never a later one that
// reuses the id.
std::uint64_t df_os_process_stamp(std::int32_t id);

// Starts the agent program for the table named `table`, detached from the
// caller: not its child, in a session of its own, with no descriptor of
// the caller's.  Returns once the start is under way, never waiting for
// the agent itself.  0, ENOENT when no agent program is installed where
// this module's file is, or the error of the start.
int df_os_start_agent(const char *table);

// Tells an agent that waits on the table named `table` that an entry was
// added; nothing else sees it.
void df_os_wake_agent(const char *table);

#endif  // DEFERRED_PLATFORM_AGENT_H
