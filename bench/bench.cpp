// df_bench: what the module costs on top of the calls it wraps.
//
// Each figure compares a module call with its plain counterpart, both timed
// in this run over the same batch of work: only the calls themselves are on
// the clock (descriptors, files and entries are prepared off it).  The
// program reports its heap allocations and mappings over a million module
// calls, then ends with one "ratio NAME VALUE" line per figure, the median
// over the repetitions; parallel16/close is a throughput ratio, higher is
// better, the others are cost ratios, lower is better.
//
// The stuck figures (stuck1/close, stuck100/close, stuck100-own/close) time
// closes while 1 or 100 removals stay pending whose files the platform
// keeps refusing; "own" is the process that recorded them, the others a
// process that recorded nothing (a forked child recorded them).  The
// refusal is this program's own removal and rename, which refuse every
// name carrying a marker prefix at once, as for a file that stays open
// (see below).  flush100done/unlink100 times a walk that finishes 100
// entries against the same 100 removals made directly.
//
// The cost loop with held entries, the walk over them and the agent's
// figure come after these, timed by the harness every platform shares
// (loop.h); LinuxPlatform below is their part here.
//
// The table lives in a namespace of this run's own, never the user's table.
// Nothing here asserts a time: the figures are for reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "loop.h"
#include "platform.h"

// ---------------------------------------------------------------------------
// Heap allocations, counted for the memory report.  This program's malloc
// family counts every call and hands it to the C library's allocator.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<unsigned long> allocations{0};
void counted() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" void *malloc(std::size_t size) {
    counted();
    return __libc_malloc(size);
}
extern "C" void *calloc(std::size_t n, std::size_t size) {
    counted();
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, std::size_t size) {
    counted();
    return __libc_realloc(p, size);
}
extern "C" void *memalign(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
extern "C" void *aligned_alloc(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    counted();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

// ---------------------------------------------------------------------------
// A refusal that costs nothing.  This program puts its own unlink,
// unlinkat, rename and renameat in the module's system-call table in place
// of the C library's, and its plain calls go through the same functions.
// They pass every call through, except:
//  - a final name that begins with kStuck (the entries of the stuck figures,
//    files only this program makes, in its own directory) is refused
//    always, as for a file that stays open: EACCES for a removal, EBUSY for
//    a rename.  The directory is this program's own and writable by it, so
//    the platform's own test of whether a refusal means "open" holds;
//  - while a deferral is being measured every removal is refused (EACCES);
//  - while entries are being dropped every call reports the file gone
//    (ENOENT, so that a flush drops them without touching a file).
// Plain and module calls alike pass through these.
namespace {
enum UnlinkMode { kPass, kRefuse, kGone };
std::atomic<int> unlink_mode{kPass};
constexpr char kStuck[] = "df-bench-stuck-";

bool stuck_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *base = slash == nullptr ? path : slash + 1;
    return std::strncmp(base, kStuck, sizeof kStuck - 1) == 0;
}

// True, with errno set, when the call on `path` is to fail; `refusal` is
// the platform's answer for an open file.
bool refused(const char *path, int refusal, bool removal) {
    const int mode = unlink_mode.load(std::memory_order_relaxed);
    if (mode == kGone) {
        errno = ENOENT;
        return true;
    }
    if ((removal && mode == kRefuse) || (path != nullptr && stuck_name(path))) {
        errno = refusal;
        return true;
    }
    return false;
}

int refusing_unlink(const char *path) { return refused(path, EACCES, true) ? -1 : ::unlink(path); }

int refusing_unlinkat(int dir, const char *path, int flags) {
    return refused(path, EACCES, true) ? -1 : ::unlinkat(dir, path, flags);
}

int refusing_rename(const char *from, const char *to) {
    return refused(from, EBUSY, false) ? -1 : std::rename(from, to);
}

int refusing_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return refused(from, EBUSY, false) ? -1 : ::renameat(from_dir, from, to_dir, to);
}

template <typename Call>
bool replace(const char *name, Call call) {
    return df_os_set_syscall(name, reinterpret_cast<DfSyscallFunction>(call)) == 0;
}
}  // namespace

namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "df_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The run's working files, under one temporary directory.
struct Files {
    std::string dir;
    std::string file;                  // opened and closed
    std::string victim;                // the deferred removal's path
    std::vector<std::string> victims;  // kDeferrals more: a pending name stands for no file
    std::vector<std::string> dirs;     // 100 directories: removals that fail at once
    std::vector<std::string> stays;    // 100 files whose deferred removals stay
    std::vector<std::string> names;    // files to remove or rename
    std::vector<std::string> renamed;  // their other names
    std::vector<std::string> workers;  // one file per parallel process
    std::vector<std::string> stuck;    // 100 files whose removal stays refused
};
Files files;

constexpr int kBatch = 256;
constexpr int kDeferrals = 100;
constexpr int kProcesses = 16;
constexpr int kParallelBatch = 4096;

void make_file(const std::string &path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) die("create " + path);
    close(fd);
}

void prepare_files() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/df-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    char real[PATH_MAX];
    if (realpath(pattern.c_str(), real) == nullptr) die("realpath");
    files.dir = real;
    files.file = files.dir + "/opened.txt";
    files.victim = files.dir + "/deferred.txt";
    make_file(files.file);
    make_file(files.victim);
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) {
        files.dirs.push_back(files.dir + "/dir" + std::to_string(i));
        if (mkdir(files.dirs.back().c_str(), 0700) != 0) die("mkdir");
        files.stays.push_back(files.dir + "/stays" + std::to_string(i) + ".txt");
        make_file(files.stays.back());
    }
    for (int i = 0; i < kDeferrals; ++i) {
        files.victims.push_back(files.dir + "/deferred" + std::to_string(i) + ".txt");
        make_file(files.victims.back());
    }
    for (int i = 0; i < kBatch; ++i) {
        files.names.push_back(files.dir + "/file" + std::to_string(i) + ".txt");
        files.renamed.push_back(files.dir + "/file" + std::to_string(i) + ".bak");
    }
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) {
        files.stuck.push_back(files.dir + "/" + kStuck + std::to_string(i) + ".txt");
        make_file(files.stuck.back());
    }
    for (int i = 0; i < kProcesses; ++i) {
        files.workers.push_back(files.dir + "/worker" + std::to_string(i) + ".txt");
        make_file(files.workers.back());
    }
}

// ---------------------------------------------------------------------------
// The table, for checks around the measurements.
using dfbench::pending_count;

// Drops every entry, whatever it names, without touching a file.
void drop_all_entries() {
    unlink_mode.store(kGone);
    (void)df_flush();
    unlink_mode.store(kPass);
}

// ---------------------------------------------------------------------------
// Each figure is one benchmark whose iterations time a batch of plain
// calls and a batch of module calls in turn (the order alternating), so
// that both sides see the same machine.  A repetition's figure is the
// ratio of the median batch times of its two sides; the program reports
// the median over repetitions.  Each side returns the seconds its batch
// took on the clock; its setup stays off the clock.
using dfbench::median_of;

template <typename Plain, typename Module>
void run_pair(benchmark::State &state, int calls, bool throughput, Plain plain, Module module) {
    std::vector<double> plain_times;
    std::vector<double> module_times;
    bool plain_first = true;
    for (auto _ : state) {
        double p = 0;
        double m = 0;
        if (plain_first) {
            p = plain();
            m = module();
        } else {
            m = module();
            p = plain();
        }
        plain_times.push_back(p);
        module_times.push_back(m);
        state.SetIterationTime(p + m);
        plain_first = !plain_first;
    }
    const double p = median_of(plain_times) / calls * 1e9;
    const double m = median_of(module_times) / calls * 1e9;
    state.counters["plain_ns"] = p;
    state.counters["module_ns"] = m;
    if (p > 0 && m > 0) state.counters["ratio"] = throughput ? p / m : m / p;
    state.SetItemsProcessed(state.iterations() * 2 * calls);
}

