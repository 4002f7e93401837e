// A 16-bit mono RIFF WAVE file written block by block; the header's sizes are
// filled in when the file is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mirel::sim {

class WavWriter {
  public:
    static constexpr uint32_t kHeaderSize = 44;

    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) path; false when it cannot be written.
    bool Open(const std::string& path, uint32_t sampleRate);
    void Write(const int16_t* samples, uint32_t count);
    // Writes the final sizes and closes; safe to call twice.
    bool Close();
    bool IsOpen() const { return file_ != nullptr; }
    uint32_t Samples() const { return samples_; }

    // The 44-byte header for a file of dataBytes bytes of samples.
    static void EncodeHeader(uint8_t out[kHeaderSize], uint32_t sampleRate, uint32_t dataBytes);

  private:
    std::FILE* file_ = nullptr;
    uint32_t rate_ = 0;
    uint32_t samples_ = 0;
};

}  // namespace mirel::sim
