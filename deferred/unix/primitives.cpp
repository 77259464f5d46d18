// The in-process primitives on POSIX systems.
//
//   Atomics      the compiler's __atomic builtins (GCC and Clang)
#include <atomic>

#include "platform.h"

int32_t df_os_load(const volatile int32_t *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
// The builtins write through `at`, which the analyzer does not see.
// NOLINTNEXTLINE(readability-non-const-parameter)
void df_os_store(volatile int32_t *at, int32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
// NOLINTNEXTLINE(readability-non-const-parameter)
int32_t df_os_exchange(volatile int32_t *at, int32_t value) { return __atomic_exchange_n(at, value, __ATOMIC_ACQ_REL); }
// NOLINTNEXTLINE(readability-non-const-parameter)
bool df_os_compare_exchange(volatile int32_t *at, int32_t expected, int32_t value) {
    return __atomic_compare_exchange_n(at, &expected, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
void *df_os_load_pointer(void *const volatile *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void df_os_store_pointer(void *volatile *at, void *value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
void df_os_store_barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }
