// The C runtime's functions and ntdll's on Windows, reached by address.
//
// The runtime's rename and fclose are looked up with GetProcAddress in the
// runtime's own module, and _unlink and _close are called by their
// underscore names: a program linked with --wrap=rename (or fclose, or
// routed by deferred_replace.h) has its references to the plain names sent
// to the module's wrappers, and the module would call itself.
//
//   Errors          os_errno
//   System calls    one table: the runtime's unlink, rename, close, fclose,
//                   freopen, _get_osfhandle and the invalid-parameter
//                   handler, ntdll's NtCreateFile, NtSetInformationFile,
//                   NtQueryInformationFile and kernel32's calls for the
//                   shared objects and files, each found once
//   The seam        df_os_close, df_os_fclose, df_os_descriptors_of, and
//                   the table for tests
#include <io.h>

#include <cerrno>
#include <cstdint>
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
using OsHandleCall = intptr_t(__cdecl *)(int);
using InvalidParameterHandler = void(__cdecl *)(const wchar_t *, const wchar_t *, const wchar_t *, unsigned, uintptr_t);
using SetHandlerCall = InvalidParameterHandler(__cdecl *)(InvalidParameterHandler);
using ThreadHandlerCall = int(__cdecl *)(InvalidParameterHandler, InvalidParameterHandler *);

int __cdecl set_thread_handler(InvalidParameterHandler handler, InvalidParameterHandler *old);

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
    {"CreateMutexA", nullptr, kKernel32, nullptr},
    {"CreateFileMappingA", nullptr, kKernel32, nullptr},
    {"OpenFileMappingA", nullptr, kKernel32, nullptr},
    {"MapViewOfFile", nullptr, kKernel32, nullptr},
    {"UnmapViewOfFile", nullptr, kKernel32, nullptr},
    {"CreateFileA", nullptr, kKernel32, nullptr},
    {"CreateFileW", nullptr, kKernel32, nullptr},
    {"GetFileAttributesA", nullptr, kKernel32, nullptr},
    {"GetFileInformationByHandle", nullptr, kKernel32, nullptr},
    {"GetVolumeInformationByHandleW", nullptr, kKernel32, nullptr},
    {"GetFullPathNameA", nullptr, kKernel32, nullptr},
    {"GetFullPathNameW", nullptr, kKernel32, nullptr},
    {"_get_osfhandle", nullptr, kUnderscoreName, reinterpret_cast<DfSyscallFunction>(&_get_osfhandle)},
    {"set_thread_invalid_parameter_handler",
     nullptr,
     kUnderscoreName,
     reinterpret_cast<DfSyscallFunction>(&set_thread_handler)},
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
    kSetFileInformationByHandle,
    kCreateMutexA,
    kCreateFileMappingA,
    kOpenFileMappingA,
    kMapViewOfFile,
    kUnmapViewOfFile,
    kCreateFileA,
    kCreateFileW,
    kGetFileAttributesA,
    kGetFileInformationByHandle,
    kGetVolumeInformationByHandleW,
    kGetFullPathNameA,
    kGetFullPathNameW,
    kGetOsfhandle,
    kSetThreadHandler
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

// kernel32's calls through the table; where it has none, the call fails
// as a missing function would.
namespace {
template <typename Call>
Call kernel32_call(Index index) {
    const auto call = syscall_at<Call>(index);
    if (call == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return call;
}
}  // namespace

HANDLE df_win::create_mutex(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCSTR name) {
    const auto call = kernel32_call<decltype(&::CreateMutexA)>(kCreateMutexA);
    return call != nullptr ? call(attributes, owned, name) : nullptr;
}
HANDLE df_win::create_file_mapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection, DWORD size_high,
                                   DWORD size_low, LPCSTR name) {
    const auto call = kernel32_call<decltype(&::CreateFileMappingA)>(kCreateFileMappingA);
    return call != nullptr ? call(file, attributes, protection, size_high, size_low, name) : nullptr;
}
HANDLE df_win::open_file_mapping(DWORD access, BOOL inherit, LPCSTR name) {
    const auto call = kernel32_call<decltype(&::OpenFileMappingA)>(kOpenFileMappingA);
    return call != nullptr ? call(access, inherit, name) : nullptr;
}
LPVOID df_win::map_view_of_file(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size) {
    const auto call = kernel32_call<decltype(&::MapViewOfFile)>(kMapViewOfFile);
    return call != nullptr ? call(mapping, access, offset_high, offset_low, size) : nullptr;
}
BOOL df_win::unmap_view_of_file(LPCVOID view) {
    const auto call = kernel32_call<decltype(&::UnmapViewOfFile)>(kUnmapViewOfFile);
    return call != nullptr ? call(view) : FALSE;
}
HANDLE df_win::create_file_a(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                             DWORD disposition, DWORD flags, HANDLE model) {
    const auto call = kernel32_call<decltype(&::CreateFileA)>(kCreateFileA);
    return call != nullptr ? call(path, access, share, attributes, disposition, flags, model) : INVALID_HANDLE_VALUE;
}
HANDLE df_win::create_file_w(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                             DWORD disposition, DWORD flags, HANDLE model) {
    const auto call = kernel32_call<decltype(&::CreateFileW)>(kCreateFileW);
    return call != nullptr ? call(path, access, share, attributes, disposition, flags, model) : INVALID_HANDLE_VALUE;
}
DWORD df_win::file_attributes(LPCSTR path) {
    const auto call = kernel32_call<decltype(&::GetFileAttributesA)>(kGetFileAttributesA);
    return call != nullptr ? call(path) : INVALID_FILE_ATTRIBUTES;
}
BOOL df_win::set_file_information_by_handle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    const auto call = kernel32_call<df_win::SetFileInformationCall>(kSetFileInformationByHandle);
    return call != nullptr ? call(file, kind, info, size) : FALSE;
}

