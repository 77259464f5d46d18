// How df_pending writes paths in its text listing, in both styles: C
// escapes on POSIX; on Windows the backslash as it is and <..> escapes.
#include "escape.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "fixtures.h"

namespace {

using dfpending::Style;

void append(void *context, const char *bytes, std::size_t size) {
    static_cast<std::string *>(context)->append(bytes, size);
}

// What df_pending writes for a path, collected in a string.
std::string text(const std::string &path, Style style = dfpending::kNativeStyle) {
    std::string out;
    dfpending::Output output(append, &out);
    dfpending::text(output, path.data(), path.size(), style);
    return out;
}

std::string json(const std::string &path) {
    std::string out;
    dfpending::Output output(append, &out);
    dfpending::json(output, path.data(), path.size());
    return out;
}

TEST(Escape, EachStyleWritesEveryPathUnambiguously) {
    const struct {
        const char *what;
        std::string path;
        std::string posix;
        std::string windows;
    } cases[] = {
        {"plain", R"(C:\tmp\a b.txt)", R"(C:\\tmp\\a b.txt)", R"(C:\tmp\a b.txt)"},
        {"tab, newline", "a\tb\nc", R"(a\tb\nc)", "a<09>b<0a>c"},
        {"escape's own introducer", R"(a<b>\)", R"(a<b>\\)", R"(a<3c>b>\)"},
        {"C0, DEL", "\x01\x1b\x7f", R"(\x01\x1b\x7f)", "<01><1b><7f>"},
        {"C1 as a byte", "a\x9b", R"(a\x9b)", "a<9b>"},
        {"C1 in UTF-8", "a\xc2\x9b", R"(a\u009b)", "a<U+009B>"},
        {"U+011B", "\xc4\x9b", "\xc4\x9b", "\xc4\x9b"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", "<ed><a0><80>"},
        {"cut short", "\xe2\x82", R"(\xe2\x82)", "<e2><82>"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text(c.path, Style::posix), c.posix) << c.what;
        EXPECT_EQ(text(c.path, Style::windows), c.windows) << c.what;
    }
    // df_pending writes in its platform's style: the backslash once on Windows.
    EXPECT_EQ(dfpending::kNativeStyle, dftest::kWindows ? Style::windows : Style::posix);
    EXPECT_EQ(text(R"(a\b)"), dftest::kWindows ? R"(a\b)" : R"(a\\b)");
}

TEST(Escape, JsonIsTheSameOnEveryPlatform) {
    EXPECT_EQ(json(R"(C:\tmp\"x")"), R"("C:\\tmp\\\"x\"")");
    EXPECT_EQ(json("a\xc2\x9b\x9b\xc4\x9b"), "\"a\\u009b\\ufffd\xc4\x9b\"");
}

}  // namespace
