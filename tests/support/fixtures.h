// Fixtures shared by the tests on every platform: temporary directories,
// files held open, child processes, the table in a namespace of the test
// process's own, and the refusing platform to run under.
//
// Declared once here; what the platforms do alike is in fixtures_common.cpp,
// the rest in fixtures_linux.cpp and fixtures_win32.cpp.
#ifndef DEFERRED_TESTS_FIXTURES_H
#define DEFERRED_TESTS_FIXTURES_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deferred/deferred.h"

namespace dftest {

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr char kSeparator = '\\';
#else
constexpr bool kWindows = false;
constexpr char kSeparator = '/';
#endif

// This platform's value of two: for a case whose legitimate answer is the
// platform's own (Windows' rename never replaces an existing name).
template <typename T>
T per_platform(T posix, T windows) {
    return kWindows ? windows : posix;
}

// Names each test of a table after its case, for INSTANTIATE_TEST_SUITE_P:
// the case's type has a member `const char *name`.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info &info) const {
        return info.param.name;
    }
};

// `path` with each '/' turned into this platform's separator.
std::string native(std::string path);

// An absolute path under a directory that does not exist.
std::string nowhere(const std::string &name);

// A new directory under the system's temporary directory, in its canonical
// absolute form, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // `name` inside this directory; its '/' become the platform's separator.
    std::string operator/(const std::string &name) const { return path_ + kSeparator + native(name); }

private:
    std::string path_;
};

// Makes `dir` the working directory for the object's lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    std::string previous_;
};

// A file held open for reading, as by a program still using it, so that
// the platform refuses to remove or rename it.  Closed when the object
// goes, unless released to be closed by the test (through the module).
class HeldOpen {
public:
    explicit HeldOpen(const std::string &path);
    ~HeldOpen();
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct ChildOptions {
    // Run under the refusing platform's rules: the emulation on Linux; on
    // Windows, which refuses on its own, nothing changes.
    bool refuse_open = false;
    std::string cwd;                                       // working directory; empty for the current one
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    bool merge_stderr = false;                             // standard error goes to the output pipe too
};

// A child process, its standard input and output on pipes held by the
// test.  It inherits the environment, the table's namespace included; a
// child still running when the object goes is killed.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv, const ChildOptions &options = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    long long pid() const { return pid_; }
    void write(const std::string &text);
    void close_input();
    // The next line of output without its line end; empty at end of output.
    std::string read_line();
    // Everything left on the output, up to its end, line ends as written.
    std::string read_all();
    // Ends the process at once, as SIGKILL does: no code of its own runs.
    // Returns once it has ended.
    void kill();
    // The exit status; on POSIX 128 + the signal that ended the process.
    int wait();
    // Waits at most `limit` for the process to end: true when it has (wait()
    // then returns at once), false when it still runs.
    bool ended_within(std::chrono::milliseconds limit);

private:
    // Reads what output is there, waiting for some; 0 at its end.
    std::size_t read_some(char *buffer, std::size_t size);

    struct Process;
    std::unique_ptr<Process> process_;
    long long pid_ = 0;
    std::string buffered_;
};

// What wait() returns for a process that Child::kill ended: 128 + SIGKILL
// on POSIX, the exit code it is given on Windows.
constexpr int kKilledStatus = 137;

struct Result {
    int status;
    std::string out;
};

// Runs a program to its end with `input` on its standard input.
Result run(const std::vector<std::string> &argv, const std::string &input = "", const ChildOptions &options = {});

// Runs df_test_child with the given steps and returns its output lines;
// throws when it does not exit 0.
std::vector<std::string> child_steps(const std::vector<std::string> &steps, const ChildOptions &options = {});

// The lines of a program's output, without their line ends (CR or LF).
std::vector<std::string> lines_of(const std::string &text);

// Paths of the programs the tests run.
std::string driver_program();
std::string child_program();

using Entry = std::pair<std::string, std::string>;

// The live entries of this test's table, read through the module.
std::vector<Entry> pending();

// The platform's name of this test's table.
std::string table_object_name();

// The table's object mapped directly, as a faulty or hostile process could
// map it: every byte read and written without the module.  The table must
// exist.
class RawTable {
public:
    RawTable();
    ~RawTable();
    RawTable(const RawTable &) = delete;
    RawTable &operator=(const RawTable &) = delete;

    PendingTable *operator->() const { return table_; }
    PendingTable &operator*() const { return *table_; }
    // The object's size as the system reports it; -1 when it cannot tell.
    long long object_size() const;

private:
    struct Object;
    std::unique_ptr<Object> object_;
    PendingTable *table_ = nullptr;
};

// Puts the table of this process and of its children in a namespace of
// their own (DF_TABLE_NAMESPACE), so that tests never see a user's real
// table or the tables of tests running beside them.
void isolate_table();
// Removes the objects the namespace left, where they outlive their users.
void remove_isolated_table();

// Starts this program again under the refusing platform's rules unless it
// already runs under them: with the emulation preloaded on Linux; nothing
// on Windows, which refuses on its own.
void run_under_refusal(char **argv);

// Sets the environment variable `name` of this process, or removes it when
// `value` is null.
void set_environment(const std::string &name, const char *value);

bool exists(const std::string &path);
void make_dir(const std::string &path);
void write_file(const std::string &path, const std::string &content = "x");
std::string read_file(const std::string &path);
// Names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix = "");

// Open descriptors or handles, and mapped views, of this process: to show
// that nothing piles up.
std::size_t open_descriptor_count();
std::size_t mapping_count();

// Runs body(0) to body(count - 1) on threads of their own, released at
// once, and waits for all of them.
void run_threads_at_once(int count, const std::function<void(int)> &body);

#ifndef _WIN32
// The emulation library that tests preload.
std::string refuse_open_library();

// Runs body in a forked child and returns what it returned, once the
// child has ended.
std::string in_forked_child(const std::function<std::string()> &body);
#endif

}  // namespace dftest

#endif  // DEFERRED_TESTS_FIXTURES_H
