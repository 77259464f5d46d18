// The layout of the POSIX layer's lock object, which its tests read too.
#ifndef DEFERRED_UNIX_LAYOUT_H
#define DEFERRED_UNIX_LAYOUT_H

#include <pthread.h>

#include <cstddef>

#include "companion.h"

namespace df_unix {

// The lock object: the table's mutex, then the companion.
struct LockObject {
    pthread_mutex_t mutex;
    DfCompanion companion;
};
constexpr std::size_t kLockSize = sizeof(LockObject);

}  // namespace df_unix

#endif  // DEFERRED_UNIX_LAYOUT_H
