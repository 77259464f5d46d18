/*
 * Turns the bytes of a path into one line of printable text or a JSON string. Both writers walk
 * the path from the front: the decoder judges the bytes at the current index, and the writer
 * advances by the length it reports, or by one byte when that is 0, so no byte is skipped and the
 * loops end.
 */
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

Decoded decode(const std::string &s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, and leads above 0xf4 only code points past
    // 0x10ffff, so they get length 0.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, min = 0x80, code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, min = 0x800, code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return {lead, 0};
    }
    // Checked before the loop, so a sequence cut short by the end of the path is not read past it.
    if (i + length > s.size()) return {lead, 0};
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xc0u) != 0x80) return {lead, 0};
        code = (code << 6) | (at(i + k) & 0x3fu);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    // The minimum catches overlong forms the lead byte lets through: e0 80 af decodes to 0x2f,
    // below 0x800.
    if (code < min || code > 0x10ffff || surrogate) return {lead, 0};
    return {code, length};
}

bool control(unsigned code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

std::string formatted(const char *format, unsigned value) {
    char out[16];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

}  // namespace

std::string text(const std::string &path, Style style) {
    const bool windows = style == Style::windows;
    std::string out;
    for (std::size_t i = 0; i < path.size();) {
        const Decoded d = decode(path, i);
        if (d.length == 0) {
            out += formatted(windows ? "<%02x>" : "\\x%02x", d.code);
            ++i;
            continue;
        }
        i += d.length;
        if (windows) {
            // Escaping '<' keeps a literal "<09>", written "<3c>09>", apart from a tab, written
            // "<09>".
            if (d.code == '<' || (d.length == 1 && control(d.code))) {
                out += formatted("<%02x>", d.code);
            } else if (control(d.code)) {
                out += formatted("<U+%04X>", d.code);
            } else {
                out += path.substr(i - d.length, d.length);
            }
        } else if (d.code == '\\') {
            out += "\\\\";
        } else if (d.code == '\t') {
            out += "\\t";
        } else if (d.code == '\n') {
            out += "\\n";
        } else if (control(d.code)) {
            out += formatted(d.length == 1 ? "\\x%02x" : "\\u%04x", d.code);
        } else {
            out += path.substr(i - d.length, d.length);
        }
    }
    return out;
}

std::string json(const std::string &path) {
    std::string out = "\"";
    for (std::size_t i = 0; i < path.size();) {
        const Decoded d = decode(path, i);
        if (d.length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (d.code == '"' || d.code == '\\') {
            out += '\\';
            out += static_cast<char>(d.code);
        } else if (control(d.code)) {
            out += formatted("\\u%04x", d.code);
        } else {
            out += path.substr(i, d.length);
        }
        i += d.length;
    }
    return out + "\"";
}

}  // namespace dfpending
