// The table's lock on POSIX systems: a process-shared, robust,
// error-checking pthread mutex.  A robust mutex is handed to the next
// waiter by the kernel when its owner dies, and its uncontended request and
// release stay in user space.
//
//   Creation        init_mutex
//   Taking it       df_os_lock, with the bounded wait
//   Giving it back  df_os_unlock
#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "unix.h"

int df_unix::init_mutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // A thread asking again for the lock it owns gets EDEADLK, not a hang.
    if (rc == 0) rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    // The analyzer takes errno as possibly 0 after a failed mmap and so
    // reaches here with no mapping; map_new maps whenever it returns 0.
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);  // NOLINT(clang-analyzer-core.NonNullParamChecker)
    pthread_mutexattr_destroy(&attributes);
    return rc;
}

namespace {

// Waits at most timeout_ms (> 0) for the mutex.  pthread_mutex_clocklock
// would make the wait immune to a change of the time of day, but the
// thread sanitizer does not know it.
int timed_lock(pthread_mutex_t *mutex, int timeout_ms) {
    struct timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(mutex, &until);
}

}  // namespace

int df_os_lock(DfAttachment *shared, int timeout_ms) {
    auto *mutex = static_cast<pthread_mutex_t *>(shared->lock);
    int rc = 0;
    if (timeout_ms < 0) {
        rc = pthread_mutex_lock(mutex);
    } else {
        // A free lock, or one a dead owner left, is had without a clock
        // read (and a dead owner's through the call the thread sanitizer
        // follows).
        rc = pthread_mutex_trylock(mutex);
        if (rc == EBUSY) rc = timeout_ms == 0 ? DF_ETIMEDOUT : timed_lock(mutex, timeout_ms);
    }
    // The owner died holding the lock: take it over.  The table itself needs
    // no repair beyond what every owner checks.
    if (rc == EOWNERDEAD) return pthread_mutex_consistent(mutex);
    return rc;
}

int df_os_unlock(DfAttachment *shared) { return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(shared->lock)); }