// close and df_close of descriptors that are each the last reference to an
// open file, on an empty table.
template <bool kModule>
double close_batch() {
    int fds[kBatch];
    for (int &fd : fds) {
        fd = open(files.file.c_str(), O_RDONLY);
        if (fd < 0) die("open");
    }
    const double start = now();
    for (int fd : fds) benchmark::DoNotOptimize(kModule ? df_close(fd) : close(fd));
    return now() - start;
}

void bench_close(benchmark::State &state) { run_pair(state, kBatch, false, close_batch<false>, close_batch<true>); }

template <bool kModule>
double fclose_batch() {
    std::FILE *streams[kBatch];
    for (std::FILE *&stream : streams) {
        stream = std::fopen(files.file.c_str(), "r");
        if (stream == nullptr) die("fopen");
    }
    const double start = now();
    for (std::FILE *stream : streams) benchmark::DoNotOptimize(kModule ? df_fclose(stream) : std::fclose(stream));
    return now() - start;
}

void bench_fclose(benchmark::State &state) { run_pair(state, kBatch, false, fclose_batch<false>, fclose_batch<true>); }

// Removals and renames that succeed at once.
template <bool kModule>
double unlink_batch() {
    for (const auto &name : files.names) make_file(name);
    const double start = now();
    for (const auto &name : files.names) {
        const int rc = kModule ? df_unlink(name.c_str()) : refusing_unlink(name.c_str());
        if (rc != 0) die("unlink " + name);
    }
    return now() - start;
}

void bench_unlink(benchmark::State &state) { run_pair(state, kBatch, false, unlink_batch<false>, unlink_batch<true>); }

// Renames each file to its other name; the next batch renames it back.
bool forth = true;

template <bool kModule>
double rename_batch() {
    const auto &from = forth ? files.names : files.renamed;
    const auto &to = forth ? files.renamed : files.names;
    const double start = now();
    for (int i = 0; i < kBatch; ++i) {
        const int rc =
            kModule ? df_rename(from[i].c_str(), to[i].c_str()) : refusing_rename(from[i].c_str(), to[i].c_str());
        if (rc != 0) die("rename " + from[i]);
    }
    const double took = now() - start;
    forth = !forth;
    return took;
}

void bench_rename(benchmark::State &state) {
    for (const auto &name : files.names) make_file(name);
    for (const auto &name : files.renamed) unlink(name.c_str());
    forth = true;
    run_pair(state, kBatch, false, rename_batch<false>, rename_batch<true>);
    for (int i = 0; i < kBatch; ++i) {
        unlink(files.names[i].c_str());
        unlink(files.renamed[i].c_str());
    }
}

// The module's share of a deferral: df_unlink of a path whose removal is
// refused at no cost, so that what is timed is resolving the path and
// recording the entry, of 100 files (a second deferral of one path would
// find its name standing for no file).  Against one realpath of each.
double realpath_batch() {
    char resolved[PATH_MAX];
    const double start = now();
    for (int i = 0; i < kDeferrals; ++i) {
        if (realpath(files.victims[i].c_str(), resolved) == nullptr) die("realpath");
    }
    return now() - start;
}

double deferral_batch() {
    unlink_mode.store(kRefuse);
    const double start = now();
    for (int i = 0; i < kDeferrals; ++i) {
        if (df_unlink(files.victims[i].c_str()) != 0 || errno != 0) die("deferral not recorded");
    }
    const double took = now() - start;
    drop_all_entries();
    return took;
}

void bench_deferral(benchmark::State &state) {
    if (pending_count() != 0) {
        state.SkipWithError("the table is not empty");
        return;
    }
    run_pair(state, kDeferrals, false, realpath_batch, deferral_batch);
}

