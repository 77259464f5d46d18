// Fixtures for the tests on Windows: temporary directories, child processes
// and a view of the table in the isolated namespace of the test process.
#ifndef DEFERRED_TESTS_WINDOWS_FIXTURES_H
#define DEFERRED_TESTS_WINDOWS_FIXTURES_H

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "deferred/deferred.h"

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

using ExitStatus = DWORD;

// Open handles and mapped views of this process, to show nothing piles up.
std::size_t open_handle_count();
std::size_t mapped_view_count();

}  // namespace dftest

#include "../../support/fixtures_common.h"

#endif  // DEFERRED_TESTS_WINDOWS_FIXTURES_H
