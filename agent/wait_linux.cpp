// The agent's waiting on Linux: one inotify instance.  It watches the close
// of any pending file (IN_CLOSE_WRITE, IN_CLOSE_NOWRITE), its removal or
// move, and a change of the table object's times, which a deferral makes
// to wake the agent (a write into shared memory raises no event).  A
// pending file it cannot watch (no read access, no watch left), or no
// inotify instance at all, makes it walk every kPollMs instead until that
// entry is gone.  Nothing is polled while nothing changes.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "wait.h"

namespace df_agent {

namespace {

constexpr int kPollMs = 50;
constexpr uint32_t kEvents =
    IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_DONT_FOLLOW;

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

}  // namespace

// Signals as a fresh program has them: the starter blocked all of them
// across the start, and an ignored one stays ignored across exec.
void prepare_process() {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

struct Waiter::State {
    explicit State(int fd) : inotify(fd), watches(fd) {}
    int inotify;
    bool woken = false;  // the table object's times are watched
    bool watched = false;
    Watches watches;
};

Waiter::Waiter(const char *table) : state_(new State(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))) {
    // The table's object, whose times a deferral touches to wake this.
    const std::string object = std::string("/dev/shm") + table;
    state_->woken = state_->inotify >= 0 && inotify_add_watch(state_->inotify, object.c_str(), IN_ATTRIB) >= 0;
}

Waiter::~Waiter() {
    if (state_->inotify >= 0) close(state_->inotify);
}

void Waiter::before_walk(const PendingTable &table) {
    state_->watched = state_->woken && state_->watches.follow(table);
}

int Waiter::after_walk(const PendingTable & /*table*/) { return state_->watched ? -1 : kPollMs; }

// Waits for an event and reads every event queued; after one it lets
// kYieldMs pass first.
void Waiter::wait(int timeout_ms) {
    if (state_->inotify < 0) {
        poll(nullptr, 0, timeout_ms);
        return;
    }
    pollfd ready{state_->inotify, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return;
    poll(nullptr, 0, kYieldMs);
    alignas(inotify_event) char buffer[8192];
    while (read(state_->inotify, buffer, sizeof buffer) > 0) {}
}

}  // namespace df_agent
