/*
 * Gives tests on Linux temporary directories, a scoped working directory, child processes driven
 * over pipes, and counts of this process's own descriptors and mappings. A Child is forked with
 * two pipes: write feeds its input, read_line and read_all drain its output through the shared
 * buffered_, and wait reaps it once and keeps the status for later calls. When the child reads its
 * input to the end, close_input has to come before read_all, or each side waits for the other. The
 * fail helper turns errno into an exception, so it has to run before another call changes errno.
 */
#include "fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "preload.h"

namespace dftest {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so the pattern has
    // to be a writable string.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/deferred-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    // The canonical form, so that tests can compare it with recorded paths.
    char real[PATH_MAX];
    if (realpath(pattern.c_str(), real) == nullptr) fail("realpath");
    path_ = real;
}

TempDir::~TempDir() {
    // The error_code form reports file system errors without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedCwd::ScopedCwd(const std::string &dir) {
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) fail("getcwd");
    // Saved before the change. If chdir fails, the constructor throws, the destructor does not run
    // and the directory is still the old one.
    previous_ = current;
    if (chdir(dir.c_str()) != 0) fail("chdir " + dir);
}

ScopedCwd::~ScopedCwd() { (void)chdir(previous_.c_str()); }

Child::Child(const std::vector<std::string> &argv, const ChildOptions &options) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the original pipe ends out of the new program. Otherwise the child would
    // hold the write end of its own input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // Worked out before the fork, so that an exception here is thrown while there is no child yet.
    const std::string preload = dfemulation::preload_value(refuse_open_library());

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // The copies made by dup2 do not carry O_CLOEXEC, so descriptors 0, 1 and 2 stay open
        // across execv.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (options.merge_stderr) dup2(out[1], STDERR_FILENO);
        // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means
        // the directory could not be entered, 127 that execv failed.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.refuse_open) setenv("LD_PRELOAD", preload.c_str(), 1);
        // Applied after refuse_open, so an LD_PRELOAD given in env wins.
        for (const auto &[name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reading the output would never reach its end.
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
}

Child::~Child() {
    close_input();
    if (output_ >= 0) close(output_);
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        wait();
    }
}

void Child::write(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write to child");
        done += static_cast<std::size_t>(n);
    }
}

void Child::close_input() {
    if (input_ >= 0) close(input_);
    // Marks the input as closed, so that a second call, such as the destructor's, cannot close a
    // reused descriptor.
    input_ = -1;
}

std::string Child::read_line() {
    for (;;) {
        // One read may bring several lines: from "a\r\nb" this returns "a" and keeps "b" for the
        // next call.
        const auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char chunk[4096];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error counts as the end of output. An unfinished last line is returned as it is.
        if (n <= 0) {
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string Child::read_all() {
    std::string all;
    // Begins with what read_line read beyond its last line, so no output is lost.
    all.swap(buffered_);
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

void Child::kill(int signal) { ::kill(pid_, signal); }

int Child::wait() {
    if (!waited_) {
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
        // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        waited_ = true;
    }
    return status_;
}

std::string driver_program() { return DF_TEST_DRIVER; }
std::string child_program() { return DF_TEST_CHILD; }
std::string refuse_open_library() { return DF_TEST_REFUSE_OPEN; }

std::string table_object_name() {
    char name[256];
    if (df_table_name(name, sizeof name) != 0) fail("df_table_name");
    return name;
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link exists too.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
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
        // The kernel packs records of varying length into the buffer; 0 marks the end of the
        // directory.
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n < 0) fail("getdents64");
        if (n == 0) break;
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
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
        // Each mapping is one line, and counting newlines works even when a read splits a line.
        const ssize_t n = read(maps, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read /proc/self/maps");
        count += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    close(maps);
    return count;
}

}  // namespace dftest
