// Starting the agent on demand, and its registration in the companion.
//
// At most one agent serves a table: it registers under the table's lock,
// and only when the process registered before it is no longer alive (its
// id and start stamp no longer name a live process).  A deferral that
// finds no live agent, and would find an agent program to start, asks for
// a start and records when it did, so that the deferrals of the next
// kStartPatienceMs leave the start to that one agent; an agent that never
// comes (of another version, killed at once) is asked for again after
// that.  The one who asks pays
// for the start (a clone that ends at once), never for the agent's work.
#include <cerrno>
#include <cstring>

#include "agent.h"
#include "platform_agent.h"
#include "table.h"

namespace {

const char *const kSwitchVariable = "DF_AGENT";
const uint32_t kStartPatienceMs = 2000;

// Off with the build option, or with DF_AGENT set to 0 or "off".
bool switched_off() {
#ifdef DF_AGENT_DISABLED
    return true;
#else
    char value[8];
    if (df_os_getenv(kSwitchVariable, value, sizeof value) != 0) return false;
    return std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0;
#endif
}

uint32_t now_ms() { return static_cast<uint32_t>(df_os_now_ms()); }
uint32_t asked_at(const DfCompanion *companion) { return static_cast<uint32_t>(df_os_load(&companion->agent_asked)); }

// The agent registered in the companion, when it still lives; else 0.
int32_t live_agent(const DfCompanion *companion) {
    const int32_t id = df_os_load(&companion->agent_id);
    if (id == 0 || companion->agent_stamp == 0) return 0;
    return df_os_process_stamp(id) == companion->agent_stamp ? id : 0;
}

}  // namespace

DfAgentStep df_agent_after_add(DfAttachment *shared) {
    DfCompanion *companion = shared->companion;
    if (live_agent(companion) != 0) return DF_AGENT_WAKE;
    // A process that would find no agent to start asks for none, so that
    // it never holds up one that would.
    if (switched_off() || !df_os_may_start_agent() || !df_os_agent_installed()) return DF_AGENT_NOTHING;
    const uint32_t now = now_ms();
    const uint32_t asked = asked_at(companion);
    if (asked != 0 && now - asked < kStartPatienceMs) return DF_AGENT_NOTHING;
    df_os_store(&companion->agent_asked, static_cast<int32_t>(now == 0 ? 1 : now));
    return DF_AGENT_START;
}

void df_agent_act(DfAgentStep step) {
    if (step == DF_AGENT_NOTHING) return;
    const int saved = errno;
    char name[256];
    if (df_table_name(name, sizeof name) == 0) {
        if (step == DF_AGENT_WAKE) {
            df_os_wake_agent(name);
        } else {
            (void)df_os_start_agent(name);
        }
    }
    errno = saved;
}

int df_agent_register() {
    DfAttachment *shared = nullptr;
    const int rc = df_table_lock(true, &shared);
    if (rc != 0) return rc;
    DfCompanion *companion = shared->companion;
    const int32_t self = df_os_process_id();
    const int32_t serving = live_agent(companion);
    int result = 0;
    if (serving != 0 && serving != self) {
        result = EEXIST;
    } else {
        companion->agent_stamp = df_os_process_stamp(self);
        df_os_store(&companion->agent_id, self);
        // A later death of this agent is then seen by the next deferral.
        df_os_store(&companion->agent_asked, 0);
    }
    df_table_unlock(shared);
    return result;
}

int df_agent_retire() {
    DfAttachment *shared = nullptr;
    const int rc = df_table_lock(true, &shared);
    if (rc != 0) return rc;
    DfCompanion *companion = shared->companion;
    int result = 0;
    if (df_os_load(&companion->agent_id) != df_os_process_id()) {
        result = ESRCH;
    } else if (df_os_load(&shared->table->count) != 0) {
        result = EAGAIN;
    } else {
        df_os_store(&companion->agent_id, 0);
        companion->agent_stamp = 0;
    }
    df_table_unlock(shared);
    return result;
}

extern "C" int df_agent_id(void) {
    DfAttachment *shared = nullptr;
    const int saved = errno;
    const int rc = df_table_lock(false, &shared);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    const int32_t id = live_agent(shared->companion);
    df_table_unlock(shared);
    errno = saved;
    return id;
}
