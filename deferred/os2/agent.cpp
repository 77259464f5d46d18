// The seam's part for the agent on OS/2: none is started, as on Windows
// today, so an entry waits for a close through the module (in any program
// that shares the table) and is lost if the table ends with its last
// user.  No agent registers, so no process's stamp is ever asked for: the
// platform offers none that tells a process from a later one given its id.
#include <cerrno>

#include "../platform_agent.h"
#include "os2.h"

bool df_os_agent_installed() { return false; }
bool df_os_may_start_agent() { return false; }

int32_t df_os_process_id() {
    PTIB thread = NULL;
    PPIB process = NULL;
    if (DF_OS2_CALL(DfGetInfoBlocksCall, DF_OS2_GET_INFO_BLOCKS)(&thread, &process) != NO_ERROR || process == NULL) {
        return 0;
    }
    return static_cast<int32_t>(process->pib_ulpid);
}

uint64_t df_os_process_stamp(int32_t id) {
    (void)id;
    return 0;
}

int df_os_start_agent(const char *table) {
    (void)table;
    return ENOENT;
}

void df_os_wake_agent(const char *table) { (void)table; }
