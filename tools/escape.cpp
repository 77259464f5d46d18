#include "escape.h"

#include <cstdio>

namespace dfpending {

namespace {

// The code point of the valid UTF-8 sequence at s[i] and its length, or
// length 0 when there is none (a byte on its own).
struct Decoded {
    unsigned code;
    std::size_t length;
};

Decoded decoded(unsigned code, std::size_t length) {
    Decoded d;
    d.code = code;
    d.length = length;
    return d;
}

unsigned byte_at(const char *s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

Decoded decode(const char *s, std::size_t size, std::size_t i) {
    const unsigned lead = byte_at(s, i);
    if (lead < 0x80) return decoded(lead, 1);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, min = 0x80, code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, min = 0x800, code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return decoded(lead, 0);
    }
    if (i + length > size) return decoded(lead, 0);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte_at(s, i + k) & 0xc0u) != 0x80) return decoded(lead, 0);
        code = (code << 6) | (byte_at(s, i + k) & 0x3fu);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (code < min || code > 0x10ffff || surrogate) return decoded(lead, 0);
    return decoded(code, length);
}

bool control(unsigned code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

void formatted(Output &out, const char *format, unsigned value) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, format, value);
    if (n > 0) out.put(text, static_cast<std::size_t>(n));
}

}  // namespace

void text(Output &out, const char *path, std::size_t size, Style style) {
    const bool native_separator = style == windows;
    for (std::size_t i = 0; i < size;) {
        const Decoded d = decode(path, size, i);
        if (d.length == 0) {
            formatted(out, native_separator ? "<%02x>" : "\\x%02x", d.code);
            ++i;
            continue;
        }
        const char *character = path + i;
        i += d.length;
        if (native_separator) {
            if (d.code == '<' || (d.length == 1 && control(d.code))) {
                formatted(out, "<%02x>", d.code);
            } else if (control(d.code)) {
                formatted(out, "<U+%04X>", d.code);
            } else {
                out.put(character, d.length);
            }
        } else if (d.code == '\\') {
            out.put("\\\\");
        } else if (d.code == '\t') {
            out.put("\\t");
        } else if (d.code == '\n') {
            out.put("\\n");
        } else if (control(d.code)) {
            formatted(out, d.length == 1 ? "\\x%02x" : "\\u%04x", d.code);
        } else {
            out.put(character, d.length);
        }
    }
}

void json(Output &out, const char *path, std::size_t size) {
    out.put('"');
    for (std::size_t i = 0; i < size;) {
        const Decoded d = decode(path, size, i);
        if (d.length == 0) {
            out.put("\\ufffd");
            ++i;
            continue;
        }
        if (d.code == '"' || d.code == '\\') {
            out.put('\\');
            out.put(static_cast<char>(d.code));
        } else if (control(d.code)) {
            formatted(out, "\\u%04x", d.code);
        } else {
            out.put(path + i, d.length);
        }
        i += d.length;
    }
    out.put('"');
}

}  // namespace dfpending
