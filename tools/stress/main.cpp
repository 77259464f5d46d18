// df_stress: processes doing real deferral work on one isolated table under
// the refusing platform's emulation, while a controller kills them with
// SIGKILL at random moments, some of them while they own the table's lock,
// and starts replacements.  At the end it checks that nothing was lost,
// invented or carried out to another effect, and prints one line:
//
//   stress: processes=P rounds=N deferred=D kills=K kills_holding_lock=H lost=L corrupt=C max_lock_wait_ms=W
//
// It exits 1 when L or C is not 0 or W is over 1,000, 2 on a usage error.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deferred/deferred.h"
#include "journal.h"
#include "lock.h"
#include "preload.h"
#include "verify.h"
#include "worker.h"

namespace {

using dfstress::Journal;
using dfstress::Names;
using dfstress::Tally;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longest time from a lock owner's death to the next owner that passes.
constexpr microseconds kLockWaitLimit = milliseconds(1000);

struct Options {
    int processes = 16;
    int rounds = 1000;
    int kill_every_ms = 10;  // mean time between two kills
    std::uint64_t seed = 0;
    bool keep_files = false;
    bool private_namespace = true;
    std::string emulation = DF_STRESS_EMULATION;
};

void usage() {
    std::fprintf(stderr,
                 "usage: df_stress [--processes P] [--rounds N | --long] [--kill-every MS] [--seed S]\n"
                 "                 [--keep-files] [--no-namespace] [--emulation LIBRARY]\n"
                 "  defaults: 16 processes, 1000 rounds (--long: 10000), a kill every 10 ms on average\n");
}

bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        auto number = [&](long low, long high, long *out) {
            if (!has_value) return false;
            char *end = nullptr;
            *out = std::strtol(argv[++i], &end, 10);
            return *end == '\0' && *out >= low && *out <= high;
        };
        long value = 0;
        if (arg == "--processes" && number(1, 256, &value)) {
            options->processes = static_cast<int>(value);
        } else if (arg == "--rounds" && number(1, 1000000, &value)) {
            options->rounds = static_cast<int>(value);
        } else if (arg == "--long") {
            options->rounds = 10000;
        } else if (arg == "--kill-every" && number(1, 100000, &value)) {
            options->kill_every_ms = static_cast<int>(value);
        } else if (arg == "--seed" && number(0, 0x7fffffff, &value)) {
            options->seed = static_cast<std::uint64_t>(value);
        } else if (arg == "--keep-files") {
            options->keep_files = true;
        } else if (arg == "--no-namespace") {
            options->private_namespace = false;
        } else if (arg == "--emulation" && has_value) {
            options->emulation = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// Runs this program again with the emulation preloaded, once.
void run_under_emulation(char **argv, const Options &options) {
    if (dfemulation::preloads(std::getenv("LD_PRELOAD"), options.emulation)) return;
    if (access(options.emulation.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "stress: cannot read the emulation %s\n", options.emulation.c_str());
        std::exit(2);
    }
    setenv("LD_PRELOAD", dfemulation::preload_value(options.emulation).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("stress: execv /proc/self/exe");
    std::exit(2);
}

bool write_text(const char *path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

pid_t run_pid = 0;        // the run, seen from the process that waits for it
bool waited_for = false;  // this process is the run, and another waits for it

void stop_run(int /*signal*/) {
    if (run_pid > 0) kill(run_pid, SIGKILL);
}

// The emulation looks through the descriptors of every process it can see,
// which on a busy machine costs milliseconds a call.  In a process namespace
// of its own, with its own /proc, the run sees only its own processes.
// Returns true in the namespace's first process, which does the run; the
// process that made the namespace waits for it, returns false and sets
// *status to the run's exit status.  Where no namespace can be made the
// run happens in this process (true).
bool enter_private_namespace(int *status) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        // Without privilege, a user namespace of one's own can do it, with
        // the same user and group ids inside.
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0 || !write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            std::fprintf(stderr, "stress: no process namespace of its own; the emulation sees every process\n");
            return true;
        }
    }
    run_pid = fork();
    if (run_pid < 0) {
        std::perror("stress: fork");
        *status = 1;
        return false;
    }
    if (run_pid == 0) {
        waited_for = true;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::fprintf(
                stderr, "stress: no /proc of its own (%s); the emulation sees every process\n", std::strerror(errno));
        }
        return true;
    }
    // An interrupted run still ends here, so that its files and table go.
    signal(SIGINT, stop_run);
    signal(SIGTERM, stop_run);
    int raw = 0;
    while (waitpid(run_pid, &raw, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(raw)) std::fprintf(stderr, "stress: the run ended by signal %d\n", WTERMSIG(raw));
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
    return false;
}

// The run itself: workers, kills, replacements, and the evidence.
class Controller {
public:
    Controller(const Options &options, const std::string &dir)
        : options_(options),
          journal_(options.processes, options.rounds),
          names_(dir),
          verifier_(journal_, names_),
          random_(options.seed),
          pids_(options.processes, 0) {}

