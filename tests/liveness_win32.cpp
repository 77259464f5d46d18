// Stopping a process on Windows: every thread suspended, as a debugger
// stops it.
#include <windows.h>

#include "fixtures.h"

namespace livenesstest {

// Child::kill still ends the suspended process.
bool stop(dftest::Child &process) {
    using Suspend = LONG(NTAPI *)(HANDLE);
    const auto suspend = reinterpret_cast<Suspend>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtSuspendProcess")));
    if (suspend == nullptr) return false;
    HANDLE handle = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(process.pid()));
    if (handle == nullptr) return false;
    const bool stopped = suspend(handle) == 0;
    CloseHandle(handle);
    return stopped;
}

}  // namespace livenesstest
