// The words of scenario files: numbers, options, number patterns and the
// texts of IMM fields, as the runner's commands and checks read them.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mirel::scenario {

// A decimal or 0x number that fits 32 bits (negative values wrap).
inline bool ParseNumber(const std::string& text, uint32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (*end != 0 || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "key=value" words at the end of a command; a key of letters and digits only.
inline bool SplitOption(const std::string& word, std::string& key, std::string& value) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = word.substr(0, eq);
    for (char c : key) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;  // text, not an option
    }
    value = word.substr(eq + 1);
    return true;
}

// A number, '*' for any value, or '!N' for any value but N.
inline bool PatternMatches(const std::string& pattern, uint32_t value) {
    if (pattern == "*") return true;
    uint32_t expected = 0;
    if (pattern.size() > 1 && pattern[0] == '!') {
        return ParseNumber(pattern.substr(1), expected) && expected != value;
    }
    return ParseNumber(pattern, expected) && expected == value;
}

// The UTF-8 byte-order mark some editors put at the top of a text file.
inline constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// A scenario's text from its first command on: without a byte-order mark at
// its top, which is no part of the first line.
inline std::string WithoutByteOrderMark(const std::string& text) {
    return text.starts_with(kByteOrderMark) ? text.substr(sizeof kByteOrderMark - 1) : text;
}

// A text of the file (a word, a path) as a message shows it: every byte that
// is not part of a printable character of UTF-8 as \xNN (the controls, C1's
// among them, a stray or cut byte, the invisible byte-order mark), so that
// no byte of the file reaches the terminal as a control or unseen.
inline std::string Shown(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The length of the character c starts, and the least code point of
        // that length (a longer form than needed is no character).
        const size_t n = c < 0x80             ? 1
                         : (c & 0xE0) == 0xC0 ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 0;
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        bool printable = n == 1 && c >= 0x20 && c != 0x7F;
        if (n > 1 && n <= text.size() - i) {
            uint32_t code = c & (0x7F >> n);
            printable = true;
            for (size_t k = 1; k < n; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                printable = printable && (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3F);
            }
            printable = printable && code >= kLeast[n] && code >= 0xA0 && code <= 0x10FFFF &&
                        (code < 0xD800 || code > 0xDFFF) && code != 0xFEFF;
        }
        if (printable) {
            out.append(text, i, n);
            i += n;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            ++i;
        }
    }
    return out;
}

// A text field of an IMM, read within its size.
inline std::string Field(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

}  // namespace mirel::scenario
