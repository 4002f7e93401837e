// Reads a 16-bit mono PCM RIFF WAVE file: its rate and samples. Every chunk
// length is checked against the file before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel::sim {

// The file's bytes parsed: false with the reason when they are not a 16-bit
// mono PCM WAVE file.
bool ParseWav(const uint8_t* bytes, size_t size, uint32_t& rate, std::vector<int16_t>& samples,
              std::string& error);
bool ReadWav(const std::string& path, uint32_t& rate, std::vector<int16_t>& samples,
             std::string& error);

}  // namespace mirel::sim