// A flush over 100 entries that all stay (their files refused as open, at
// no cost), against 100 removals that the kernel refuses (directories).
// Each entry's walk also opens and checks its directory and file.
double refused_batch() {
    const double start = now();
    for (const auto &dir : files.dirs) {
        if (refusing_unlink(dir.c_str()) == 0) die("unlink of a directory succeeded");
    }
    return now() - start;
}

double flush_batch() {
    unlink_mode.store(kRefuse);
    const double start = now();
    benchmark::DoNotOptimize(df_flush());
    const double took = now() - start;
    unlink_mode.store(kPass);
    return took;
}

void bench_flush(benchmark::State &state) {
    if (pending_count() != 0) {
        state.SkipWithError("the table is not empty");
        return;
    }
    for (const auto &file : files.stays) {
        if (df_add(file.c_str(), nullptr) != 0) die("df_add");
    }
    run_pair(state, 1, false, refused_batch, flush_batch);
    const int left = pending_count();
    drop_all_entries();
    if (left != DF_MAX_ENTRIES) state.SkipWithError("entries left the table");
}

// A walk that finishes 100 entries (their removals now succeed), against
// the same 100 removals made directly.  The entries are recorded off the
// clock by refused df_unlink calls, as a program records them.
constexpr int kDone = DF_MAX_ENTRIES;

double unlink100_batch() {
    for (int i = 0; i < kDone; ++i) make_file(files.names[i]);
    const double start = now();
    for (int i = 0; i < kDone; ++i) {
        if (refusing_unlink(files.names[i].c_str()) != 0) die("unlink " + files.names[i]);
    }
    return now() - start;
}

double flush_done_batch() {
    for (int i = 0; i < kDone; ++i) make_file(files.names[i]);
    unlink_mode.store(kRefuse);
    for (int i = 0; i < kDone; ++i) {
        if (df_unlink(files.names[i].c_str()) != 0 || errno != 0) die("deferral not recorded");
    }
    unlink_mode.store(kPass);
    const double start = now();
    benchmark::DoNotOptimize(df_flush());
    const double took = now() - start;
    if (pending_count() != 0 || std::filesystem::exists(files.names[0])) die("the walk left entries");
    return took;
}

void bench_flush_done(benchmark::State &state) {
    if (pending_count() != 0) {
        state.SkipWithError("the table is not empty");
        return;
    }
    run_pair(state, 1, false, unlink100_batch, flush_done_batch);
}

// Closes while `entries` removals stay pending whose files stay refused
// (kStuck), against plain closes.  The entries are recorded, by refused
// df_unlink calls, in this process (own) or in a child forked for it, so
// that this process itself has recorded nothing.
void record_stuck(int entries, bool own) {
    auto record = [entries] {
        for (int i = 0; i < entries; ++i) {
            if (df_unlink(files.stuck[i].c_str()) != 0 || errno != 0) return false;
        }
        return true;
    };
    if (own) {
        if (!record()) die("stuck deferral not recorded");
        return;
    }
    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) _exit(record() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("stuck deferral not recorded by the child");
}

void bench_stuck(benchmark::State &state, int entries, bool own) {
    if (pending_count() != 0) {
        state.SkipWithError("the table is not empty");
        return;
    }
    record_stuck(entries, own);
    run_pair(state, kBatch, false, close_batch<false>, close_batch<true>);
    const int left = pending_count();
    drop_all_entries();
    if (left != entries) state.SkipWithError("stuck entries left the table");
}

// ---------------------------------------------------------------------------
// The shared figures' platform part (loop.h): held entries are the kStuck
// files, refused at no cost; the other process is a forked child.
void pause_ms(int ms) {
    const timespec pause{0, ms == 0 ? 100000L : ms * 1000000L};
    nanosleep(&pause, nullptr);
}

class LinuxPlatform : public dfbench::Platform {
public:
    double now() override { return ::now(); }
    int open_loop_file() override { return open(files.file.c_str(), O_RDONLY); }
    int close_plain(int fd) override { return close(fd); }

