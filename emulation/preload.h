// How a process starts a program under the refusing platform's emulation.
#ifndef DEFERRED_EMULATION_PRELOAD_H
#define DEFERRED_EMULATION_PRELOAD_H

#include <string>

namespace dfemulation {

// The LD_PRELOAD value that runs a child under the emulation `library`.
// When this process runs with a sanitizer runtime as a shared library, that
// runtime comes first: AddressSanitizer refuses to start when another
// library is loaded before it, and every interceptor of unlink and rename
// must reach the emulation's own functions next in line.  Children of an
// instrumented program are instrumented as well, so they need the same.
std::string preload_value(const std::string &library);

// Whether the LD_PRELOAD value `preload` already loads `library`.
bool preloads(const char *preload, const std::string &library);

}  // namespace dfemulation

#endif  // DEFERRED_EMULATION_PRELOAD_H
