// Reads RIFF WAVE files: whole 16-bit mono PCM files into samples
// (ParseWav, ReadWav), or any file's data chunk block by block (WavReader,
// for prompts). Every chunk length is checked against the file before use.
// Paths are Windows paths or Linux paths (mirel::win32::MapPath).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace mirel::dsound {

// Where a file's format and data are.
struct WavLayout {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint64_t dataOffset = 0;
    uint32_t dataSize = 0;
};

// Walks the chunks of a file of size bytes through readAt (offset, out,
// length: false when the bytes cannot be had) up to the data chunk, which
// must follow a format chunk of at least 16 bytes.
bool LocateWav(const std::function<bool(uint64_t, uint8_t*, size_t)>& readAt, uint64_t size,
               WavLayout& layout, std::string& error);

// The file's bytes parsed: false with the reason when they are not a 16-bit
// mono PCM WAVE file.
bool ParseWav(const uint8_t* bytes, size_t size, uint32_t& rate, std::vector<int16_t>& samples,
              std::string& error);

// The most of a file ReadWav takes into memory: more than an hour at 48000
// Hz (330 MiB), so that an input without an end (a device, a pipe) is
// refused instead of read for ever.
constexpr size_t kMaxWholeWavBytes = size_t{512} << 20;

// The same for the file at path, read whole: also false with the reason
// when it cannot be read ("cannot read PATH (the system's reason)") or holds
// more than limit bytes ("PATH holds more than ...", told from a file's
// size before anything is read); a file that is not a
// 16-bit mono PCM WAVE file gives "PATH: what it is not", and one that does
// not begin as a RIFF WAVE file is told from its first bytes: the rest is
// not read.
bool ReadWav(const std::string& path, uint32_t& rate, std::vector<int16_t>& samples,
             std::string& error, size_t limit = kMaxWholeWavBytes);

// One file's data chunk read in order.
class WavReader {
  public:
    WavReader() = default;
    ~WavReader() { Close(); }
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // Opens path and finds its data; false (closed) with the reason otherwise.
    bool Open(const std::string& path, std::string& error);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    const WavLayout& Layout() const { return layout_; }
    // Up to size bytes of data from the current position; the count read
    // (0 at the end of the data or on a read error).
    uint32_t Read(void* out, uint32_t size);
    // Every data byte has been read.
    bool AtEnd() const { return read_ >= layout_.dataSize; }
    // Back to the first data byte.
    bool Rewind();

  private:
    std::FILE* file_ = nullptr;
    WavLayout layout_;
    uint32_t read_ = 0;
};

}  // namespace mirel::dsound
