// How df_pending writes a path: on one line, in text that no terminal
// takes for a command, and so that every path reads back unambiguously.
// In the language every platform's compiler takes (tools/output.h).
#ifndef DEFERRED_TOOLS_ESCAPE_H
#define DEFERRED_TOOLS_ESCAPE_H

#include <cstddef>

#include "output.h"

namespace dfpending {

// Which escapes the text listing uses.  POSIX: C escapes (\\, \t, \n,
// \xHH for a byte, \uHHHH for a control code point).  Windows and OS/2,
// where the backslash is the separator and is printed as it is: <HH> for a
// byte and <U+HHHH> for a control code point, with '<' itself written <3c>
// ('<' and '>' cannot be in a file name there, so this is rare).
enum Style { posix, windows };

// The style of the platform df_pending is built for.
#if defined(_WIN32) || defined(__OS2__)
const Style kNativeStyle = windows;
#else
const Style kNativeStyle = posix;
#endif

// A path of `size` bytes for the text listing.  Paths are bytes, read as
// UTF-8: every C0 and C1 control code point and DEL is escaped, and so is
// every byte that is not part of valid UTF-8; every other character is
// written as it is.
void text(Output &out, const char *path, std::size_t size, Style style = kNativeStyle);

// A JSON string: a byte that is not part of valid UTF-8 becomes U+FFFD, so
// that the document stays valid JSON; control code points, C1 included,
// are \u escapes.
void json(Output &out, const char *path, std::size_t size);

}  // namespace dfpending

#endif  // DEFERRED_TOOLS_ESCAPE_H
