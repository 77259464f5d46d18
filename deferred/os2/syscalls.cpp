// The calls the OS/2 layer makes, in one table that tests may change: the
// Control Program's services and the runtime's unlink, rename, close,
// fclose, open, fopen and freopen.  The layer calls each through the table, never by name.
#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "os2.h"

namespace {

// One row of the table. df_os2_syscall picks a row by its index, the other functions by its name.
// The default never changes after start-up; a replacement is one aligned pointer, exchanged whole,
// so a concurrent caller gets either the old function or the new one.
struct Syscall {
    const char *name;
    DfSyscallFunction fixed;
    void *volatile current;  // null: the default
};

// Casts, once here, between the table's plain function type and each
// call's own.
template <typename Call>
DfSyscallFunction entry(Call call) {
    return reinterpret_cast<DfSyscallFunction>(call);
}

int runtime_unlink(const char *path) { return unlink(path); }
int runtime_rename(const char *from, const char *to) { return std::rename(from, to); }
int runtime_close(int fd) { return close(fd); }
int runtime_fclose(std::FILE *stream) { return std::fclose(stream); }
// The runtime's open takes its mode as a variable argument; this gives it the fixed three-argument
// form that DfOpenCall is called through.
int runtime_open(const char *path, int flags, int mode) { return open(path, flags, mode); }
std::FILE *runtime_fopen(const char *path, const char *mode) { return std::fopen(path, mode); }
std::FILE *runtime_freopen(const char *path, const char *mode, std::FILE *stream) {
    return std::freopen(path, mode, stream);
}

// Rows stand in the order of DfOs2Call, whose values index them: DF_OS2_CLOSE is 2 and picks
// "close". A row added or moved here alone would hand callers the wrong function, and the casts
// would keep the compiler from noticing.
Syscall syscalls[] = {
    {"unlink", entry(&runtime_unlink), NULL},
    {"rename", entry(&runtime_rename), NULL},
    {"close", entry(&runtime_close), NULL},
    {"fclose", entry(&runtime_fclose), NULL},
    {"open", entry(&runtime_open), NULL},
    {"fopen", entry(&runtime_fopen), NULL},
    {"freopen", entry(&runtime_freopen), NULL},
    {"DosGetNamedSharedMem", entry(&DosGetNamedSharedMem), NULL},
    {"DosAllocSharedMem", entry(&DosAllocSharedMem), NULL},
    {"DosCreateMutexSem", entry(&DosCreateMutexSem), NULL},
    {"DosOpenMutexSem", entry(&DosOpenMutexSem), NULL},
    {"DosQueryMutexSem", entry(&DosQueryMutexSem), NULL},
    {"DosRequestMutexSem", entry(&DosRequestMutexSem), NULL},
    {"DosReleaseMutexSem", entry(&DosReleaseMutexSem), NULL},
    {"DosQueryPathInfo", entry(&DosQueryPathInfo), NULL},
    {"DosQueryFileInfo", entry(&DosQueryFileInfo), NULL},
    {"DosTmrQueryFreq", entry(&DosTmrQueryFreq), NULL},
    {"DosTmrQueryTime", entry(&DosTmrQueryTime), NULL},
    {"DosGetInfoBlocks", entry(&DosGetInfoBlocks), NULL},
};
const std::size_t kSyscalls = sizeof syscalls / sizeof syscalls[0];

// The match is exact, case included; a null or unknown name gives NULL.
Syscall *find(const char *name) {
    for (std::size_t i = 0; name != NULL && i < kSyscalls; ++i) {
        if (std::strcmp(syscalls[i].name, name) == 0) return &syscalls[i];
    }
    return NULL;
}

}  // namespace

DfSyscallFunction df_os2_syscall(DfOs2Call call) {
    const Syscall &found = syscalls[call];
    // Read once into a local, so a replacement removed between the test and the return cannot
    // yield null.
    void *current = df_os_load_pointer(&found.current);
    return current != NULL ? reinterpret_cast<DfSyscallFunction>(current) : found.fixed;
}

// A null call puts the default back.
int df_os_set_syscall(const char *name, DfSyscallFunction call) {
    Syscall *found = find(name);
    if (found == NULL) return ENOENT;
    df_os_store_pointer(&found->current, reinterpret_cast<void *>(call));
    return 0;
}

DfSyscallFunction df_os_get_syscall(const char *name) {
    const Syscall *found = find(name);
    // The row's distance from the start of the table is its DfOs2Call value, so the result is the
    // replacement where one is set.
    return found == NULL ? NULL : df_os2_syscall(static_cast<DfOs2Call>(found - syscalls));
}

// Walks the names: NULL gives "unlink", "unlink" gives "rename", and the last name, like an
// unknown one, gives NULL.
const char *df_os_next_syscall(const char *name) {
    if (name == NULL) return syscalls[0].name;
    for (std::size_t i = 0; i + 1 < kSyscalls; ++i) {
        if (std::strcmp(syscalls[i].name, name) == 0) return syscalls[i + 1].name;
    }
    return NULL;
}
