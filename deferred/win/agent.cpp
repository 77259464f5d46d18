// The seam's part for the agent on Windows: not written yet, so the
// module never starts an agent there and entries wait for a close.
#include <cerrno>

#include "platform_agent.h"

bool df_os_agent_installed() { return false; }
bool df_os_may_start_agent() { return false; }
int32_t df_os_process_id() { return 0; }
uint64_t df_os_process_stamp(int32_t /*id*/) { return 0; }
int df_os_start_agent(const char * /*table*/) { return ENOENT; }
void df_os_wake_agent(const char * /*table*/) {}
