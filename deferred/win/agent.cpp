// The seam's part for the agent on Windows.
//
// The agent program is found only where this module's own file is:
// `deferred\df_agent.exe` beside the DLL, or beside the program when the
// module is linked into it statically; never through PATH or any other
// variable.  It is started by CreateProcessW with that file as the
// application (no search), no inherited handle, no console, in a process
// group of its own and out of the caller's job where the job lets it go
// (where it does not, the agent stays in the job and ends with it).  Its
// working directory is its own, and its environment holds only what names
// the table and what any process needs to run.
//
// The table, its lock and its companion are named objects that last only
// while some process holds a handle to them.  Before the start returns,
// the new process is given handles of its own to all three, so that they
// outlive the caller even when it exits before the agent has attached.
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "deferred/deferred.h"
#include "platform_agent.h"
#include "win.h"

namespace {

#define DF_AGENT_TEXT(x) #x
#define DF_AGENT_VERSION(a, b, c) DF_AGENT_TEXT(a) "." DF_AGENT_TEXT(b) "." DF_AGENT_TEXT(c)
constexpr const char *kVersion = DF_AGENT_VERSION(DF_VERSION_MAJOR, DF_VERSION_MINOR, DF_VERSION_PATCH);
constexpr const wchar_t *kAgentName = L"\\deferred\\df_agent.exe";
// Paths up to this many characters; a module deeper than that finds no agent.
constexpr std::size_t kPathSize = 1024;
// The command line (three quoted arguments) and the environment block, in
// characters: on the stack of a deferral, so no bigger than they need.
constexpr std::size_t kCommandSize = 2 * df_win::kNameSize + 64;
constexpr std::size_t kEnvironmentSize = 2048;

// The variables the agent is given, when the caller has them: the table's
// namespace, and what the system and its DLLs expect of every process.
constexpr const wchar_t *kPassed[] = {L"DF_TABLE_NAMESPACE", L"SystemRoot", L"SystemDrive", L"windir"};

// The agent's path, found once per process.
INIT_ONCE found_once = INIT_ONCE_STATIC_INIT;
wchar_t found_path[kPathSize];
wchar_t found_directory[kPathSize];
bool found = false;

bool is_file(const wchar_t *path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `deferred\df_agent.exe` in the directory of the file that holds this
// code: the DLL, or the program for a static build.
BOOL CALLBACK find_agent(PINIT_ONCE, PVOID, PVOID *) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&df_os_start_agent),
                            &module)) {
        return TRUE;
    }
    const std::size_t room = kPathSize - std::wcslen(kAgentName) - 1;
    const DWORD length = GetModuleFileNameW(module, found_path, static_cast<DWORD>(room));
    if (length == 0 || length >= room) return TRUE;
    wchar_t *slash = std::wcsrchr(found_path, L'\\');
    if (slash == nullptr) return TRUE;
    std::wcscpy(slash, kAgentName);
    std::wcscpy(found_directory, found_path);
    *std::wcsrchr(found_directory, L'\\') = L'\0';
    found = is_file(found_path);
    return TRUE;
}

const wchar_t *agent_path() {
    InitOnceExecuteOnce(&found_once, find_agent, nullptr, nullptr);
    return found ? found_path : nullptr;
}

// Appends `text` to out (of `size` characters, `used` taken), quoted as
// the runtime's parser reads an argument back.
bool append_quoted(wchar_t *out, std::size_t size, std::size_t *used, const wchar_t *text) {
    std::size_t at = *used;
    auto put = [&](wchar_t c) {
        if (at + 1 >= size) return false;
        out[at++] = c;
        return true;
    };
    if (at > 0 && !put(L' ')) return false;
    if (!put(L'"')) return false;
    std::size_t backslashes = 0;
    for (const wchar_t *c = text; *c != L'\0'; ++c) {
        if (*c == L'\\') {
            ++backslashes;
            continue;
        }
        const std::size_t doubled = *c == L'"' ? backslashes * 2 + 1 : backslashes;
        for (std::size_t i = 0; i < doubled; ++i) {
            if (!put(L'\\')) return false;
        }
        backslashes = 0;
        if (!put(*c)) return false;
    }
    for (std::size_t i = 0; i < backslashes * 2; ++i) {
        if (!put(L'\\')) return false;
    }
    if (!put(L'"')) return false;
    out[at] = L'\0';
    *used = at;
    return true;
}

bool widen_ansi(const char *text, wchar_t *out, int size) {
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out, size) > 0;
}

// The agent's environment block: the variables of kPassed the caller has.
bool make_environment(wchar_t *out, std::size_t size) {
    std::size_t used = 0;
    for (const wchar_t *name : kPassed) {
        const std::size_t name_length = std::wcslen(name);
        if (used + name_length + 2 >= size) return false;
        wchar_t *entry = out + used;
        std::wcscpy(entry, name);
        entry[name_length] = L'=';
        wchar_t *value = entry + name_length + 1;
        const std::size_t room = size - used - name_length - 2;
        const DWORD length = GetEnvironmentVariableW(name, value, static_cast<DWORD>(room));
        if (length == 0 || length >= room) continue;  // not set, or no room: left out
        used += name_length + 1 + length + 1;
    }
    if (used + 2 > size) return false;
    // An empty block still ends in two nulls.
    out[used] = L'\0';
    if (used == 0) out[++used] = L'\0';
    return true;
}

