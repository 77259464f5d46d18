// df_bench on Windows: the shared figures (loop.h), where a removal of an
// open file is really refused.  A held file is one this program opens
// with CreateFile without FILE_SHARE_DELETE; "another process" is this
// program started again to record the removals, which exits before the
// loop is timed.  The agent's figure measures when deferred\df_agent.exe
// is beside this program, and reports "no agent" when it is not.
//
//   df_bench.exe [--filter=REGEX] [--repetitions=N] [--batches=N]
//
// The table lives in a namespace of this run's own, never the user's table.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "loop.h"

namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "df_bench: %s (error %lu)\n", what.c_str(), GetLastError());
    std::exit(1);
}

std::string self_path() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) die("GetModuleFileName");
    return std::string(path, n);
}

std::string held_name(const std::string &dir, int i) { return dir + "\\df-bench-held-" + std::to_string(i) + ".txt"; }

// Removals recorded through the module, each refused as the file is open.
bool record(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        errno = 0;
        if (df_unlink(path.c_str()) != 0 || errno != 0) return false;
    }
    return true;
}

// Runs this program again with `arguments` and waits for it; its exit code.
DWORD run_self(const std::string &arguments) {
    std::string line = "\"" + self_path() + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        die("CreateProcess");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

void make_file(const std::string &path) {
    const HANDLE file = CreateFileA(path.c_str(),
                                    GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr,
                                    CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) die("create " + path);
    CloseHandle(file);
}

// Opens `path` as a program that does not use the module does: without
// delete sharing, so that removing or renaming it is refused.
HANDLE hold_file(const std::string &path) {
    const HANDLE file = CreateFileA(path.c_str(),
                                    GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) die("hold " + path);
    return file;
}

bool exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class WinPlatform : public dfbench::Platform {
public:
    explicit WinPlatform(std::string dir) : dir_(std::move(dir)), loop_file_(dir_ + "\\opened.txt") {
        make_file(loop_file_);
        LARGE_INTEGER frequency{};
        QueryPerformanceFrequency(&frequency);
        seconds_per_tick_ = 1.0 / static_cast<double>(frequency.QuadPart);
    }

    double now() override {
        LARGE_INTEGER ticks{};
        QueryPerformanceCounter(&ticks);
        return static_cast<double>(ticks.QuadPart) * seconds_per_tick_;
    }

    int open_loop_file() override { return _open(loop_file_.c_str(), _O_RDONLY | _O_BINARY); }
    int close_plain(int fd) override { return _close(fd); }

    bool hold(int count, bool own, std::string *why) override {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(held_name(dir_, i));
            make_file(paths.back());
            holders_.push_back(hold_file(paths.back()));
        }
        const bool recorded = own ? record(paths) : run_self("--record \"" + dir_ + "\" " + std::to_string(count)) == 0;
        if (!recorded) *why = own ? "a removal was not deferred" : "the other process did not defer every removal";
        return recorded;
    }

    // Lets go of the held files, so that a flush carries their entries out.
    void drop_all() override {
        for (HANDLE holder : holders_) CloseHandle(holder);
        holders_.clear();
        (void)df_flush();
    }

    bool agent_installed(std::string *why) override {
        const std::string self = self_path();
        const std::string agent = self.substr(0, self.rfind('\\')) + "\\deferred\\df_agent.exe";
        if (exists(agent)) return true;
        *why = agent + " is not there";
        return false;
    }

    // The other process is started with the agent allowed (this one runs
    // with DF_AGENT=0) and exits after its deferral.
    bool record_for_agent(std::string *why) override {
        agent_file_ = dir_ + "\\held-by-bench.txt";
        make_file(agent_file_);
        agent_holder_ = hold_file(agent_file_);
        SetEnvironmentVariableA("DF_AGENT", "1");
        const DWORD code = run_self("--record-one \"" + agent_file_ + "\"");
        SetEnvironmentVariableA("DF_AGENT", "0");
        if (code == 0) return true;
        *why = "the removal was not deferred";
        let_go_for_agent();
        return false;
    }

    void let_go_for_agent() override {
        if (agent_holder_ != INVALID_HANDLE_VALUE) CloseHandle(agent_holder_);
        agent_holder_ = INVALID_HANDLE_VALUE;
    }

    bool agent_file_exists() override { return exists(agent_file_); }

    void end_agent() override {
        const int agent = df_agent_id();
        if (agent <= 0) return;
        const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(agent));
        if (process != nullptr) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
        for (int i = 0; i < 10000 && df_agent_id() == agent; ++i) Sleep(1);
    }

private:
    std::string dir_;
    std::string loop_file_;
    double seconds_per_tick_ = 0;
    std::vector<HANDLE> holders_;
    std::string agent_file_;
    HANDLE agent_holder_ = INVALID_HANDLE_VALUE;
};

// A working directory of this run's own under the temporary directory.
std::string make_work_dir() {
    char base[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n >= sizeof base) die("GetTempPath");
    std::string dir = std::string(base, n) + "df-bench-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(GetTickCount());
    if (!CreateDirectoryA(dir.c_str(), nullptr)) die("create " + dir);
    char full[MAX_PATH];
    const DWORD m = GetFullPathNameA(dir.c_str(), sizeof full, full, nullptr);
    if (m == 0 || m >= sizeof full) die("GetFullPathName");
    return std::string(full, m);
}

void remove_work_dir(const std::string &dir) {
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                DeleteFileA((dir + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    // The other process's parts: it inherits the namespace.
    if (argc == 4 && std::strcmp(argv[1], "--record") == 0) {
        std::vector<std::string> paths;
        for (int i = 0; i < std::atoi(argv[3]); ++i) paths.push_back(held_name(argv[2], i));
        return record(paths) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--record-one") == 0) return record({argv[2]}) ? 0 : 1;

    dfbench::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.compare(0, 2, "--") != 0 || argument.find('=') == std::string::npos ||
            !dfbench::parse_option(argument, "", &options)) {
            std::fprintf(stderr, "usage: df_bench [--filter=REGEX] [--repetitions=N] [--batches=N]\n");
            return 2;
        }
    }

    const std::string space = "bench-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    SetEnvironmentVariableA("DF_TABLE_NAMESPACE", space.c_str());
    // Only the agent's own figure starts an agent.
    SetEnvironmentVariableA("DF_AGENT", "0");
    // This process keeps the table while other processes record into it.
    if (df_attach() != 0) die("df_attach");

    const std::string dir = make_work_dir();
    std::vector<std::string> lines;
    int failed = 0;
    {
        WinPlatform platform(dir);
        failed = dfbench::run_loop_figures(platform, options, &lines);
    }
    remove_work_dir(dir);
    std::printf("\n");
    for (const std::string &line : lines) std::puts(line.c_str());
    return failed == 0 ? 0 : 1;
}
