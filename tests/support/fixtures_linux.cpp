// The fixtures on Linux: fork and exec, /dev/shm, /proc, and the refusing
// platform emulated by a preloaded library.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fixtures.h"
#include "preload.h"

namespace dftest {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A wait status as Child::wait reports it.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // TMPDIR set but empty falls back to /tmp, giving "/tmp/deferred-test-" and six characters
    // that mkdtemp fills in within the string itself.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/deferred-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    // The canonical form, so that tests can compare it with recorded paths.
    char real[PATH_MAX];
    if (realpath(pattern.c_str(), real) == nullptr) fail("realpath");
    path_ = real;
}

// O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, which would hold the
// file open beyond this object.
HeldOpen::HeldOpen(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) fail("open " + path);
}

HeldOpen::~HeldOpen() {
    // After release the descriptor is -1 and closing it is up to the test.
    if (fd_ >= 0) close(fd_);
}

// The Linux state behind Child's pointer. A descriptor of -1 is closed or not yet set, and status
// means something only once waited is true.
struct Child::Process {
    int input = -1;
    int output = -1;
    bool waited = false;
    int status = 0;
};

Child::Child(const std::vector<std::string> &argv, const ChildOptions &options) : process_(new Process) {
    int in[2];
    int out[2];
    // Without O_CLOEXEC the new program would inherit the write end of its own input, and reading
    // that input would never end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    // execv needs a null pointer after the last argument. The others point into argv's strings,
    // which outlive the call.
    args.push_back(nullptr);
    const std::string preload = dfemulation::preload_value(refuse_open_library());

    const pid_t forked = fork();
    if (forked < 0) fail("fork");
    if (forked == 0) {
        // dup2 clears the close-on-exec flag on the copy, so the standard descriptors survive
        // execv while the originals close.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (options.merge_stderr) dup2(out[1], STDERR_FILENO);
        // Failures in the child can only show as a status: 126 for the directory, 127 for execv.
        // _exit leaves the parent's copied exit handlers and stdio buffers alone.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.refuse_open) setenv("LD_PRELOAD", preload.c_str(), 1);
        // Comes last, so an entry in env overrides the LD_PRELOAD set for refuse_open.
        for (const auto &[name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        // There is no search of PATH, and a relative program path is resolved in options.cwd,
        // which is already in force.
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = forked;
    close(in[0]);
    // The child has to be the only holder of this end, or read_some would never see the output
    // end.
    close(out[1]);
    process_->input = in[1];
    process_->output = out[0];
}

Child::~Child() {
    close_input();
    if (process_->output >= 0) close(process_->output);
    // kill also reaps, so no zombie outlives the object.
    if (!process_->waited) kill();
}

void Child::write(const std::string &text) {
    std::size_t done = 0;
    // A write may take only part of the text or be interrupted by a signal, so the loop goes on
    // from what was accepted.
    while (done < text.size()) {
        const ssize_t n = ::write(process_->input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write to child");
        done += static_cast<std::size_t>(n);
    }
}

void Child::close_input() {
    if (process_->input >= 0) close(process_->input);
    // Makes closing repeatable: the destructor calls this again after a test has closed the input
    // itself.
    process_->input = -1;
}

std::size_t Child::read_some(char *buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = read(process_->output, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        // An error is reported as 0, like the end of output, so the loops in read_line and
        // read_all stop on either.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void Child::kill() {
    // Once the child has been reaped its pid may belong to another process, so no signal is sent
    // then. wait returns the stored status in that case.
    if (!process_->waited) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait();
}

int Child::wait() {
    if (!process_->waited) {
        int raw = 0;
        while (waitpid(static_cast<pid_t>(pid_), &raw, 0) < 0 && errno == EINTR) {}
        // A process can be reaped only once, so the status is kept for later calls. Exit code 3
        // gives 3; SIGKILL gives 128 + 9 = 137, which is kKilledStatus.
        process_->status = status_of(raw);
        process_->waited = true;
    }
    return process_->status;
}

bool Child::ended_within(std::chrono::milliseconds limit) {
    // The steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_->waited) {
        int raw = 0;
        // WNOHANG returns 0 while the child runs. The deadline is checked only after this, so a
        // limit of 0 still looks once.
        const pid_t reaped = waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
        if (reaped == static_cast<pid_t>(pid_)) {
            // This call has reaped the child, so the status has to be stored here for wait, which
            // could no longer collect it.
            process_->status = status_of(raw);
            process_->waited = true;
        } else if (reaped < 0 && errno != EINTR) {
            fail("waitpid");
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

std::string driver_program() { return DF_TEST_DRIVER; }
std::string child_program() { return DF_TEST_CHILD; }
std::string refuse_open_library() { return DF_TEST_REFUSE_OPEN; }

struct RawTable::Object {
    int fd = -1;
};

RawTable::RawTable() : object_(new Object) {
    // Without O_CREAT a missing table is an error instead of a new, empty object.
    object_->fd = shm_open(table_object_name().c_str(), O_RDWR, 0);
    if (object_->fd < 0) fail("shm_open");
    // MAP_SHARED makes changes visible to every process that maps the table; a private mapping
    // would keep them here.
    void *address = mmap(nullptr, DF_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, object_->fd, 0);
    if (address == MAP_FAILED) fail("mmap");
    table_ = static_cast<PendingTable *>(address);
}

RawTable::~RawTable() {
    munmap(table_, DF_TABLE_SIZE);
    close(object_->fd);
}

long long RawTable::object_size() const {
    struct stat st {};
    // Asks the system on each call, so a change of size after the mapping was made shows.
    return fstat(object_->fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void set_environment(const std::string &name, const char *value) {
    // An empty string sets the variable to empty; only null removes it.
    if (value != nullptr) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

void isolate_table() {
    unsigned random = 0;
    // If random bytes cannot be had, the process id alone tells namespaces apart.
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
    char space[48];
    // Process 4242 with the random value 0x1a2b gives "test-4242-00001a2b".
    std::snprintf(space, sizeof space, "test-%ld-%08x", static_cast<long>(getpid()), random);
    setenv("DF_TABLE_NAMESPACE", space, 1);
    // No agent unless a test asks for one (agent_test does).
    setenv("DF_AGENT", "0", 1);
}

void remove_isolated_table() {
    // The table, its lock and any object left half-built by a killed child.
    const std::string prefix = table_object_name().substr(1);
    // Shared memory names start with a slash that their files in /dev/shm lack, so it is cut off
    // for the search and put back here. The names are all collected before the first is removed.
    for (const auto &name : list_dir("/dev/shm", prefix)) shm_unlink(("/" + name).c_str());
}

void run_under_refusal(char **argv) {
    const std::string library = refuse_open_library();
    // The restarted program finds the library listed and returns here; without this check it would
    // start itself forever.
    if (dfemulation::preloads(std::getenv("LD_PRELOAD"), library)) return;
    setenv("LD_PRELOAD", dfemulation::preload_value(library).c_str(), 1);
    // The loader reads LD_PRELOAD only when a program starts, hence the restart. /proc/self/exe
    // names this program whatever argv[0] says. execv returns only on failure, and anything done
    // in memory before it is lost, so call this first in main.
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    std::exit(1);
}

bool exists(const std::string &path) {
    struct stat st {};
    // A link whose target is gone still counts as existing, since lstat looks at the link itself.
    return lstat(path.c_str(), &st) == 0;
}

// Both counts read /proc through fixed buffers on the stack: a count that
// allocated would make an instrumented build's allocator map more memory
// between two counts, and the second count would differ for that alone.
std::size_t open_descriptor_count() {
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("open /proc/self/fd");
    std::size_t count = 0;
    alignas(8) char buffer[8192];
    for (;;) {
        // Called directly because opendir would allocate. Each call returns the bytes filled with
        // whole records, 0 at the end.
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n < 0) fail("getdents64");
        if (n == 0) break;
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            // Skips "." and ".."; the other names are descriptor numbers.
            if (entry->d_name[0] != '.') ++count;
            at += entry->d_reclen;
        }
    }
    close(dir);
    return count - 1;  // the descriptor that reads the directory
}

std::size_t mapping_count() {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) fail("open /proc/self/maps");
    std::size_t count = 0;
    char buffer[16384];
    for (;;) {
        // A line split between two reads is still counted once, by its newline.
        const ssize_t n = read(maps, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read /proc/self/maps");
        count += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    close(maps);
    return count;
}

std::string in_forked_child(const std::function<std::string()> &body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        const std::string out = body();
        if (write(pipe_fds[1], out.data(), out.size()) < 0) _exit(1);
        // Ends without running exit handlers or static destructors, which belong to the parent.
        _exit(0);
    }
    // With this copy of the write end open, the read loop below would never see the end.
    close(pipe_fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    // Waiting comes after the draining, since a child with more output than the pipe holds would
    // block in its write. The status is not looked at: a child that dies early yields whatever it
    // wrote.
    waitpid(pid, nullptr, 0);
    return out;
}

}  // namespace dftest