    // A deferral not recorded ends the program (record_stuck).  Under the
    // refusal emulation (--loop_emulation) the held files are ordinary
    // ones that a forked holder keeps open.
    bool hold(int count, bool own, std::string *why) override {
        if (!emulated) {
            record_stuck(count, own);
            return true;
        }
        std::vector<std::string> held;
        for (int i = 0; i < count; ++i) {
            held.push_back(files.dir + "/held" + std::to_string(i) + ".txt");
            make_file(held.back());
        }
        if (!start_holder(held)) {
            *why = "the holder did not open the files";
            return false;
        }
        auto record = [&held] {
            return std::all_of(held.begin(), held.end(), [](const std::string &path) {
                return df_unlink(path.c_str()) == 0 && errno == 0;
            });
        };
        bool recorded = false;
        if (own) {
            recorded = record();
        } else {
            const pid_t child = fork();
            if (child < 0) die("fork");
            if (child == 0) _exit(record() ? 0 : 1);
            int status = 0;
            waitpid(child, &status, 0);
            recorded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!recorded) *why = "a removal of a held file was not deferred";
        return recorded;
    }

    // Forks the process that holds `held` open until release_ is closed;
    // true once it holds them all.
    bool start_holder(const std::vector<std::string> &held) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) die("pipe");
        holder_ = fork();
        if (holder_ < 0) die("fork");
        if (holder_ == 0) {
            close(ready[0]);
            close(release[1]);
            for (const auto &path : held) {
                // Left open on purpose: the holder's descriptors are the hold.
                if (open(path.c_str(), O_RDONLY) < 0) _exit(1);  // cppcheck-suppress leakReturnValNotUsed
            }
            char byte = 1;
            const bool told = write(ready[1], &byte, 1) == 1;
            const bool released = read(release[0], &byte, 1) >= 0;
            _exit(told && released ? 0 : 1);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        const bool holding = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return holding;
    }

    // Under the emulation the holder lets go and a flush carries the
    // entries out.
    void drop_all() override {
        if (holder_ > 0) {
            close(release_);
            waitpid(holder_, nullptr, 0);
            holder_ = -1;
            (void)df_flush();
        }
        drop_all_entries();
    }

    bool emulated = false;

    bool agent_installed(std::string *why) override {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            *why = "this program's own path is not known";
            return false;
        }
        self[n] = '\0';
        const std::string program = self;
        const std::string agent = program.substr(0, program.rfind('/')) + "/deferred/df_agent";
        if (access(agent.c_str(), X_OK) != 0) {
            *why = agent + " is not there";
            return false;
        }
        return true;
    }

    // A forked child records the removal under the refusal emulation
    // (which the agent it starts inherits) and exits; this process holds
    // the file.
    bool record_for_agent(std::string *why) override {
        held_path_ = files.dir + "/held-by-bench.txt";
        make_file(held_path_);
        held_fd_ = open(held_path_.c_str(), O_RDONLY);
        if (held_fd_ < 0) die("open");
        const pid_t child = fork();
        if (child < 0) die("fork");
        if (child == 0) {
            setenv("LD_PRELOAD", DF_BENCH_REFUSE_OPEN, 1);
            setenv("DF_AGENT", "1", 1);
            unlink_mode.store(kRefuse);
            _exit(df_unlink(held_path_.c_str()) == 0 && errno == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *why = "the removal was not deferred";
            let_go_for_agent();
            return false;
        }
        return true;
    }

    void let_go_for_agent() override {
        if (held_fd_ >= 0) close(held_fd_);
        held_fd_ = -1;
    }

    bool agent_file_exists() override {
        struct stat st {};
        return lstat(held_path_.c_str(), &st) == 0;
    }

    // Kills the table's agent, which would otherwise carry out the other
    // figures' entries, and waits until it is gone.
    void end_agent() override {
        const int agent = df_agent_id();
        if (agent <= 0) return;
        kill(agent, SIGKILL);
        while (df_agent_id() == agent) pause_ms(1);
    }

private:
    std::string held_path_;
    int held_fd_ = -1;
    pid_t holder_ = -1;
    int release_ = -1;
};

