// The words of scenario files: numbers, options, number patterns and the
// texts of IMM fields, as the runner's commands and checks read them.
#pragma once

#include <cctype>
#include <cstdint>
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

// A text field of an IMM, read within its size.
inline std::string Field(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

}  // namespace mirel::scenario
