// Fixtures shared by the tests: temporary directories, child processes and
// a view of the table in the isolated namespace of the test process.
#ifndef DEFERRED_TESTS_FIXTURES_H
#define DEFERRED_TESTS_FIXTURES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deferred.h"

namespace dftest {

// A new directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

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

struct ChildOptions {
    bool refuse_open = false;                              // run under the refusing platform's emulation
    std::string cwd;                                       // working directory; empty for the current one
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    bool merge_stderr = false;                             // standard error goes to the output pipe too
};

// A child process started with fork and exec, its standard input and output
// connected to pipes held by the test.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv, const ChildOptions &options = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string &text);
    void close_input();
    // The next line of output without its line end; empty at end of output.
    std::string read_line();
    // Everything left on the output, up to its end.
    std::string read_all();
    void kill(int signal);
    // The exit status, or 128 + the signal that ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool waited_ = false;
    int status_ = 0;
};

struct Result {
    int status;
    std::string out;
};

// Runs a program to its end with `input` on its standard input.
Result run(const std::vector<std::string> &argv, const std::string &input = "", const ChildOptions &options = {});

// Runs df_test_child with the given steps and returns its output lines;
// throws when it does not exit 0.
std::vector<std::string> child_steps(const std::vector<std::string> &steps, const ChildOptions &options = {});

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// Paths of the programs the tests run.
std::string driver_program();
std::string child_program();
std::string refuse_open_library();

using Entry = std::pair<std::string, std::string>;

// The live entries of this test's table, read through the module.
std::vector<Entry> pending();

// The shared-memory name of this test's table, as the README documents it.
std::string table_object_name();

bool exists(const std::string &path);
void write_file(const std::string &path, const std::string &content = "x");
std::string read_file(const std::string &path);
// Names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix = "");
// Open descriptors and mappings of this process, to show nothing piles up.
std::size_t open_descriptor_count();
std::size_t mapping_count();

// Runs body(0) to body(count - 1) on threads of their own, released at
// once, and waits for all of them.
void run_threads_at_once(int count, const std::function<void(int)> &body);

}  // namespace dftest

#endif  // DEFERRED_TESTS_FIXTURES_H
