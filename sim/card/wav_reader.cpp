/*
 * Turns the bytes of a WAV file into 16-bit samples and a sample rate. ReadWav gathers the whole
 * file in memory and hands it to ParseWav, which walks the RIFF chunks until it meets the sample
 * data. Failures come back as false with a reason in error.
 */
#include "sim/card/wav_reader.h"

#include <cstdio>
#include <cstring>

namespace mirel::sim {

namespace {

// The top byte is widened to unsigned first, since as a plain int a value of 0x80 or more would be
// shifted into the sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

bool ParseWav(const uint8_t* bytes, size_t size, uint32_t& rate, std::vector<int16_t>& samples,
              std::string& error) {
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    for (size_t at = 12; size - at >= 8;) {
        const uint32_t length = Le32(bytes + at + 4);
        const uint8_t* body = bytes + at + 8;
        // Subtracting on this side cannot wrap, as the loop has ensured 8 bytes after at, whereas
        // at + 8 + length could.
        if (length > size - at - 8) {
            error = "a chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(bytes + at, "fmt ", 4) == 0) {
            if (length < 16 || Le16(body) != 1 || Le16(body + 2) != 1 || Le16(body + 14) != 16) {
                error = "not 16-bit mono PCM";
                return false;
            }
            rate = Le32(body + 4);
            haveFormat = rate != 0;
        } else if (std::memcmp(bytes + at, "data", 4) == 0) {
            // The format has to come first: sample data ahead of it, or after a rate of 0, ends
            // the walk with the error below.
            if (!haveFormat) break;
            samples.resize(length / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<int16_t>(Le16(body + 2 * i));
            }
            return true;
        }
        // Chunks start on even offsets, so an odd length has a pad byte: length 5 advances at by
        // 14.
        at += 8 + size_t{length} + (length & 1);
        if (at > size) break;
    }
    error = "no format and data chunks";
    return false;
}

bool ReadWav(const std::string& path, uint32_t& rate, std::vector<int16_t>& samples,
             std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    if (!ParseWav(bytes.data(), bytes.size(), rate, samples, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace mirel::sim
