// The in-process primitives and the clock on Windows.
//
//   Atomics      the compiler's builtins and the Interlocked functions
//   Clock        the performance counter
#include "win.h"

// ---------------------------------------------------------------------------
// In-process primitives.

int32_t df_os_load(const volatile int32_t *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void df_os_store(volatile int32_t *at, int32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
int32_t df_os_exchange(volatile int32_t *at, int32_t value) {
    return InterlockedExchange(reinterpret_cast<volatile LONG *>(at), value);
}
bool df_os_compare_exchange(volatile int32_t *at, int32_t expected, int32_t value) {
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(at), value, expected) == expected;
}
void *df_os_load_pointer(void *const volatile *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void df_os_store_pointer(void *volatile *at, void *value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
void df_os_store_barrier() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

namespace {
// Performance counter ticks per millisecond: the counter's frequency is
// fixed at boot, so it is read once.
volatile LONGLONG ticks_per_ms = 0;
}  // namespace

// The performance counter: it steps far below a millisecond and is cheap
// to read (GetTickCount64 steps by 10 to 16 ms).
uint64_t df_os_now_ms() {
    LONGLONG per_ms = __atomic_load_n(&ticks_per_ms, __ATOMIC_RELAXED);
    if (per_ms == 0) {
        LARGE_INTEGER frequency{};
        (void)QueryPerformanceFrequency(&frequency);
        per_ms = frequency.QuadPart >= 1000 ? frequency.QuadPart / 1000 : 1;
        __atomic_store_n(&ticks_per_ms, per_ms, __ATOMIC_RELAXED);
    }
    LARGE_INTEGER now{};
    (void)QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart / per_ms);
}
