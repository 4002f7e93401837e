// Words of the binary protocols' message texts (QQ's items, EyeBeam's IMMs).
#pragma once

#include <cstdint>
#include <string>

namespace mirel::sim {

// A decimal or 0x number of at most 32 bits.
bool ParseMessageNumber(const std::string& word, uint32_t* value);
// "#0a0b..." (an even count of hex digits after '#') appended to bytes;
// false with a reason.
bool ParseHexWord(const std::string& word, std::string* bytes, std::string& error);

}  // namespace mirel::sim
