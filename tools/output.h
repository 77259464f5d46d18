// Where df_pending writes: a stream, or a function handed each piece (a
// test collects them in a string).  Written in the language every
// platform's compiler takes, Open Watcom's for OS/2 among them (see
// HACKING.md), like the rest of the tool's report.
#ifndef DEFERRED_TOOLS_OUTPUT_H
#define DEFERRED_TOOLS_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace dfpending {

class Output {
public:
    typedef void (*Sink)(void *context, const char *bytes, std::size_t size);

    explicit Output(std::FILE *stream) : stream_(stream), sink_(nullptr), context_(nullptr) {}
    Output(Sink sink, void *context) : stream_(nullptr), sink_(sink), context_(context) {}

    void put(const char *bytes, std::size_t size) {
        if (sink_ != nullptr) {
            sink_(context_, bytes, size);
        } else {
            (void)std::fwrite(bytes, 1, size, stream_);
        }
    }
    void put(const char *text) { put(text, std::strlen(text)); }
    void put(char c) { put(&c, 1); }
    void number(long value) {
        char digits[24];
        const int n = std::snprintf(digits, sizeof digits, "%ld", value);
        if (n > 0) put(digits, static_cast<std::size_t>(n));
    }

private:
    std::FILE *stream_;
    Sink sink_;
    void *context_;
};

}  // namespace dfpending

#endif  // DEFERRED_TOOLS_OUTPUT_H
