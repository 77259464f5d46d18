// The C runtime's functions and ntdll's on Windows, reached by address.
//
// The runtime's rename and fclose are looked up with GetProcAddress in the
// runtime's own module, and _unlink and _close are called by their
// underscore names: a program linked with --wrap=rename (or fclose, or
// routed by deferred_replace.h) has its references to the plain names sent
// to the module's wrappers, and the module would call itself.
//
//   Errors       os_errno
//   Lookups      resolve, the runtime's and ntdll's modules
//   The runtime  its unlink, rename, close, fclose; df_os_close, df_os_fclose
//   ntdll        NtCreateFile, NtSetInformationFile, NtQueryInformationFile
#include <io.h>

#include <cerrno>
#include <cstdio>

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

using RenameCall = int(__cdecl *)(const char *, const char *);
using FcloseCall = int(__cdecl *)(std::FILE *);

// The function `name` of the module that holds `known`, looked up once.
// The C runtime's rename and fclose are reached this way: a program linked
// with --wrap=rename (or fclose) has its references to those names sent
// to the module's wrappers, and the module would call itself.
template <typename Call>
Call resolve(void *volatile *cache, const void *known, const char *name) {
    void *call = df_os_load_pointer(cache);
    if (call == nullptr) {
        HMODULE module = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(known),
                               &module)) {
            call = reinterpret_cast<void *>(GetProcAddress(module, name));
        }
        if (call != nullptr) df_os_store_pointer(cache, call);
    }
    return reinterpret_cast<Call>(call);
}

void *volatile rename_cache = nullptr;
void *volatile fclose_cache = nullptr;
void *volatile create_cache = nullptr;
void *volatile set_information_cache = nullptr;

// _close lives in the C runtime's DLL: its address names that module.
const void *runtime_module_address() { return reinterpret_cast<const void *>(&_close); }
const void *ntdll_address() { return reinterpret_cast<const void *>(GetModuleHandleA("ntdll.dll")); }

void *volatile query_cache = nullptr;

int runtime_close(int fd) { return _close(fd); }

int runtime_fclose(std::FILE *stream) {
    const auto call = resolve<FcloseCall>(&fclose_cache, runtime_module_address(), "fclose");
    if (call == nullptr) {
        errno = ENOSYS;
        return EOF;
    }
    return call(stream);
}

}  // namespace

int df_win::runtime_unlink(const char *path) { return _unlink(path); }

int df_win::runtime_rename(const char *old_path, const char *new_path) {
    const auto call = resolve<RenameCall>(&rename_cache, runtime_module_address(), "rename");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(old_path, new_path);
}

df_win::NtCreateFileCall df_win::nt_create_file() {
    return resolve<NtCreateFileCall>(&create_cache, ntdll_address(), "NtCreateFile");
}
df_win::NtSetInformationFileCall df_win::nt_set_information_file() {
    return resolve<NtSetInformationFileCall>(&set_information_cache, ntdll_address(), "NtSetInformationFile");
}
df_win::NtQueryInformationFileCall df_win::nt_query_information_file() {
    return resolve<NtQueryInformationFileCall>(&query_cache, ntdll_address(), "NtQueryInformationFile");
}

int df_os_close(int fd) { return runtime_close(fd); }

int df_os_fclose(std::FILE *stream) { return runtime_fclose(stream); }