void bench_stuck1(benchmark::State &state) { bench_stuck(state, 1, false); }
void bench_stuck100(benchmark::State &state) { bench_stuck(state, DF_MAX_ENTRIES, false); }
void bench_stuck100_own(benchmark::State &state) { bench_stuck(state, DF_MAX_ENTRIES, true); }

// kProcesses processes close kParallelBatch descriptors each, all at once;
// the time is from the first start to the last finish.  The processes are
// forked from this attached one, as a server's workers would be.
struct Race {
    pthread_barrier_t start;
    double began[kProcesses];
    double ended[kProcesses];
};
Race *race = nullptr;

template <bool kModule>
double parallel_round() {
    pthread_barrierattr_t attributes;
    pthread_barrierattr_init(&attributes);
    pthread_barrierattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&race->start, &attributes, kProcesses);
    pthread_barrierattr_destroy(&attributes);
    pid_t workers[kProcesses];
    for (int w = 0; w < kProcesses; ++w) {
        workers[w] = fork();
        if (workers[w] < 0) die("fork");
        if (workers[w] == 0) {
            static int fds[kParallelBatch];
            for (int &fd : fds) {
                fd = open(files.workers[w].c_str(), O_RDONLY);
                if (fd < 0) _exit(1);
            }
            pthread_barrier_wait(&race->start);
            race->began[w] = now();
            for (int fd : fds) {
                if (kModule) {
                    df_close(fd);
                } else {
                    close(fd);
                }
            }
            race->ended[w] = now();
            _exit(0);
        }
    }
    for (pid_t worker : workers) {
        int status = 0;
        waitpid(worker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a parallel worker failed");
    }
    pthread_barrier_destroy(&race->start);
    return *std::max_element(race->ended, race->ended + kProcesses) -
           *std::min_element(race->began, race->began + kProcesses);
}

void bench_parallel(benchmark::State &state) {
    // An anonymous mapping takes no descriptor: -1 is what mmap asks for.
    // cppcheck-suppress invalidFunctionArg
    void *shared = mmap(nullptr, sizeof(Race), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) die("mmap");
    race = static_cast<Race *>(shared);
    run_pair(state, kProcesses * kParallelBatch, true, parallel_round<false>, parallel_round<true>);
    munmap(shared, sizeof(Race));
    race = nullptr;
}

// ---------------------------------------------------------------------------
// Memory: heap allocations made inside module calls, and the process's
// mappings, over a million calls of every kind.
std::size_t mapping_count(const char *containing = nullptr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::size_t n = 0;
    while (std::getline(maps, line)) {
        if (containing == nullptr || line.find(containing) != std::string::npos) ++n;
    }
    return n;
}