    int run() {
        if (df_attach() != 0) {
            std::fprintf(stderr, "stress: cannot create the table\n");
            return 1;
        }
        dfstress::LockWatch lock;
        for (int s = 0; s < options_.processes; ++s) start(s);
        while (live() > 0) {
            pause_before_kill();
            reap_finished();
            if (live() == 0) break;
            kill_one(lock);
        }
        // Everything is closed now: the workers have ended.  A final flush
        // carries out what the last of them left.
        df_flush();
        const PendingTable table = lock.read_raw();
        verifier_.check_table(table, true, &tally_);
        verifier_.check_files(table, &tally_);
        const long wait_ms = static_cast<long>((longest_wait_.count() + 999) / 1000);
        std::printf(
            "stress: processes=%d rounds=%d deferred=%ld kills=%ld kills_holding_lock=%ld lost=%ld "
            "corrupt=%ld max_lock_wait_ms=%ld\n",
            options_.processes,
            options_.rounds,
            tally_.deferred,
            kills_,
            kills_holding_lock_,
            tally_.lost,
            tally_.corrupt,
            wait_ms);
        std::fflush(stdout);
        return tally_.lost != 0 || tally_.corrupt != 0 || longest_wait_ > kLockWaitLimit ? 1 : 0;
    }

private:
    void start(int s) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("stress: fork");
            ++tally_.corrupt;
            return;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(dfstress::run_worker(journal_, names_, s, options_.seed));
        }
        pids_[s] = pid;
    }

    int live() const {
        return static_cast<int>(std::count_if(pids_.begin(), pids_.end(), [](pid_t p) { return p != 0; }));
    }

    int slot_of(pid_t pid) const {
        const auto at = std::find(pids_.begin(), pids_.end(), pid);
        return at == pids_.end() ? -1 : static_cast<int>(at - pids_.begin());
    }

    // A worker that ended by itself: done, or failed (which is counted).
    void ended(int s, int raw) {
        pids_[s] = 0;
        if (!(WIFEXITED(raw) && WEXITSTATUS(raw) == 0 && journal_.slot(s).finished.load() == 1)) {
            std::fprintf(stderr, "stress: worker %d ended by itself with status %d\n", s, raw);
            ++tally_.corrupt;
        }
    }

    void reap_finished() {
        for (int s = 0; s < options_.processes; ++s) {
            int raw = 0;
            if (pids_[s] != 0 && waitpid(pids_[s], &raw, WNOHANG) == pids_[s]) ended(s, raw);
        }
    }

    void pause_before_kill() {
        std::uniform_int_distribution<int> pause(0, 2000 * options_.kill_every_ms);
        std::this_thread::sleep_for(microseconds(pause(random_)));
    }

    // Every second kill aims at the lock's owner: it is caught with SIGSTOP,
    // and counts as holding the lock when, stopped, it still owns it.
    pid_t catch_owner(const dfstress::LockWatch &lock, bool *holding) {
        const auto until = steady_clock::now() + milliseconds(200);
        while (steady_clock::now() < until) {
            const pid_t owner = lock.owner();
            const int s = owner != 0 ? slot_of(owner) : -1;
            if (s < 0) {
                std::this_thread::yield();
                continue;
            }
            kill(owner, SIGSTOP);
            int raw = 0;
            if (waitpid(owner, &raw, WUNTRACED) != owner) continue;
            if (!WIFSTOPPED(raw)) {
                ended(s, raw);
                continue;
            }
            // Read again: between the read above and the stop it may have
            // let the lock go.  cppcheck cannot see the shared lock word
            // change, and takes the comparison for always true.
            // cppcheck-suppress knownConditionTrueFalse
            *holding = lock.owner() == owner;
            return owner;
        }
        return 0;
    }

    void kill_one(const dfstress::LockWatch &lock) {
        bool holding = false;
        pid_t target = kills_ % 2 == 0 ? catch_owner(lock, &holding) : 0;
        if (target == 0) {
            std::vector<pid_t> alive;
            for (pid_t p : pids_) {
                if (p != 0) alive.push_back(p);
            }
            if (alive.empty()) return;
            target = alive[std::uniform_int_distribution<std::size_t>(0, alive.size() - 1)(random_)];
        }
        const int s = slot_of(target);
        kill(target, SIGKILL);
        const auto killed = steady_clock::now();
        int raw = 0;
        while (waitpid(target, &raw, 0) < 0 && errno == EINTR) {}
        if (!(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL)) {
            ended(s, raw);  // it ended by itself just before
            return;
        }
        pids_[s] = 0;
        ++kills_;
        if (holding) {
            ++kills_holding_lock_;
            longest_wait_ = std::max(longest_wait_, lock.time_to_next_owner(killed, 10 * kLockWaitLimit));
        }
        verifier_.check_table(lock.read_raw(), false, &tally_);
        if (journal_.slot(s).finished.load() == 0) start(s);
    }

    const Options &options_;
    Journal journal_;
    Names names_;
    dfstress::Verifier verifier_;
    std::mt19937_64 random_;
    std::vector<pid_t> pids_;
    Tally tally_;
    long kills_ = 0;
    long kills_holding_lock_ = 0;
    microseconds longest_wait_{0};
};

// The table's objects of this run's namespace, removed at the end.
void remove_table() {
    char table[256];
    if (df_table_name(table, sizeof table) != 0) return;
    const std::string prefix = table + 1;  // without shm_open's leading slash
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) shm_unlink(("/" + name).c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    run_under_emulation(argv, options);
    if (options.seed == 0) {
        std::random_device device;
        options.seed = device() % 0x7fffffff + 1;
    }
    // An isolated table: the user's own is never touched.
    unsigned random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
    const std::string space = "stress-" + std::to_string(random);
    setenv("DF_TABLE_NAMESPACE", space.c_str(), 1);

    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/df-stress-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("stress: mkdtemp");
        return 1;
    }
    char dir[PATH_MAX];
    if (realpath(pattern.c_str(), dir) == nullptr) {
        std::perror("stress: realpath");
        return 1;
    }
    std::fprintf(stderr, "stress: seed %llu, files in %s\n", static_cast<unsigned long long>(options.seed), dir);

    int rc = 1;
    if (!options.private_namespace || enter_private_namespace(&rc)) {
        try {
            Controller controller(options, dir);
            rc = controller.run();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "stress: %s\n", error.what());
            rc = 1;
        }
        if (waited_for) return rc;  // the waiting process cleans up
    }
    remove_table();
    if (!options.keep_files) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return rc;
}
