// A 16-bit mono RIFF WAVE file written block by block: the 44-byte header
// goes out first with both sizes 0, and closing writes the final sizes, so
// a file left open by a crash still opens as an empty recording. Prompts,
// recordings and the simulated world all write through it. Paths are
// Windows paths or Linux paths (mirel::win32::MapPath).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mirel::dsound {

class WavWriter {
  public:
    static constexpr uint32_t kHeaderSize = 44;

    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) path; false when it cannot be written.
    bool Open(const std::string& path, uint32_t sampleRate);
    // Creates path only when it does not exist yet; false otherwise, with
    // LastErrno() EEXIST when the name was taken.
    bool OpenNew(const std::string& path, uint32_t sampleRate);
    void Write(const int16_t* samples, uint32_t count);
    // Appends bytes of little-endian samples; false when the file took
    // fewer (what it took is counted).
    bool WriteBytes(const void* bytes, uint32_t size);
    // Writes the final sizes and closes; safe to call twice.
    bool Close();
    bool IsOpen() const { return file_ != nullptr; }
    uint32_t Samples() const { return bytes_ / 2; }
    uint32_t DataBytes() const { return bytes_; }
    int LastErrno() const { return errno_; }

    // The 44-byte header for a file of dataBytes bytes of samples.
    static void EncodeHeader(uint8_t out[kHeaderSize], uint32_t sampleRate, uint32_t dataBytes);

  private:
    bool OpenWith(const std::string& path, uint32_t sampleRate, bool exclusive);

    std::FILE* file_ = nullptr;
    uint32_t rate_ = 0;
    uint32_t bytes_ = 0;
    int errno_ = 0;
};

}  // namespace mirel::dsound