void report_memory(std::size_t unattached) {
    constexpr long kCalls = 1000000;
    const std::size_t before = mapping_count();
    char table[256];
    if (df_table_name(table, sizeof table) != 0) die("df_table_name");
    const std::size_t table_before = mapping_count(table);
    unsigned long inside = 0;
    unsigned long by_fopen = 0;  // shows that the count works
    auto call = [&inside](auto &&module_call) {
        const unsigned long start = allocations.load();
        module_call();
        inside += allocations.load() - start;
    };
    long calls = 0;
    while (calls < kCalls) {
        const int fd = open(files.file.c_str(), O_RDONLY);
        call([fd] { df_close(fd); });
        call([] { df_close(-1); });
        const unsigned long start = allocations.load();
        std::FILE *stream = std::fopen(files.file.c_str(), "r");
        by_fopen += allocations.load() - start;
        call([stream] { df_fclose(stream); });
        make_file(files.names[0]);
        call([] { df_rename(files.names[0].c_str(), files.renamed[0].c_str()); });
        call([] { df_unlink(files.renamed[0].c_str()); });
        call([] { df_unlink(files.names[0].c_str()); });  // fails: ENOENT
        unlink_mode.store(kRefuse);
        call([] { df_unlink(files.victim.c_str()); });  // deferred
        unlink_mode.store(kGone);
        call([] { df_flush(); });  // drops it
        unlink_mode.store(kPass);
        call([] { df_add(files.stays[0].c_str(), nullptr); });
        unlink_mode.store(kRefuse);
        call([] { df_flush(); });  // the entry stays
        unlink_mode.store(kPass);
        call([] { df_attach(); });
        drop_all_entries();
        calls += 11;
    }
    std::printf(
        "memory: module calls=%ld heap_allocations=%lu (the fopen calls between them: %lu)\n", calls, inside, by_fopen);
    std::printf(
        "memory: mappings unattached=%zu before=%zu after=%zu; of the table and its lock: before=%zu after=%zu\n",
        unattached,
        before,
        mapping_count(),
        table_before,
        mapping_count(table));
}

// ---------------------------------------------------------------------------
// Shows the medians, keeps every repetition's figures.
class Collector : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> shown;
        for (const Run &run : runs) {
            if (run.error_occurred) failed_.push_back(run.run_name.function_name);
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                auto &figure = figures_[run.run_name.function_name];
                for (const char *name : {"ratio", "module_ns", "plain_ns"}) {
                    const auto found = run.counters.find(name);
                    if (found != run.counters.end()) figure[name].push_back(found->second.value);
                }
            }
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1) {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    // Median over the repetitions of one of a figure's values; 0 when the
    // figure was not measured.
    double median(const std::string &figure, const char *value) const {
        const auto found = figures_.find(figure);
        if (found == figures_.end()) return 0;
        const auto values = found->second.find(value);
        return values == found->second.end() ? 0 : median_of(values->second);
    }

    const std::vector<std::string> &failed() const { return failed_; }

private:
    std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
    std::vector<std::string> failed_;
};

// The figures, in the order of the closing lines.
struct Figure {
    const char *name;
    void (*function)(benchmark::State &);
};
constexpr Figure kFigures[] = {
    {"df_close/close", bench_close},
    {"df_fclose/fclose", bench_fclose},
    {"df_unlink/unlink", bench_unlink},
    {"df_rename/rename", bench_rename},
    {"deferral/realpath", bench_deferral},
    {"flush100/refused100", bench_flush},
    {"flush100done/unlink100", bench_flush_done},
    {"stuck1/close", bench_stuck1},
    {"stuck100/close", bench_stuck100},
    {"stuck100-own/close", bench_stuck100_own},
    {"parallel16/close", bench_parallel},
};

void register_benchmarks() {
    for (const Figure &figure : kFigures) {
        auto *registered =
            benchmark::RegisterBenchmark(figure.name, figure.function)->UseManualTime()->Unit(benchmark::kMicrosecond);
        if (figure.function == bench_parallel) registered->MinTime(0.3);
    }
}

// A namespace of this run's own, so that no user's table is touched; its
// objects are removed at the end.
std::string isolate_table() {
    unsigned random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
    char space[48];
    std::snprintf(space, sizeof space, "bench-%ld-%08x", static_cast<long>(getpid()), random);
    setenv("DF_TABLE_NAMESPACE", space, 1);
    char name[256];
    if (df_table_name(name, sizeof name) != 0) die("df_table_name");
    return name + 1;  // without shm_open's leading slash
}

std::string table_prefix;
pid_t main_process = 0;

// Removes the run's table and working files; at exit, also after a failure
// (forked workers leave with _exit and never get here).
void clean_up() {
    if (getpid() != main_process) return;
    std::error_code ignored;
    if (!files.dir.empty()) std::filesystem::remove_all(files.dir, ignored);
    files.dir.clear();
    if (table_prefix.empty()) return;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, table_prefix.size(), table_prefix) == 0) shm_unlink(("/" + name).c_str());
    }
    table_prefix.clear();
}

}  // namespace

