/*
 * Writes paths as printable text or as a JSON string, using one shared UTF-8 decoder. Both writers
 * walk the bytes by index, ask the decoder for the next character, and then copy it, escape it, or
 * handle a single undecodable byte and move on by one. Output goes piece by piece to the caller's
 * Output, so no path is held in a buffer.
 */
#include "escape.h"

#include <cstdio>

namespace dfpending {

namespace {

unsigned byte_at(const char *s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the valid UTF-8 sequence at s[i], with its code point in
// *code; or 0 when there is none (a byte on its own, in *code).
std::size_t decode(const char *s, std::size_t size, std::size_t i, unsigned *code) {
    const unsigned lead = byte_at(s, i);
    *code = lead;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned min = 0;
    unsigned point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, min = 0x80, point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, min = 0x800, point = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, min = 0x10000, point = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the path is refused here, before the loop could read past
    // size.
    if (i + length > size) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte_at(s, i + k) & 0xc0u) != 0x80) return 0;
        point = (point << 6) | (byte_at(s, i + k) & 0x3fu);
    }
    const bool surrogate = point >= 0xd800 && point <= 0xdfff;
    // The minimum rejects overlong forms: e0 80 af decodes to 0x2f, below 0x800, so its bytes are
    // handled one by one.
    if (point < min || point > 0x10ffff || surrogate) return 0;
    *code = point;
    return length;
}

bool control(unsigned code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

void formatted(Output &out, const char *format, unsigned value) {
    // snprintf returns the untruncated length, so each format must fit in 15 characters; the
    // longest, <U+0085>, takes 8.
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, format, value);
    if (n > 0) out.put(digits, static_cast<std::size_t>(n));
}

}  // namespace

void text(Output &out, const char *path, std::size_t size, Style style) {
    const bool native_separator = style == windows;
    for (std::size_t i = 0; i < size;) {
        unsigned code = 0;
        const std::size_t length = decode(path, size, i, &code);
        if (length == 0) {
            formatted(out, native_separator ? "<%02x>" : "\\x%02x", code);
            // Only the lead byte is consumed, so e2 41 gives \xe2 and then a plain A.
            ++i;
            continue;
        }
        const char *character = path + i;
        i += length;
        if (native_separator) {
            if (code == '<' || (length == 1 && control(code))) {
                formatted(out, "<%02x>", code);
            } else if (control(code)) {
                formatted(out, "<U+%04X>", code);
            } else {
                out.put(character, length);
            }
        } else if (code == '\\') {
            out.put("\\\\");
        } else if (code == '\t') {
            out.put("\\t");
        } else if (code == '\n') {
            out.put("\\n");
        } else if (control(code)) {
            formatted(out, length == 1 ? "\\x%02x" : "\\u%04x", code);
        } else {
            out.put(character, length);
        }
    }
}

void json(Output &out, const char *path, std::size_t size) {
    out.put('"');
    for (std::size_t i = 0; i < size;) {
        unsigned code = 0;
        const std::size_t length = decode(path, size, i, &code);
        if (length == 0) {
            out.put("\\ufffd");
            ++i;
            continue;
        }
        if (code == '"' || code == '\\') {
            out.put('\\');
            // Both characters are ASCII, so the cast to char loses nothing.
            out.put(static_cast<char>(code));
        } else if (control(code)) {
            formatted(out, "\\u%04x", code);
        } else {
            out.put(path + i, length);
        }
        i += length;
    }
    out.put('"');
}

}  // namespace dfpending