BOOL df_win::file_information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    const auto call = kernel32_call<decltype(&::GetFileInformationByHandle)>(kGetFileInformationByHandle);
    return call != nullptr ? call(file, info) : FALSE;
}
BOOL df_win::volume_information(HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial, LPDWORD component_length,
                                LPDWORD flags, LPWSTR file_system, DWORD file_system_size) {
    const auto call = kernel32_call<decltype(&::GetVolumeInformationByHandleW)>(kGetVolumeInformationByHandleW);
    return call != nullptr ? call(file, name, name_size, serial, component_length, flags, file_system, file_system_size)
                           : FALSE;
}
DWORD df_win::full_path_name_a(LPCSTR path, DWORD size, LPSTR out, LPSTR *file_part) {
    const auto call = kernel32_call<decltype(&::GetFullPathNameA)>(kGetFullPathNameA);
    return call != nullptr ? call(path, size, out, file_part) : 0;
}
DWORD df_win::full_path_name_w(LPCWSTR path, DWORD size, LPWSTR out, LPWSTR *file_part) {
    const auto call = kernel32_call<decltype(&::GetFullPathNameW)>(kGetFullPathNameW);
    return call != nullptr ? call(path, size, out, file_part) : 0;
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

namespace {

// The most descriptors any of the runtimes keeps (the UCRT's; msvcrt's is
// 2048): one past its table is refused without looking.
constexpr int kRuntimeDescriptors = 8192;

void __cdecl ignore_invalid_parameter(const wchar_t *, const wchar_t *, const wchar_t *, unsigned, uintptr_t) {}

// Whether the runtime's descriptor fd is open on the file `identity` names:
// a disk file (a pipe or console is not asked, as a query of a pipe waits
// for a read another thread has pending) of the same number, then volume.
bool refers_to(OsHandleCall os_handle, int fd, const DfIdentity &identity) {
    const intptr_t value = os_handle(fd);
    if (value == -1 || value == -2 || value == 0) return false;
    const auto handle = reinterpret_cast<HANDLE>(value);
    df_win::FileId id{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !df_win::read_id(handle, &id, true) || id.file != identity.file) {
        return false;
    }
    DWORD serial = 0;
    return GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) != 0 &&
           serial == identity.device;
}

// Puts `handler` in place of the runtime's handler for an invalid parameter
// for this thread alone, *old receiving the one it replaces: 0 when it is
// in place, 1 where the runtime has no such handler at all (msvcrt as Wine
// has it) and needs none, ENOSYS where it has only a process-wide one
// (another thread may rely on it).
int __cdecl set_thread_handler(InvalidParameterHandler handler, InvalidParameterHandler *old) {
    *old = nullptr;
    const auto set_local = reinterpret_cast<SetHandlerCall>(
        exported_by(runtime_module_address(), "_set_thread_local_invalid_parameter_handler"));
    if (set_local != nullptr) {
        *old = set_local(handler);
        return 0;
    }
    return exported_by(runtime_module_address(), "_set_invalid_parameter_handler") != nullptr ? ENOSYS : 1;
}

}  // namespace

// Asks the runtime for each descriptor it may have, under a handler for an
// invalid parameter that does nothing (the UCRT calls it for each one not
// open), and puts the old handler back afterwards.
int df_os_descriptors_of(const DfIdentity *identity, int *fds, int max) {
    if (identity == nullptr || identity->file == 0 || fds == nullptr || max <= 0) return 0;
    const auto os_handle = syscall_at<OsHandleCall>(kGetOsfhandle);
    const auto set_handler = syscall_at<ThreadHandlerCall>(kSetThreadHandler);
    InvalidParameterHandler old = nullptr;
    const int set =
        os_handle == nullptr || set_handler == nullptr ? ENOSYS : set_handler(ignore_invalid_parameter, &old);
    if (set != 0 && set != 1) return 0;
    const int saved_errno = errno;
    int found = 0;
    for (int fd = 0; fd < kRuntimeDescriptors && found < max; ++fd) {
        if (refers_to(os_handle, fd, *identity)) fds[found++] = fd;
    }
    InvalidParameterHandler ignored = nullptr;
    if (set == 0) (void)set_handler(old, &ignored);
    errno = saved_errno;
    return found;
}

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
