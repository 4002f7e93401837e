/*
 * Checks the conversions in both directions against fixed byte strings, then the size queries and
 * error codes, and last the replacement of malformed input. ToUtf8 turns UTF-16 text into a string
 * that the tests can compare.
 */
#include "platform/win32/multi_byte.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A failed conversion gives an empty string, as does an empty w, whose length 0 the call refuses.
// Results over 64 bytes fail too.
std::string ToUtf8(const std::u16string& w) {
    char out[64];
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out,
                                      sizeof out, nullptr, nullptr);
    return std::string(out, n > 0 ? n : 0);
}

TEST(MultiByte, Cp1252ToUtf16ToUtf8) {
    // "Stra\xDF" and "e" are separate literals because a hex escape takes in every hex digit after
    // it, and e is one.
    const struct {
        const char* cp1252;
        const char* utf8;
    } cases[] = {
        {"caf\xE9", "caf\xC3\xA9"},
        {"Stra\xDF"
         "e",
         "Stra\xC3\x9F"
         "e"},
        {"\x80 5", "\xE2\x82\xAC 5"},
        {"\x81\x9F", "\xC2\x81\xC5\xB8"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        WCHAR wide[32];
        const int n = MultiByteToWideChar(1252, 0, c.cp1252, -1, wide, 32);
        // Stops here on failure, since n - 1 indexes the buffer below.
        ASSERT_GT(n, 0) << c.cp1252;
        EXPECT_EQ(wide[n - 1], 0) << "the NUL is counted";
        // n counts the NUL, so the expected string needs one appended.
        EXPECT_EQ(ToUtf8(std::u16string(wide, n)), std::string(c.utf8) + '\0');
        // And back through UTF-8 to the same code units.
        WCHAR again[32];
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, -1, again, 32), n);
        EXPECT_EQ(std::u16string(again, n), std::u16string(wide, n));
    }
}

TEST(MultiByte, SizesAndErrors) {
    WCHAR wide[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, nullptr, 0), 5);
    // Clears the code, so the check after the next call cannot pass on an older error.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", 4, wide, 4), 4);
    EXPECT_EQ(MultiByteToWideChar(936, 0, "a", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char out[3];
    const WCHAR euro[] = {0x20AC, 0};
    // U+20AC takes three bytes in UTF-8 and the NUL one, which is one more than out holds.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, euro, -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, euro, -1, out, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    BOOL used = FALSE;
    const WCHAR kanji[] = {0x6F22, 'x'};
    EXPECT_EQ(WideCharToMultiByte(1252, 0, kanji, 2, out, 3, nullptr, &used), 2);
    EXPECT_EQ(std::string(out, 2), "?x");
    EXPECT_TRUE(used);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kanji, 2, out, 3, nullptr, &used), 0);
}

TEST(MultiByte, MalformedUtf8AndSurrogates) {
    WCHAR wide[16];
    // A stray continuation, a cut sequence, an overlong slash, an encoded surrogate.
    const char bad[] =
        "\x80"
        "a\xE2\x82"
        "b\xC0\xAF\xED\xA0\x80";
    // sizeof bad - 1 leaves out the literal's own NUL. Ten units are expected because each bad
    // byte gives its own U+FFFD: 1 for the stray byte, 'a', 2 for the cut sequence, 'b', 2 for the
    // overlong slash and 3 for the surrogate.
    const int n = MultiByteToWideChar(CP_UTF8, 0, bad, sizeof bad - 1, wide, 16);
    std::u16string got(wide, n > 0 ? n : 0);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.find(u'a'), 1u);
    EXPECT_EQ(got.find(u'b'), 4u);
    for (size_t i : {0, 2, 3, 5, 6, 7, 8, 9}) EXPECT_EQ(got[i], 0xFFFD) << i;
    // A pair becomes one four-byte character; a lone half becomes U+FFFD.
    EXPECT_EQ(ToUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ToUtf8(std::u16string{0xDC00, 'z'}), "\xEF\xBF\xBDz");
}

}  // namespace
