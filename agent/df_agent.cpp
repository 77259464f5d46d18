// df_agent: carries out the entries of one user's table while no process
// uses the module, as each file's last holder lets go of it.
//
// Started by the module (agent.cpp, unix/agent_linux.cpp) with its version and
// the table's name; ends at once when either is not its own, when its
// real and effective ids differ, or when another live agent serves the
// table.  Otherwise it registers in the table's companion and goes round:
// a walk (df_flush: the same identity checks as any close's walk), then a
// wait until something may have changed.  On Linux it waits on inotify:
// the close of any pending file (IN_CLOSE_WRITE, IN_CLOSE_NOWRITE), its
// removal or move, and a change of the table object's times, which a
// deferral makes to wake it (a write into shared memory raises no event).
// A pending file it cannot watch (no read access, no watch left) makes it
// walk every kPollMs instead until that entry is gone.  It ends once the
// table has stayed empty for kIdleMs.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "agent.h"
#include "deferred/deferred.h"

namespace {

constexpr int kPollMs = 50;
constexpr int kYieldMs = 5;
constexpr std::chrono::milliseconds kIdle{2000};
constexpr uint32_t kEvents =
    IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_DONT_FOLLOW;

std::string own_version() {
    return std::to_string(DF_VERSION_MAJOR) + "." + std::to_string(DF_VERSION_MINOR) + "." +
           std::to_string(DF_VERSION_PATCH);
}

// Signals as a fresh program has them: the starter blocked all of them
// across the start, and an ignored one stays ignored across exec.
void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The watches on the pending files, by path.
class Watches {
public:
    explicit Watches(int inotify) : inotify_(inotify) {}

    // Watches exactly the sources of `table`'s entries; false when one of
    // them could not be watched.
    bool follow(const PendingTable &table) {
        std::set<std::string> wanted;
        for (int i = 0; i < table.count; ++i) {
            const PendingEntry &entry = table.entries[i];
            if (std::memchr(entry.source, '\0', sizeof entry.source) != nullptr) wanted.insert(entry.source);
        }
        for (auto it = by_path_.begin(); it != by_path_.end();) {
            if (wanted.count(it->first) == 0) {
                inotify_rm_watch(inotify_, it->second);
                it = by_path_.erase(it);
            } else {
                ++it;
            }
        }
        bool all = true;
        for (const std::string &path : wanted) {
            // Added again each round: a path may name another file now.
            const int wd = inotify_add_watch(inotify_, path.c_str(), kEvents);
            if (wd < 0) {
                by_path_.erase(path);
                all = false;
            } else {
                by_path_[path] = wd;
            }
        }
        return all;
    }

private:
    int inotify_;
    std::map<std::string, int> by_path_;
};

// Waits for an event, at most timeout_ms (-1: without limit), and reads
// every event queued.  After an event it lets kYieldMs pass first: a
// holder that closed through the module walks at once itself, and the
// agent's walk would only take the lock from under it.
void wait_for_change(int inotify, int timeout_ms) {
    pollfd ready{inotify, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return;
    poll(nullptr, 0, kYieldMs);
    alignas(inotify_event) char buffer[8192];
    while (read(inotify, buffer, sizeof buffer) > 0) {}
}

// One agent's rounds: watch, walk, wait, until the table has stayed empty.
class Agent {
public:
    Agent(int inotify, bool woken) : inotify_(inotify), woken_(woken), watches_(inotify) {}

    // 0 once it has retired, 1 when the table cannot be read any more.
    int serve() {
        for (;;) {
            const int timeout_ms = round();
            if (timeout_ms == kRetired) return 0;
            if (inotify_ < 0) {
                poll(nullptr, 0, timeout_ms);
            } else {
                wait_for_change(inotify_, timeout_ms);
            }
        }
    }

private:
    static constexpr int kRetired = -2;

    // One round: what is pending is watched before the walk, so that a
    // holder that lets go during or after the walk raises an event; an
    // entry added meanwhile raises one of its own (the wake).  Returns how
    // long to wait (-1: until an event), or kRetired.
    int round() {
        PendingTable table{};
        if (df_snapshot(&table) != 0) return kPollMs;  // the lock is busy: look again soon
        const bool watched = woken_ && watches_.follow(table);
        (void)df_flush();
        if (df_snapshot(&table) != 0) return 0;
        const auto now = std::chrono::steady_clock::now();
        if (table.count > 0) {
            empty_since_ = now;
            return watched ? -1 : kPollMs;
        }
        if (now - empty_since_ >= kIdle) {
            const int retired = df_agent_retire();
            return retired == 0 || retired == ESRCH ? kRetired : 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kIdle - (now - empty_since_));
        return std::min(watched ? INT32_MAX : kPollMs, static_cast<int>(left.count()) + 1);
    }

    int inotify_;
    bool woken_;
    Watches watches_;
    std::chrono::steady_clock::time_point empty_since_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char **argv) {
    reset_signals();
    if (argc != 3 || own_version() != argv[1]) return 2;
    if (getuid() != geteuid() || getgid() != getegid()) return 2;
    char table_name[256];
    if (df_table_name(table_name, sizeof table_name) != 0 || std::strcmp(table_name, argv[2]) != 0) return 2;

    const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The table's object, whose times a deferral touches to wake this.
    const std::string object = std::string("/dev/shm") + table_name;
    const bool woken = inotify >= 0 && inotify_add_watch(inotify, object.c_str(), IN_ATTRIB) >= 0;

    if (df_attach() != 0) return 1;
    if (df_agent_register() != 0) return 0;
    // Its recorder most likely closes the file soon, through the module:
    // that close's walk goes first.
    poll(nullptr, 0, kYieldMs);
    Agent agent(inotify, woken);
    return agent.serve();
}
