// The seam's part for the agent on Linux.
//
// The agent program is found only where this module's own file is: in
// `deferred/df_agent` beside the shared library, or beside the program
// when the module is linked into it statically, then at the install
// location the build was configured for (DF_AGENT_INSTALLED), never
// through PATH or any other variable.  It is started by two raw clones
// that send no signal when they end: the caller gets no SIGCHLD, and the
// one child it reaps (by its id, with __WALL, which no wait() of the
// program's own can see) ends at once; the agent, its child, is left to
// init, in a session of its own, with /dev/null for its standard
// descriptors and no other.  Its environment holds only what names the
// table and the preloaded libraries (the refusal emulation, sanitizers).
#if !defined(__linux__)
#error "agent_linux.cpp is written for Linux"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deferred/deferred.h"
#include "platform.h"
#include "platform_agent.h"

namespace {

#define DF_AGENT_TEXT(x) #x
#define DF_AGENT_VERSION(a, b, c) DF_AGENT_TEXT(a) "." DF_AGENT_TEXT(b) "." DF_AGENT_TEXT(c)
constexpr const char *kVersion = DF_AGENT_VERSION(DF_VERSION_MAJOR, DF_VERSION_MINOR, DF_VERSION_PATCH);
constexpr const char *kAgentName = "/deferred/df_agent";

// The variables the agent is given, when the caller has them.
constexpr const char *kPassed[] = {
    "DF_TABLE_NAMESPACE=", "LD_PRELOAD=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="};
constexpr std::size_t kPassedCount = sizeof kPassed / sizeof kPassed[0];

// Copies `text` into out when it fits.
bool copy(char *out, std::size_t size, const char *text) {
    const std::size_t length = std::strlen(text);
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

bool executable(const char *path) { return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0; }

// The directory of the file that holds this code: the shared library, or
// the program itself for a static build.
bool module_directory(char *out, std::size_t size) {
    Dl_info here{};
    Dl_info program{};
    // The program's own headers, inside the program's mapping.
    const auto *headers = reinterpret_cast<const void *>(getauxval(AT_PHDR));  // NOLINT(performance-no-int-to-ptr)
    const bool found = dladdr(reinterpret_cast<const void *>(&df_os_start_agent), &here) != 0;
    const bool in_program =
        !found || (headers != nullptr && dladdr(headers, &program) != 0 && program.dli_fbase == here.dli_fbase);
    if (in_program) {
        const ssize_t length = readlink("/proc/self/exe", out, size - 1);
        if (length <= 0) return false;
        out[length] = '\0';
    } else {
        // A library loaded under a relative name gives no place to trust.
        if (here.dli_fname == nullptr || here.dli_fname[0] != '/' || !copy(out, size, here.dli_fname)) return false;
    }
    char *slash = std::strrchr(out, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    return true;
}

int agent_path(char *out, std::size_t size) {
    char dir[PATH_MAX];
    if (module_directory(dir, sizeof dir)) {
        const std::size_t length = std::strlen(dir);
        if (copy(out, size, dir) && copy(out + length, size - length, kAgentName) && executable(out)) return 0;
    }
#ifdef DF_AGENT_INSTALLED
    if (DF_AGENT_INSTALLED[0] == '/' && copy(out, size, DF_AGENT_INSTALLED) && executable(out)) return 0;
#endif
    return ENOENT;
}

// Raw system calls only from here on in the children: the clone copied
// one thread of a process whose other threads may hold any lock.
[[noreturn]] void leave(long code) {
    for (;;) syscall(SYS_exit_group, code);
}

long clone_quietly() { return syscall(SYS_clone, 0UL, 0UL, 0UL, 0UL, 0UL); }

[[noreturn]] void exec_agent(const char *path, char *const *argv, char *const *envp) {
    const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0);
    if (null < 0) leave(127);
    for (long fd = 0; fd < 3; ++fd) {
        if (fd != null && syscall(SYS_dup3, null, fd, 0) < 0) leave(127);
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long fd = 3; fd < 65536; ++fd) syscall(SYS_close, fd);
    }
    syscall(SYS_chdir, "/");
    syscall(SYS_execve, path, argv, envp);
    leave(127);
}

// The agent's path, found once per process: kFound or kMissing once a
// thread has published the answer, kUnknown before, kWriting while one
// thread writes it (the others then look for themselves).
enum FoundState { kUnknown, kWriting, kFound, kMissing };
char found_path[PATH_MAX];
std::atomic<int> found_state{kUnknown};

int cached_agent_path(char *path, std::size_t size) {
    const int state = found_state.load(std::memory_order_acquire);
    if (state == kFound) return copy(path, size, found_path) ? 0 : ENOENT;
    if (state == kMissing) return ENOENT;
    const int rc = agent_path(path, size);
    int expected = kUnknown;
    if (state == kUnknown && found_state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
        if (rc == 0) (void)copy(found_path, sizeof found_path, path);
        found_state.store(rc == 0 ? kFound : kMissing, std::memory_order_release);
    }
    return rc;
}

}  // namespace

bool df_os_agent_installed() {
    char path[PATH_MAX];
    return cached_agent_path(path, sizeof path) == 0;
}

bool df_os_may_start_agent() { return getuid() == geteuid() && getgid() == getegid(); }

int32_t df_os_process_id() { return static_cast<int32_t>(getpid()); }

uint64_t df_os_process_stamp(int32_t id) {
    if (id <= 0) return 0;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(id));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    (void)df_os_close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    // After the command's closing parenthesis: the state, then from the
    // fourth field on; the start time is the 22nd.
    const char *at = std::strrchr(text, ')');
    if (at == nullptr || at[1] != ' ') return 0;
    const char state = at[2];
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    at += 2;
    for (int field = 3; field < 22; ++field) {
        at = std::strchr(at, ' ');
        if (at == nullptr) return 0;
        ++at;
    }
    char *end = nullptr;
    const unsigned long long start = std::strtoull(at, &end, 10);
    return end == at ? 0 : static_cast<uint64_t>(start) + 1;
}

int df_os_start_agent(const char *table) {
    char path[PATH_MAX];
    const int found = cached_agent_path(path, sizeof path);
    if (found != 0) return found;
    // A caller that reaps orphans would become the agent's parent.
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) return EPERM;

    char version[16];
    char name[256];
    if (!copy(version, sizeof version, kVersion) || !copy(name, sizeof name, table)) return ENAMETOOLONG;
    char *envp[kPassedCount + 1];
    std::size_t count = 0;
    for (char **variable = environ; variable != nullptr && *variable != nullptr && count < kPassedCount; ++variable) {
        for (const char *passed : kPassed) {
            if (std::strncmp(*variable, passed, std::strlen(passed)) == 0) envp[count++] = *variable;
        }
    }
    envp[count] = nullptr;

    // No handler of the program's runs in the children; the agent sets
    // its own mask.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const long child = clone_quietly();
    if (child == 0) {
        syscall(SYS_setsid);
        const long agent = clone_quietly();
        if (agent == 0) {
            char *argv[] = {path, version, name, nullptr};
            exec_agent(path, argv, envp);
        }
        leave(agent < 0 ? 1 : 0);
    }
    const int error = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return error;
    int status = 0;
    while (waitpid(static_cast<pid_t>(child), &status, __WALL) < 0) {
        if (errno != EINTR) return errno;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EAGAIN;
}

void df_os_wake_agent(const char *table) {
    char path[300];
    const int written = std::snprintf(path, sizeof path, "/dev/shm%s", table);
    if (written > 0 && static_cast<std::size_t>(written) < sizeof path) (void)utimensat(AT_FDCWD, path, nullptr, 0);
}