// Gives the process `target` a handle of its own to each of the table's
// objects, opened by name; the caller's copies are closed on the way, also
// when the duplication fails.
bool hand_over(HANDLE target, const char *table) {
    char companion[df_win::kNameSize + 16];
    char lock[df_win::kNameSize + 16];
    if (df_win::suffixed(companion, sizeof companion, table, df_win::kCompanionSuffix) != 0 ||
        df_win::suffixed(lock, sizeof lock, table, df_win::kLockSuffix) != 0) {
        return false;
    }
    const HANDLE objects[3] = {df_win::open_file_mapping(FILE_MAP_READ, FALSE, table),
                               df_win::open_file_mapping(FILE_MAP_READ, FALSE, companion),
                               OpenMutexA(SYNCHRONIZE, FALSE, lock)};
    bool all = true;
    for (HANDLE object : objects) {
        HANDLE theirs = nullptr;
        if (object == nullptr || !DuplicateHandle(GetCurrentProcess(),
                                                  object,
                                                  target,
                                                  &theirs,
                                                  0,
                                                  FALSE,
                                                  DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
            all = false;  // DUPLICATE_CLOSE_SOURCE closed the caller's copy even so
        }
    }
    return all;
}

bool in_a_job() {
    BOOL in_job = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// The token's restriction that matters: a restricted token or an app
// container, whose agent could not reach the objects the user's own
// processes make.
bool restricted(HANDLE token) {
    if (IsTokenRestricted(token)) return true;
    DWORD container = 0;
    DWORD needed = 0;
    return GetTokenInformation(token, TokenIsAppContainer, &container, sizeof container, &needed) && container != 0;
}

}  // namespace

bool df_os_agent_installed() { return agent_path() != nullptr; }

bool df_os_may_start_agent() {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        CloseHandle(token);
        return false;  // the thread impersonates
    }
    if (GetLastError() != ERROR_NO_TOKEN) return false;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const bool allowed = !restricted(token);
    CloseHandle(token);
    return allowed;
}

int32_t df_os_process_id() { return static_cast<int32_t>(GetCurrentProcessId()); }

// A process that has exited is not live, even while some process keeps a
// handle to it (its id is then not reused yet).
uint64_t df_os_process_stamp(int32_t id) {
    if (id <= 0) return 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return 0;
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    uint64_t stamp = 0;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
        GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        stamp = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        if (stamp == 0) stamp = 1;
    }
    CloseHandle(process);
    return stamp;
}

int df_os_start_agent(const char *table) {
    const wchar_t *path = agent_path();
    if (path == nullptr) return ENOENT;

    wchar_t version[16];
    wchar_t name[df_win::kNameSize];
    if (!widen_ansi(kVersion, version, 16) || !widen_ansi(table, name, static_cast<int>(df_win::kNameSize))) {
        return ENAMETOOLONG;
    }
    wchar_t command[kCommandSize];
    std::size_t used = 0;
    command[0] = L'\0';
    if (!append_quoted(command, kCommandSize, &used, L"df_agent.exe") ||
        !append_quoted(command, kCommandSize, &used, version) || !append_quoted(command, kCommandSize, &used, name)) {
        return ENAMETOOLONG;
    }
    wchar_t environment[kEnvironmentSize];
    if (!make_environment(environment, kEnvironmentSize)) return E2BIG;

    // The working directory is the agent's own, never the caller's, which
    // the agent would keep from being removed.
    const wchar_t *directory = found_directory;
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    std::memset(&started, 0, sizeof started);
    // Suspended until it holds the table's objects.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    BOOL ok = CreateProcessW(path,
                             command,
                             nullptr,
                             nullptr,
                             FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB,
                             environment,
                             directory,
                             &startup,
                             &started);
    // A job that does not allow breakaway refuses the start: the agent is
    // then started inside it, and ends when the job does.
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED && in_a_job()) {
        ok = CreateProcessW(path, command, nullptr, nullptr, FALSE, flags, environment, directory, &startup, &started);
    }
    if (!ok) return df_win::os_errno(GetLastError());
    // The caller may exit as soon as the deferral returns, and with it the
    // last handle to the table if no other process of the module runs:
    // the objects would vanish, and the entry with them, before the agent
    // attached.  Its own handles keep them.
    const bool handed = hand_over(started.hProcess, table);
    int rc = 0;
    if (!handed) {
        TerminateProcess(started.hProcess, 1);
        rc = EAGAIN;
    } else if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        TerminateProcess(started.hProcess, 1);
        rc = df_win::os_errno(GetLastError());
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return rc;
}

// Sets the agent's auto-reset event, which the agent made; nothing waits.
void df_os_wake_agent(const char *table) {
    char name[df_win::kNameSize + 16];
    if (df_win::suffixed(name, sizeof name, table, df_win::kWakeSuffix) != 0) return;
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (event == nullptr) return;
    SetEvent(event);
    CloseHandle(event);
}
