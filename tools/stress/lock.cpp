// Reads the lock word of the table's robust pthread mutex.  For a robust
// mutex the word holds the owner's thread id in its low 30 bits (the
// kernel's robust-futex protocol: it is what the kernel looks at when the
// owner dies, and clears then, setting the owner-died bit); glibc keeps the
// word first in pthread_mutex_t.  Workers are single-threaded, so the
// owner's thread id is its process id.
#include "lock.h"

#include <linux/futex.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace dfstress {

static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "glibc keeps the lock word first");

namespace {

pthread_mutex_t *mutex_of(const DfAttachment &shared) { return static_cast<pthread_mutex_t *>(shared.lock); }

}  // namespace

LockWatch::LockWatch() {
    char name[256];
    if (df_table_name(name, sizeof name) != 0 || df_os_open_table(name, &shared_) != 0)
        throw std::runtime_error("cannot open the table's lock");
}

pid_t LockWatch::owner() const {
    const int word = __atomic_load_n(reinterpret_cast<const int *>(mutex_of(shared_)), __ATOMIC_ACQUIRE);
    return static_cast<pid_t>(word & FUTEX_TID_MASK);
}

std::chrono::microseconds LockWatch::time_to_next_owner(std::chrono::steady_clock::time_point killed,
                                                        std::chrono::microseconds limit) const {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    using std::chrono::steady_clock;
    for (;;) {
        const auto waited = duration_cast<microseconds>(steady_clock::now() - killed);
        if (owner() != 0) return waited;
        const int rc = pthread_mutex_trylock(mutex_of(shared_));
        if (rc == 0 || rc == EOWNERDEAD) {
            // Nobody else asked for it yet: this process takes it over, as
            // the module's own lock request would, and gives it back.
            if (rc == EOWNERDEAD) pthread_mutex_consistent(mutex_of(shared_));
            pthread_mutex_unlock(mutex_of(shared_));
            return duration_cast<microseconds>(steady_clock::now() - killed);
        }
        if (waited > limit) return waited;
        std::this_thread::yield();
    }
}

PendingTable LockWatch::read_raw() const {
    PendingTable copy;
    std::memset(&copy, 0, sizeof copy);
    DfAttachment shared = shared_;
    if (df_os_lock(&shared, -1) != 0) throw std::runtime_error("cannot take the table's lock");
    std::memcpy(&copy, shared.table, sizeof copy);
    df_os_unlock(&shared);
    return copy;
}

}  // namespace dfstress
