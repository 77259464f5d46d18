// How df_pending writes a path: on one line, in text that no terminal
// takes for a command, and so that every path reads back unambiguously.
#ifndef DEFERRED_TOOLS_ESCAPE_H
#define DEFERRED_TOOLS_ESCAPE_H

#include <string>

namespace dfpending {

// Which escapes the text listing uses.  POSIX: C escapes (\\, \t, \n,
// \xHH for a byte, \uHHHH for a control code point).  Windows, where the
// backslash is the separator and is printed as it is: <HH> for a byte and
// <U+HHHH> for a control code point, with '<' itself written <3c> ('<' and
// '>' cannot be in a Windows file name, so this is rare).
enum class Style { posix, windows };

// The style of the platform df_pending is built for.
#ifdef _WIN32
constexpr Style kNativeStyle = Style::windows;
#else
constexpr Style kNativeStyle = Style::posix;
#endif

// A path for the text listing.  Paths are bytes, read as UTF-8: every C0
// and C1 control code point and DEL is escaped, and so is every byte that
// is not part of valid UTF-8; every other character is written as it is.
std::string text(const std::string &path, Style style = kNativeStyle);

// A JSON string: a byte that is not part of valid UTF-8 becomes U+FFFD, so
// that the document stays valid JSON; control code points, C1 included,
// are \u escapes.
std::string json(const std::string &path);

}  // namespace dfpending

#endif  // DEFERRED_TOOLS_ESCAPE_H
