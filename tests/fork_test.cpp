// A fork child of a threaded parent: while one thread makes the process's
// first attach, another forks.  The child may make only async-signal-safe
// calls, so its first close must take no in-process lock that the fork
// could have copied while held, and the module must stay usable there.
//
// The interleaving is injected, not timed: the layer's system-call table
// gets a shm_open that holds the attaching thread inside its first call,
// where attaching is under way, until the test has forked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

using ShmOpen = int (*)(const char *, int, mode_t);

enum Stage { kOff, kArmed, kInside, kForked };
std::atomic<int> stage{kOff};
ShmOpen real_shm_open = nullptr;

int held_shm_open(const char *name, int flags, mode_t mode) {
    int armed = kArmed;
    if (stage.compare_exchange_strong(armed, kInside)) {
        while (stage.load() != kForked) sched_yield();
    }
    return real_shm_open(name, flags, mode);
}

// Waits at most `limit` for the child to end; kills it otherwise.  Its
// exit status, or -1 when it had to be killed.
int wait_bounded(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, AChildForkedWhileAnotherThreadAttachesClosesAndUsesTheModule) {
    real_shm_open = reinterpret_cast<ShmOpen>(df_os_get_syscall("shm_open"));
    ASSERT_NE(real_shm_open, nullptr);
    ASSERT_EQ(df_os_set_syscall("shm_open", reinterpret_cast<DfSyscallFunction>(&held_shm_open)), 0);
    stage = kArmed;
    std::thread attacher([] { (void)df_attach(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.load() != kInside && std::chrono::steady_clock::now() < until) sched_yield();
    ASSERT_EQ(stage.load(), kInside) << "this process had attached before: the test must run first";

    const std::string entry = dftest::nowhere("forked");
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls of the test's own here.
        const int fd = open("/dev/null", O_RDONLY);
        if (df_close(fd) != 0) _exit(2);
        if (df_add(entry.c_str(), nullptr) != 0) _exit(3);
        PendingTable table;
        if (df_snapshot(&table) != 0 || table.count != 1) _exit(4);
        _exit(0);
    }
    stage = kForked;
    attacher.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_bounded(pid, std::chrono::seconds(10)), 0) << "-1: the child's first close never returned";
    EXPECT_EQ(df_os_set_syscall("shm_open", nullptr), 0);
    EXPECT_EQ(df_flush(), 0);
}

}  // namespace
