/*
 * Converts text between code page 1252, UTF-16 units, UTF-16LE bytes and UTF-8. The narrow
 * conversions all rest on one table and the two single-character functions, and the string and
 * byte forms loop over them. The UTF-8 pair checks its input and either stops at a bad sequence or
 * puts U+FFFD in its place, as the caller chooses. The functions keep no state.
 */
#include "platform/winbase/code_page.h"

namespace mirel::win32 {

namespace {

// Bytes 0x80..0x9F of code page 1252; all other bytes are their own code point.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

}  // namespace

char16_t Cp1252ToUnicode(uint8_t byte) {
    // 0x85 is slot 5 of the table, U+2026.
    if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
    return byte;
}

uint8_t UnicodeToCp1252(char16_t unit) {
    // The units 0x80..0x9F are not taken over directly, as those bytes mean other characters:
    // U+0080 becomes '?', while U+0081 is found in the table and gives 0x81.
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<uint8_t>(unit);
    for (int i = 0; i < 32; ++i) {
        if (kHighControls[i] == unit) return static_cast<uint8_t>(0x80 + i);
    }
    return '?';
}

std::u16string Cp1252ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(Cp1252ToUnicode(static_cast<uint8_t>(c)));
    return out;
}

std::string Utf16ToCp1252(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) out.push_back(static_cast<char>(UnicodeToCp1252(u)));
    return out;
}

std::vector<uint8_t> Utf16ToLeBytes(std::u16string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (char16_t u : text) {
        // Low byte first, whatever the byte order of the machine: 0x20AC gives AC 20.
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::u16string LeBytesToUtf16(const uint8_t* bytes, size_t count) {
    std::u16string out;
    out.reserve(count / 2);
    // Written as i + 1 < count because count - 1 would wrap round for an empty input.
    for (size_t i = 0; i + 1 < count; i += 2) {
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return out;
}

std::vector<uint8_t> Cp1252BytesToUtf16Le(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        char16_t u = Cp1252ToUnicode(bytes[i]);
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::vector<uint8_t> Utf16LeBytesToCp1252(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> out;
    out.reserve(count / 2);
    for (size_t i = 0; i + 1 < count; i += 2) {
        out.push_back(UnicodeToCp1252(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
    return out;
}

void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // 0x20AC gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool Utf8ToUtf16(std::string_view in, std::u16string* out, size_t* bad_offset) {
    out->clear();
    size_t i = 0;
    // A bad sequence at i: refused, or one U+FFFD for its first byte.
    auto bad = [&]() {
        if (bad_offset != nullptr) {
            *bad_offset = i;
            return false;
        }
        out->push_back(0xFFFD);
        // Going on one byte and not len lets a good character after a cut sequence be read: E2 41
        // gives U+FFFD and 'A'.
        ++i;
        return true;
    };
    while (i < in.size()) {
        auto b = static_cast<uint8_t>(in[i]);
        uint32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            if (!bad()) return false;
            continue;
        }
        // Tested first so that the loop below does not read past the end of a cut sequence.
        bool ok = i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<uint8_t>(in[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The least code point each length may carry, indexed by len; C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            if (!bad()) return false;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten 0x200
            // give 0xDE00.
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out, bool strict) {
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // out keeps what was appended before the lone surrogate.
            if (strict) return false;
            cp = 0xFFFD;
        }
        AppendUtf8(cp, out);
    }
    return true;
}

}  // namespace mirel::win32
