// The LD_PRELOAD value for the emulation: a sanitizer runtime of this
// process first, then the emulation.
#include "preload.h"

#include <link.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace dfemulation {

namespace {

// Runtimes that must be loaded before any other library, or whose
// interceptors must stand in front of the emulation's.
bool is_sanitizer_runtime(const char *path) {
    const char *name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    static const char *const kRuntimes[] = {"libasan.so",
                                            "libtsan.so",
                                            "libhwasan.so",
                                            "liblsan.so",
                                            "libubsan.so",
                                            "libclang_rt.asan",
                                            "libclang_rt.tsan",
                                            "libclang_rt.hwasan",
                                            "libclang_rt.ubsan"};
    return std::any_of(std::begin(kRuntimes), std::end(kRuntimes), [name](const char *runtime) {
        return std::strncmp(name, runtime, std::strlen(runtime)) == 0;
    });
}

int find_runtime(dl_phdr_info *info, size_t /*size*/, void *data) {
    if (info->dlpi_name == nullptr || !is_sanitizer_runtime(info->dlpi_name)) return 0;
    *static_cast<std::string *>(data) = info->dlpi_name;
    return 1;
}

}  // namespace

std::string preload_value(const std::string &library) {
    std::string runtime;
    dl_iterate_phdr(find_runtime, &runtime);
    return runtime.empty() ? library : runtime + " " + library;
}

bool preloads(const char *preload, const std::string &library) {
    return preload != nullptr && std::strstr(preload, library.c_str()) != nullptr;
}

}  // namespace dfemulation
