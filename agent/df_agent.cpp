// df_agent: carries out the entries of one user's table while no process
// uses the module, as each file's last holder lets go of it.
//
// Started by the module (agent.cpp, and the platform's part of the seam)
// with its version and the table's name; ends at once when either is not
// its own, when it would act with other rights than its user's own, or
// when another live agent serves the table.  Otherwise it registers in the
// table's companion and goes round: a walk (df_flush: the same identity
// checks as any close's walk), then a wait until something may have
// changed (wait.h: inotify on Linux, retries that back off on Windows).
// It ends once the table has stayed empty for kIdle.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "agent.h"
#include "deferred/deferred.h"
#include "platform_agent.h"
#include "wait.h"

namespace {

using df_agent::Waiter;

// While the lock is busy, or a round could not read the table.
constexpr int kBusyMs = 50;
constexpr std::chrono::milliseconds kIdle{2000};

std::string own_version() {
    return std::to_string(DF_VERSION_MAJOR) + "." + std::to_string(DF_VERSION_MINOR) + "." +
           std::to_string(DF_VERSION_PATCH);
}

// One agent's rounds: walk and wait, until the table has stayed empty.
class Agent {
public:
    explicit Agent(Waiter *waiter) : waiter_(waiter) {}

    // 0 once it has retired.
    int serve() {
        for (;;) {
            const int timeout_ms = round();
            if (timeout_ms == kRetired) return 0;
            waiter_->wait(timeout_ms);
        }
    }

private:
    static constexpr int kRetired = -2;

    // One round: the waiter sees what is pending before the walk, so that
    // a holder that lets go during or after the walk ends the next wait;
    // an entry added meanwhile does so by its own wake.  Returns how long
    // to wait (-1: until something happens), or kRetired.
    int round() {
        PendingTable table{};
        if (df_snapshot(&table) != 0) return kBusyMs;
        waiter_->before_walk(table);
        (void)df_flush();
        if (df_snapshot(&table) != 0) return 0;
        const int longest = waiter_->after_walk(table);
        const auto now = std::chrono::steady_clock::now();
        if (table.count > 0) {
            empty_since_ = now;
            return longest;
        }
        if (now - empty_since_ >= kIdle) {
            const int retired = df_agent_retire();
            return retired == 0 || retired == ESRCH ? kRetired : 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kIdle - (now - empty_since_));
        return std::min(longest < 0 ? INT_MAX : longest, static_cast<int>(left.count()) + 1);
    }

    Waiter *waiter_;
    std::chrono::steady_clock::time_point empty_since_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char **argv) {
    df_agent::prepare_process();
    if (argc != 3 || own_version() != argv[1]) return 2;
    if (!df_os_may_start_agent()) return 2;
    char table_name[256];
    if (df_table_name(table_name, sizeof table_name) != 0 || std::strcmp(table_name, argv[2]) != 0) return 2;

    Waiter waiter(table_name);
    if (df_attach() != 0) return 1;
    if (df_agent_register() != 0) return 0;
    // Its recorder most likely closes the file soon, through the module:
    // that close's walk goes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(df_agent::kYieldMs));
    Agent agent(&waiter);
    return agent.serve();
}
