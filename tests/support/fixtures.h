// Fixtures shared by the tests: temporary directories, child processes and
// a view of the table in the isolated namespace of the test process.
#ifndef DEFERRED_TESTS_FIXTURES_H
#define DEFERRED_TESTS_FIXTURES_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "deferred/deferred.h"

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

using ExitStatus = int;

// The emulation library that tests preload.
std::string refuse_open_library();

// Open descriptors and mappings of this process, to show nothing piles up.
std::size_t open_descriptor_count();
std::size_t mapping_count();

}  // namespace dftest

#include "fixtures_common.h"

#endif  // DEFERRED_TESTS_FIXTURES_H
