// The fixtures on Windows: CreateProcess, named kernel objects, and the
// platform's own refusal to remove or rename an open file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "fixtures.h"

namespace dftest {

namespace {

// Reads the last error itself, so it suits failures of Windows calls; HeldOpen, whose _open
// reports through errno, builds its own message instead.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

// One command-line argument, quoted as the runtime's parser reads it.
std::string quoted(const std::string &arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        // Backslashes are only counted here, because what they mean depends on the character that
        // follows the run.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote: a\"b has a run
        // of 1, which becomes 1 * 2 + 1 = 3, giving a\\\"b. Before other characters the run is
        // copied unchanged.
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string full_path(const std::string &path) {
    char out[MAX_PATH];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof out, out, nullptr);
    // When the buffer is too small the result is the size needed, so a value of sizeof out or more
    // means that nothing usable was written.
    if (n == 0 || n >= sizeof out) fail("GetFullPathNameA " + path);
    return out;
}

}  // namespace

TempDir::TempDir() {
    // The process id separates concurrent test processes, and the atomic serial separates threads
    // and attempts within one.
    static std::atomic<unsigned> serial{0};
    char base[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n >= sizeof base) fail("GetTempPathA");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            full_path(std::string(base) + "deferred-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(serial.fetch_add(1)));
        // Creation fails on an existing name, so success means a new directory; a leftover from an
        // earlier process with the same id just costs one attempt.
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    fail("CreateDirectoryA");
}

// _open does not share deletion, so Windows refuses to remove or rename the file while it is held.
// Children are started with handle inheritance on; without _O_NOINHERIT they would keep the file
// open after this object is gone.
HeldOpen::HeldOpen(const std::string &path) : fd_(_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

HeldOpen::~HeldOpen() {
    if (fd_ >= 0) _close(fd_);
}

struct Child::Process {
    HANDLE process = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
};

Child::Child(const std::vector<std::string> &argv, const ChildOptions &options) : process_(new Process) {
    // Both ends of each pipe start inheritable, and the parent's ends are then withdrawn. A child
    // holding the write end of its own input would never see end of file after close_input.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&in_read, &process_->input, &inherit, 0) ||
        !CreatePipe(&process_->output, &out_write, &inherit, 0)) {
        fail("CreatePipe");
    }
    // Only the child's ends are inherited.
    SetHandleInformation(process_->input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(process_->output, HANDLE_FLAG_INHERIT, 0);

    std::string command;
    for (const auto &arg : argv) command += (command.empty() ? "" : " ") + quoted(arg);

    // The environment block: this process's, with the options' changes.
    std::string block;
    // Without changes the block stays empty and a null pointer is passed, which gives the child
    // this process's environment.
    if (!options.env.empty()) {
        char *current = GetEnvironmentStringsA();
        for (const char *p = current; *p != '\0'; p += std::strlen(p) + 1) {
            const std::string entry = p;
            const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto &e) {
                // The "=" is part of the comparison and case is ignored: a change to Path replaces
                // PATH=... but leaves PATHEXT=... alone.
                return _strnicmp(entry.c_str(), (e.first + "=").c_str(), e.first.size() + 1) == 0;
            });
            if (!replaced) block += entry + '\0';
        }
        FreeEnvironmentStringsA(current);
        for (const auto &[name, value] : options.env) block += name + "=" + value + '\0';
        // An extra null, after the one ending the last entry, closes the block.
        block += '\0';
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = options.merge_stderr ? out_write : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Wine's process creation now and then fails with ERROR_INTERNAL_ERROR
    // on a loaded machine; it succeeds when asked again.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) Sleep(100);
        started = CreateProcessA(nullptr,
                                 command.data(),
                                 nullptr,
                                 nullptr,
                                 TRUE,
                                 0,
                                 block.empty() ? nullptr : block.data(),
                                 options.cwd.empty() ? nullptr : options.cwd.c_str(),
                                 &startup,
                                 &info);
        // Any other error is final; the retries sleep 400 ms at most in total.
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    // The parent must drop its copies of the child's ends: while out_write stayed open here,
    // read_some would block instead of reporting the end of output after the child exits.
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) fail("CreateProcessA " + command);
    CloseHandle(info.hThread);
    process_->process = info.hProcess;
    pid_ = info.dwProcessId;
}

Child::~Child() {
    // Closing both pipes first gives the child end of file; one still running at the zero-wait
    // check is killed, so no child outlives its object.
    close_input();
    if (process_->output != nullptr) CloseHandle(process_->output);
    if (WaitForSingleObject(process_->process, 0) == WAIT_TIMEOUT) kill();
    CloseHandle(process_->process);
}

void Child::write(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // One call may take only part of the text, so the loop goes on from done. It blocks while
        // the pipe is full and throws once the child's read end is gone.
        if (!WriteFile(process_->input, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) {
            fail("write to child");
        }
        done += n;
    }
}

void Child::close_input() {
    if (process_->input != nullptr) CloseHandle(process_->input);
    // The null marks the input as closed, so a later call or the destructor does not close the
    // handle twice.
    process_->input = nullptr;
}

std::size_t Child::read_some(char *buffer, std::size_t size) {
    DWORD n = 0;
    // A read fails once every write end is closed, so 0 stands for end of output, and for any
    // other read error too.
    return ReadFile(process_->output, buffer, static_cast<DWORD>(size), &n, nullptr) ? n : 0;
}

void Child::kill() {
    TerminateProcess(process_->process, kKilledStatus);
    // TerminateProcess only starts the termination; the wait ensures the process has ended before
    // the caller goes on.
    WaitForSingleObject(process_->process, INFINITE);
}

int Child::wait() {
    WaitForSingleObject(process_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_->process, &code);
    // The handle stays open until destruction, so this also works after kill. Large codes turn
    // negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
}

bool Child::ended_within(std::chrono::milliseconds limit) {
    return WaitForSingleObject(process_->process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

std::string driver_program() { return DF_TEST_DRIVER; }
std::string child_program() { return DF_TEST_CHILD; }

struct RawTable::Object {
    HANDLE mapping = nullptr;
};

RawTable::RawTable() : object_(new Object) {
    // This opens an existing table and never creates one, so some process must have attached
    // before. SECTION_QUERY is needed by object_size.
    object_->mapping =
        OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY, FALSE, table_object_name().c_str());
    if (object_->mapping == nullptr) fail("OpenFileMappingA");
    table_ = static_cast<PendingTable *>(MapViewOfFile(object_->mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (table_ == nullptr) fail("MapViewOfFile");
}

RawTable::~RawTable() {
    UnmapViewOfFile(table_);
    CloseHandle(object_->mapping);
}

// The size of the section itself, not of the pages that hold it.
long long RawTable::object_size() const {
    struct BasicInformation {
        // cppcheck-suppress unusedStructMember ; the system's layout
        void *base;
        ULONG attributes;
        LARGE_INTEGER size;
    } info{};
    using Query = LONG(WINAPI *)(HANDLE, int, void *, SIZE_T, SIZE_T *);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
    // Returns -1 when the function is missing or reports a nonzero status.
    if (query == nullptr || query(object_->mapping, 0, &info, sizeof info, nullptr) != 0) return -1;
    return info.size.QuadPart;
}

// An empty value removes the variable, as Windows has no empty ones.
void set_environment(const std::string &name, const char *value) {
    // _putenv_s updates both the runtime's copy, which getenv reads, and the process environment
    // that children inherit.
    _putenv_s(name.c_str(), value != nullptr ? value : "");
}

// The namespace is inherited by the children; its objects go when the last
// process holding them ends.
void isolate_table() {
    // The longest name needs 5 + 10 + 1 + 8 characters and a null, 25 bytes in all. The random
    // part keeps a reused process id from meeting an older namespace.
    char space[48];
    std::snprintf(
        space, sizeof space, "test-%lu-%08x", GetCurrentProcessId(), static_cast<unsigned>(std::random_device{}()));
    _putenv_s("DF_TABLE_NAMESPACE", space);
    // No agent unless a test asks for one.
    _putenv_s("DF_AGENT", "0");
}

// Nothing to do, as the system drops the objects with their last holder.
void remove_isolated_table() {}

void run_under_refusal(char ** /*argv*/) {}

bool exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::size_t open_descriptor_count() {
    // Counts every kernel handle of the process, not just file descriptors, so only a comparison
    // of two counts is meaningful.
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) fail("GetProcessHandleCount");
    return count;
}

std::size_t mapping_count() {
    std::size_t count = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char *address = nullptr; VirtualQuery(address, &info, sizeof info) == sizeof info;
         address = static_cast<const char *>(info.BaseAddress) + info.RegionSize) {
        // A view whose pages differ in protection appears as several regions sharing one
        // AllocationBase; counting only the first counts each view once. Loaded images have
        // another type and are left out.
        if (info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase) ++count;
    }
    return count;
}

}  // namespace dftest
