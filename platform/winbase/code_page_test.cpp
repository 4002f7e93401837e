/*
 * Checks the code page 1252 conversions and the UTF-8 encoder against fixed tables of known pairs.
 * The first two tests go both ways, from bytes to UTF-16 and back, with characters outside the
 * code page and odd byte counts as edge cases; the last encodes code points on either side of each
 * change in UTF-8 length.
 */
#include "platform/winbase/code_page.h"

#include <gtest/gtest.h>

namespace mirel::win32 {
namespace {

TEST(CodePage1252, MapsTheWesternCharacters) {
    struct {
        uint8_t byte;
        char16_t unit;
    } table[] = {
        {0x41, u'A'},   {0x80, 0x20AC}, {0x8A, 0x0160}, {0x92, 0x2019}, {0x99, 0x2122},
        {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x00, 0x0000},
        {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x9D, 0x009D},
    };
    for (const auto& t : table) {
        // The message prints the byte as a number, since a uint8_t would be printed as a
        // character.
        EXPECT_EQ(Cp1252ToUnicode(t.byte), t.unit) << int(t.byte);
        EXPECT_EQ(UnicodeToCp1252(t.unit), t.byte) << int(t.byte);
    }
    // Every byte comes back as itself.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(UnicodeToCp1252(Cp1252ToUnicode(static_cast<uint8_t>(b))), b);
    }
    // What the code page lacks becomes '?'.
    for (char16_t u : {char16_t{0x4E2D}, char16_t{0x0100}, char16_t{0x0080}, char16_t{0xD800}}) {
        // U+0080 is among them because byte 0x80 is the euro sign, U+20AC.
        EXPECT_EQ(UnicodeToCp1252(u), '?') << int(u);
    }
}

TEST(CodePage1252, ConvertsByteStrings) {
    const uint8_t narrow[] = {'a', 0x80, 0};
    std::vector<uint8_t> wide = Cp1252BytesToUtf16Le(narrow, 3);
    // Each byte becomes two, the low one first, and the zero byte is converted like the others.
    EXPECT_EQ(wide, (std::vector<uint8_t>{'a', 0, 0xAC, 0x20, 0, 0}));
    EXPECT_EQ(Utf16LeBytesToCp1252(wide.data(), wide.size()), (std::vector<uint8_t>{'a', 0x80, 0}));
    // An odd trailing byte is no character.
    EXPECT_EQ(Utf16LeBytesToCp1252(wide.data(), 5), (std::vector<uint8_t>{'a', 0x80}));
    EXPECT_EQ(LeBytesToUtf16(wide.data(), 5), u"a\u20AC");
    EXPECT_EQ(Utf16ToLeBytes(u"a\u20AC"), (std::vector<uint8_t>{'a', 0, 0xAC, 0x20}));
    EXPECT_EQ(Cp1252ToUtf16("\x93x\x94"), u"\u201Cx\u201D");
    EXPECT_EQ(Utf16ToCp1252(u"\u201Cx\u201D\u4E2D"), "\x93x\x94?");
}

TEST(Utf8, EncodesEachLengthAtItsBounds) {
    struct {
        uint32_t cp;
        const char* utf8;
    } table[] = {
        {0x01, "\x01"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& t : table) {
        // The text already in out shows that AppendUtf8 adds to it and does not replace it.
        std::string out = "<";
        AppendUtf8(t.cp, &out);
        std::string expected = "<";
        expected += t.utf8;  // appended, not concatenated: g++ 12 at -O3 warns wrongly on "<" + s
        EXPECT_EQ(out, expected) << std::hex << t.cp;
    }
}

}  // namespace
}  // namespace mirel::win32
