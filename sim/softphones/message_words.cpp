/*
 * Parses single words into a number or raw bytes, each taken whole or refused: the caller's output
 * changes only after the last character has passed.
 */
#include "sim/softphones/message_words.h"

#include <cctype>
#include <cstdlib>

namespace mirel::sim {

bool ParseMessageNumber(const std::string& word, uint32_t* value) {
    if (word.empty() || word[0] == '-') return false;
    char* end = nullptr;
    // A number too long for 64 bits comes back as the largest value, so the 32-bit limit below
    // refuses it too.
    const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ParseHexWord(const std::string& word, std::string* bytes, std::string& error) {
    // An even count means word[i + 1] below exists. "#0a1" is refused; "#" alone passes and
    // appends nothing.
    if (word.empty() || word[0] != '#' || (word.size() - 1) % 2 != 0) {
        error = "bad hex bytes " + word;
        return false;
    }
    std::string out;
    for (size_t i = 1; i < word.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(word[i])) ||
            !std::isxdigit(static_cast<unsigned char>(word[i + 1]))) {
            error = "bad hex bytes " + word;
            return false;
        }
        out.push_back(static_cast<char>(std::strtoul(word.substr(i, 2).c_str(), nullptr, 16)));
    }
    *bytes += out;
    return true;
}

}  // namespace mirel::sim
