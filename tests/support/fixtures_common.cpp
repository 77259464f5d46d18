// The fixtures that are the same on every platform, built on each
// platform's Child and file functions.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fixtures.h"

namespace dftest {

std::string native(std::string path) {
    // Changes nothing on POSIX; on Windows "a/b" becomes "a\b".
    std::replace(path.begin(), path.end(), '/', kSeparator);
    return path;
}

std::string nowhere(const std::string &name) {
    // Only the name needs converting, as both prefixes are already in their platform's form.
    return per_platform<std::string>("/nonexistent-deferred/", "C:\\nonexistent-deferred\\") + native(name);
}

// The module's own name for the table, as the tools and scripts use it.
std::string table_object_name() {
    char name[256];
    if (df_table_name(name, sizeof name) != 0) throw std::runtime_error("df_table_name failed");
    return name;
}

TempDir::~TempDir() {
    // Errors go into this variable instead of being thrown, because an exception leaving a
    // destructor ends the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The old directory is recorded before the body changes it. If the change throws, there is nothing
// to undo.
ScopedCwd::ScopedCwd(const std::string &dir) : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

std::string Child::read_line() {
    for (;;) {
        const auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            // Removes the line and its newline only; later lines from the same read stay buffered.
            buffered_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char chunk[4096];
        const std::size_t n = read_some(chunk, sizeof chunk);
        // At the end of output the unfinished last line is handed over and the buffer left empty,
        // so further calls return an empty string. A blank line looks the same to the caller.
        if (n == 0) return std::exchange(buffered_, std::string());
        buffered_.append(chunk, n);
    }
}

std::string Child::read_all() {
    // Takes over the text read_line left behind, which comes before anything still in the pipe.
    std::string all = std::exchange(buffered_, std::string());
    char chunk[4096];
    for (std::size_t n = 0; (n = read_some(chunk, sizeof chunk)) > 0;) all.append(chunk, n);
    return all;
}

Result run(const std::vector<std::string> &argv, const std::string &input, const ChildOptions &options) {
    Child child(argv, options);
    child.write(input);
    // The order matters: the end of input lets a program that reads everything finish, and
    // draining its output before wait keeps it from blocking on a full pipe. The input is written
    // whole before any output is read, so keep it small for a program that answers as it reads.
    child.close_input();
    std::string out = child.read_all();
    return {child.wait(), out};
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        // "a\r\n\nb" gives "a", "" and "b": blank lines are kept, and a CR is dropped wherever it
        // stands.
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    // Text that ends in a newline adds no empty line at the end.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> child_steps(const std::vector<std::string> &steps, const ChildOptions &options) {
    std::vector<std::string> argv{child_program()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto result = run(argv, "", options);
    // The output goes into the message; standard error is part of it only with merge_stderr.
    if (result.status != 0) throw std::runtime_error("df_test_child failed: " + result.out);
    return lines_of(result.out);
}

std::vector<Entry> pending() {
    PendingTable table;
    if (df_snapshot(&table) != 0) {
        // ENOENT is taken as a table with no entries, not as a failure.
        if (errno == ENOENT) return {};
        throw std::runtime_error(std::string("df_snapshot: ") + std::strerror(errno));
    }
    std::vector<Entry> entries;
    for (int i = 0; i < table.count; ++i) entries.emplace_back(table.entries[i].source, table.entries[i].target);
    return entries;
}

void make_dir(const std::string &path) {
    std::error_code error;
    // Also false when the directory already exists, so making the same one twice throws. The
    // parent has to exist.
    if (!std::filesystem::create_directory(path, error)) {
        throw std::runtime_error("cannot make the directory " + path + ": " + error.message());
    }
}

void write_file(const std::string &path, const std::string &content) {
    // Replaces earlier content, and binary mode keeps line ends as given on Windows.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string; use exists to tell the two apart.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    // directory_iterator gives names in no particular order, so sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void run_threads_at_once(int count, const std::function<void(int)> &body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&go, &body, t] {
            // Each thread spins here until all have been created, so that the bodies overlap as
            // much as possible.
            while (!go.load()) {}
            body(t);
        });
    }
    go = true;
    // The threads refer to go and body by reference, so they have to end before this function
    // returns.
    for (auto &thread : threads) thread.join();
}

}  // namespace dftest
