// The fixtures that are the same on every platform (fixtures_common.cpp).
// Included by each platform's fixtures.h after its Child, ChildOptions and
// ExitStatus.
#ifndef DEFERRED_TESTS_FIXTURES_COMMON_H
#define DEFERRED_TESTS_FIXTURES_COMMON_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dftest {

struct Result {
    ExitStatus status;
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

// The platform's name of this test's table, as the README documents it.
std::string table_object_name();

bool exists(const std::string &path);
void write_file(const std::string &path, const std::string &content = "x");
std::string read_file(const std::string &path);
// Names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix = "");

// Runs body(0) to body(count - 1) on threads of their own, released at
// once, and waits for all of them.
void run_threads_at_once(int count, const std::function<void(int)> &body);

}  // namespace dftest

#endif  // DEFERRED_TESTS_FIXTURES_COMMON_H
