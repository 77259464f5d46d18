// Stopping a process on POSIX: SIGSTOP, as job control does.
#include <signal.h>
#include <sys/wait.h>

#include "fixtures.h"

namespace livenesstest {

// Returns once the process is stopped; Child::kill still ends it.
bool stop(dftest::Child &process) {
    const auto pid = static_cast<pid_t>(process.pid());
    if (kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

}  // namespace livenesstest
