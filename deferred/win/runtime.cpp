// The C runtime's functions and ntdll's on Windows, reached by address.
//
// The runtime's rename and fclose are looked up with GetProcAddress in the
// runtime's own module, and _unlink and _close are called by their
// underscore names: a program linked with --wrap=rename (or fclose, or
// routed by deferred_replace.h) has its references to the plain names sent
// to the module's wrappers, and the module would call itself.
//
//   Errors          os_errno
//   System calls    one table: the runtime's unlink, rename, close, fclose
//                   and ntdll's NtCreateFile, NtSetInformationFile,
//                   NtQueryInformationFile, each found once
//   The seam        df_os_close, df_os_fclose, and the table for tests
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "win.h"

int df_win::os_errno(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NO_SYSTEM_RESOURCES:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

namespace {

using UnlinkCall = int(__cdecl *)(const char *);
using RenameCall = int(__cdecl *)(const char *, const char *);
using CloseCall = int(__cdecl *)(int);
using FcloseCall = int(__cdecl *)(std::FILE *);

// _close lives in the C runtime's DLL: its address names that module.
const void *runtime_module_address() { return reinterpret_cast<const void *>(&_close); }
const void *ntdll_address() { return reinterpret_cast<const void *>(GetModuleHandleA("ntdll.dll")); }
const void *kernel32_address() { return reinterpret_cast<const void *>(GetModuleHandleA("kernel32.dll")); }

// The function `name` of the module that holds `known`.  The C runtime's
// rename and fclose are reached this way: a program linked with
// --wrap=rename (or fclose) has its references to those names sent to the
// module's wrappers, and the module would call itself.
DfSyscallFunction exported_by(const void *known, const char *name) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(known),
                            &module)) {
        return nullptr;
    }
    return reinterpret_cast<DfSyscallFunction>(GetProcAddress(module, name));
}

// Each call the layer makes: its name, the function in use (null until it
// is first found, or after a test puts the default back), and where its
// default is: the runtime's _unlink and _close by their underscore names,
// its rename and fclose and ntdll's functions looked up by name.  A lookup
// that finds nothing is tried again at the next call.
enum Source { kUnderscoreName, kRuntime, kNtdll, kKernel32 };
struct Syscall {
    const char *name;
    void *volatile current;
    Source source;
    DfSyscallFunction fixed;  // for kUnderscoreName
};
Syscall syscalls[] = {
    {"unlink", nullptr, kUnderscoreName, reinterpret_cast<DfSyscallFunction>(&_unlink)},
    {"rename", nullptr, kRuntime, nullptr},
    {"close", nullptr, kUnderscoreName, reinterpret_cast<DfSyscallFunction>(&_close)},
    {"fclose", nullptr, kRuntime, nullptr},
    {"NtCreateFile", nullptr, kNtdll, nullptr},
    {"NtSetInformationFile", nullptr, kNtdll, nullptr},
    {"NtQueryInformationFile", nullptr, kNtdll, nullptr},
    {"freopen", nullptr, kRuntime, nullptr},
    {"SetFileInformationByHandle", nullptr, kKernel32, nullptr},
};
enum Index {
    kUnlink,
    kRename,
    kClose,
    kFclose,
    kNtCreateFile,
    kNtSetInformationFile,
    kNtQueryInformationFile,
    kFreopen,
    kSetFileInformationByHandle
};

Syscall *find_syscall(const char *name) {
    for (Syscall &call : syscalls) {
        if (name != nullptr && std::strcmp(call.name, name) == 0) return &call;
    }
    return nullptr;
}

DfSyscallFunction default_of(const Syscall &call) {
    switch (call.source) {
    case kUnderscoreName:
        return call.fixed;
    case kRuntime:
        return exported_by(runtime_module_address(), call.name);
    case kNtdll:
        return exported_by(ntdll_address(), call.name);
    case kKernel32:
        return exported_by(kernel32_address(), call.name);
    }
    return nullptr;
}

DfSyscallFunction resolved(Syscall &call) {
    auto function = reinterpret_cast<DfSyscallFunction>(df_os_load_pointer(&call.current));
    if (function == nullptr) {
        function = default_of(call);
        if (function != nullptr) df_os_store_pointer(&call.current, reinterpret_cast<void *>(function));
    }
    return function;
}

template <typename Call>
Call syscall_at(Index index) {
    return reinterpret_cast<Call>(resolved(syscalls[index]));
}

}  // namespace

int df_win::runtime_unlink(const char *path) { return syscall_at<UnlinkCall>(kUnlink)(path); }

int df_win::runtime_rename(const char *old_path, const char *new_path) {
    const auto call = syscall_at<RenameCall>(kRename);
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(old_path, new_path);
}

df_win::NtCreateFileCall df_win::nt_create_file() { return syscall_at<NtCreateFileCall>(kNtCreateFile); }
df_win::NtSetInformationFileCall df_win::nt_set_information_file() {
    return syscall_at<NtSetInformationFileCall>(kNtSetInformationFile);
}
df_win::NtQueryInformationFileCall df_win::nt_query_information_file() {
    return syscall_at<NtQueryInformationFileCall>(kNtQueryInformationFile);
}

df_win::FreopenCall df_win::runtime_freopen() { return syscall_at<FreopenCall>(kFreopen); }
df_win::SetFileInformationCall df_win::set_file_information() {
    return syscall_at<SetFileInformationCall>(kSetFileInformationByHandle);
}

int df_os_close(int fd) { return syscall_at<CloseCall>(kClose)(fd); }

int df_os_fclose(std::FILE *stream) {
    const auto call = syscall_at<FcloseCall>(kFclose);
    if (call == nullptr) {
        errno = ENOSYS;
        return EOF;
    }
    return call(stream);
}

int df_os_stream_descriptor(std::FILE *stream) { return stream != nullptr ? _fileno(stream) : -1; }

// A descriptor of the runtime is looked up only by one the program names:
// asking for each possible one would call the runtime's handler for an
// invalid parameter on every descriptor not open.  The close rule's first
// closes after a deferral stand in.
int df_os_descriptors_of(const DfIdentity * /*identity*/, int * /*fds*/, int /*max*/) { return 0; }

// ---------------------------------------------------------------------------
// The system-call table, for tests.

int df_os_set_syscall(const char *name, DfSyscallFunction call) {
    Syscall *found = find_syscall(name);
    if (found == nullptr) return ENOENT;
    df_os_store_pointer(&found->current, reinterpret_cast<void *>(call));
    return 0;
}

DfSyscallFunction df_os_get_syscall(const char *name) {
    Syscall *found = find_syscall(name);
    return found == nullptr ? nullptr : resolved(*found);
}

const char *df_os_next_syscall(const char *name) {
    if (name == nullptr) return syscalls[0].name;
    for (std::size_t i = 0; i + 1 < std::size(syscalls); ++i) {
        if (std::strcmp(syscalls[i].name, name) == 0) return syscalls[i + 1].name;
    }
    return nullptr;
}
