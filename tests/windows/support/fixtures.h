// Fixtures for the tests on Windows: temporary directories, child processes
// and a view of the table in the isolated namespace of the test process.
#ifndef DEFERRED_TESTS_WINDOWS_FIXTURES_H
#define DEFERRED_TESTS_WINDOWS_FIXTURES_H

#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deferred.h"

namespace dftest {

// A new directory under the temporary directory, in its absolute form,
// removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }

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
    std::string cwd;                                       // empty for the current one
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
};

// A child process with its standard input and output on pipes held by the
// test.  It inherits the environment, the table's namespace included.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv, const ChildOptions &options = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    DWORD pid() const { return pid_; }
    void write(const std::string &text);
    void close_input();
    // The next line of output without its line end; empty at end of output.
    std::string read_line();
    // Everything left on the output, up to its end, line ends as written.
    std::string read_all();
    // Ends the process at once, as a kill does: no code of its own runs.
    void kill();
    // The exit code.
    DWORD wait();

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::string buffered_;
};

struct Result {
    DWORD status;
    std::string out;
};

// Runs a program to its end with `input` on its standard input.
Result run(const std::vector<std::string> &argv, const std::string &input = "", const ChildOptions &options = {});

// Runs df_test_child with the given steps; its output lines, CR removed.
std::vector<std::string> child_steps(const std::vector<std::string> &steps, const ChildOptions &options = {});

std::vector<std::string> lines_of(const std::string &text);

// Paths of the programs the tests run.
std::string driver_program();
std::string child_program();

using Entry = std::pair<std::string, std::string>;

// The live entries of this test's table, read through the module.
std::vector<Entry> pending();

// The object name of this test's table, as the README documents it.
std::string table_object_name();

bool exists(const std::string &path);
void write_file(const std::string &path, const std::string &content = "x");
std::string read_file(const std::string &path);
// Names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix = "");
// Open handles and mapped views of this process, to show nothing piles up.
std::size_t open_handle_count();
std::size_t mapped_view_count();

// Runs body(0) to body(count - 1) on threads of their own, released at
// once, and waits for all of them.
void run_threads_at_once(int count, const std::function<void(int)> &body);

}  // namespace dftest

#endif  // DEFERRED_TESTS_WINDOWS_FIXTURES_H