int main(int argc, char **argv) {
    // --loop_emulation: only the shared figures, this program and its
    // children under the refusal emulation (it starts itself again so).
    bool emulated = false;
    for (int i = 1; i < argc; ++i) emulated = emulated || std::strcmp(argv[i], "--loop_emulation") == 0;
    if (emulated && getenv("DF_BENCH_EMULATED") == nullptr) {
        setenv("DF_BENCH_EMULATED", "1", 1);
        setenv("LD_PRELOAD", DF_BENCH_REFUSE_OPEN, 1);
        execv("/proc/self/exe", argv);
        die("execv");
    }
    if (!replace("unlink", &refusing_unlink) || !replace("unlinkat", &refusing_unlinkat) ||
        !replace("rename", &refusing_rename) || !replace("renameat", &refusing_renameat)) {
        die("the module's system-call table has no removal or rename");
    }
    main_process = getpid();
    table_prefix = isolate_table();
    // Only the agent's own figure starts an agent: elsewhere the held
    // entries are this program's own refusals, which an agent would not see.
    setenv("DF_AGENT", "0", 1);
    std::atexit(clean_up);

    // Repetitions, interleaved at random so that drift affects both sides of
    // a figure alike; the command line may override them.
    std::vector<char *> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=15";
    std::string min_time = "--benchmark_min_time=0.1";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions.data(), min_time.data(), interleave.data()});
    // The shared figures take the same filter and repetitions, and
    // --loop_batches=N; that one is not Google Benchmark's.
    dfbench::Options loop_options;
    for (std::size_t i = 1; i < args.size();) {
        const std::string argument = args[i];
        if (!dfbench::parse_option(argument, "benchmark_", &loop_options) ||
            !dfbench::parse_option(argument, "loop_", &loop_options)) {
            std::fprintf(stderr, "df_bench: %s: not a positive number\n", argument.c_str());
            return 1;
        }
        // --loop_emulation among them, read above.
        if (argument.compare(0, 7, "--loop_") == 0) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    prepare_files();
    const std::size_t unattached = mapping_count();
    if (df_attach() != 0) die("df_attach");
    Collector collector;
    if (!emulated) {
        report_memory(unattached);
        std::fflush(stdout);
        register_benchmarks();
        benchmark::RunSpecifiedBenchmarks(&collector);
        std::fflush(stdout);
    }
    LinuxPlatform platform;
    platform.emulated = emulated;
    std::vector<std::string> loop_lines;
    const int loop_failed = dfbench::run_loop_figures(platform, loop_options, &loop_lines);

    clean_up();

    // Medians over the repetitions.  ns per call; for parallel16/close,
    // wall-clock ns per close of all processes together (the ratio there
    // is plain over module: throughput, higher is better).
    std::printf("\n%-20s %12s %12s %8s\n", "figure", "module ns", "plain ns", "ratio");
    std::vector<std::string> lines;
    for (const Figure &entry : kFigures) {
        const char *figure = entry.name;
        const double ratio = collector.median(figure, "ratio");
        if (ratio <= 0) continue;
        std::printf("%-20s %12.1f %12.1f %8.3f\n",
                    figure,
                    collector.median(figure, "module_ns"),
                    collector.median(figure, "plain_ns"),
                    ratio);
        char line[96];
        std::snprintf(line, sizeof line, "ratio %s %.3f", figure, ratio);
        lines.emplace_back(line);
    }
    for (const auto &name : collector.failed()) std::printf("failed: %s\n", name.c_str());
    for (const auto &line : lines) std::puts(line.c_str());
    for (const auto &line : loop_lines) std::puts(line.c_str());
    benchmark::Shutdown();
    return collector.failed().empty() && loop_failed == 0 ? 0 : 1;
}
