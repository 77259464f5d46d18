// In-process primitives for OS/2: atomics by the processor's locked
// instructions, the clock and the environment.
#include <cstdlib>
#include <cstring>

#include "os2.h"

// The processor's exchange (locked by itself) and compare-exchange, as
// inline instructions: the compiler has no atomic built-ins.
extern "C" long df_os2_xchg(volatile long *at, long value);
#pragma aux df_os2_xchg = "xchg eax, [edx]" parm[edx][eax] value[eax] modify exact[eax];
extern "C" long df_os2_cmpxchg(volatile long *at, long expected, long value);
#pragma aux df_os2_cmpxchg = "lock cmpxchg [edx], ecx" parm[edx][eax][ecx] value[eax] modify exact[eax];

namespace {

// Ticks of the platform's timer per millisecond; 0 until first read.
unsigned long long timer_per_ms = 0;

}  // namespace

// On x86 an aligned load or store of 32 bits is atomic and ordered
// (loads are acquire, stores release) once the compiler keeps it in place,
// which volatile does.
int32_t df_os_load(const volatile int32_t *at) { return *at; }
void df_os_store(volatile int32_t *at, int32_t value) { *at = value; }
int32_t df_os_exchange(volatile int32_t *at, int32_t value) {
    return static_cast<int32_t>(df_os2_xchg(reinterpret_cast<volatile long *>(at), value));
}
bool df_os_compare_exchange(volatile int32_t *at, int32_t expected, int32_t value) {
    return df_os2_cmpxchg(reinterpret_cast<volatile long *>(at), expected, value) == expected;
}
void *df_os_load_pointer(void *const volatile *at) { return *at; }
void df_os_store_pointer(void *volatile *at, void *value) {
    (void)df_os2_xchg(reinterpret_cast<volatile long *>(at), reinterpret_cast<long>(value));
}

// A call the compiler cannot see into (it has no link-time optimisation):
// no store is moved across it.
void df_os_store_barrier() {}

// The timer query (DosTmrQueryTime, the 1.19 MHz timer) rather than the
// millisecond count of DosQuerySysInfo, which steps only every 31 or 32 ms
// (the close rule counts on 4 ms).  Both are system calls; a close makes
// this one only when it finds entries pending.
uint64_t df_os_now_ms() {
    if (timer_per_ms == 0) {
        ULONG frequency = 0;
        // cppcheck-suppress knownConditionTrueFalse ; the call writes frequency
        if (DF_OS2_CALL(DfTmrQueryFreqCall, DF_OS2_TMR_QUERY_FREQ)(&frequency) != NO_ERROR || frequency < 1000)
            frequency = 1193180;
        timer_per_ms = frequency / 1000;
    }
    QWORD now;
    if (DF_OS2_CALL(DfTmrQueryTimeCall, DF_OS2_TMR_QUERY_TIME)(&now) != NO_ERROR) return 0;
    const unsigned long long ticks = (static_cast<unsigned long long>(now.ulHi) << 32) | now.ulLo;
    return ticks / timer_per_ms;
}

// OS/2 has no programs that run with more rights than their caller.
int df_os_getenv(const char *name, char *out, std::size_t size) {
    if (name == NULL || out == NULL || size == 0) return EINVAL;
    const char *value = std::getenv(name);
    if (value == NULL) return ENOENT;
    const std::size_t length = std::strlen(value);
    if (length >= size) return ENAMETOOLONG;
    std::memcpy(out, value, length + 1);
    return 0;
}

int df_os2_errno(unsigned long os_error) {
    switch (os_error) {
    case NO_ERROR:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TIMEOUT:
        return DF_ETIMEDOUT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    default:
        return EINVAL;
    }
}
