// A 16-bit mono RIFF WAVE file written block by block. The 44-byte header
// goes out first, and its sizes are brought up to date after every second
// of audio and on closing, so a writer that is killed or crashes leaves a
// file that reads as all but its last second. The sizes count only what the
// file took: on a full disk the header never claims bytes the file lacks.
// Prompts, recordings and the simulated world all write through it. Paths
// are Windows paths or Linux paths (mirel::win32::MapPath).
#pragma once

#include <cstdint>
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
    // fewer (the whole samples it took are counted and kept).
    bool WriteBytes(const void* bytes, uint32_t size);
    // Writes the final sizes and closes; safe to call twice.
    bool Close();
    bool IsOpen() const { return fd_ >= 0; }
    uint32_t Samples() const { return bytes_ / 2; }
    uint32_t DataBytes() const { return bytes_; }
    int LastErrno() const { return errno_; }

    // The 44-byte header for a file of dataBytes bytes of samples.
    static void EncodeHeader(uint8_t out[kHeaderSize], uint32_t sampleRate, uint32_t dataBytes);

  private:
    bool OpenWith(const std::string& path, uint32_t sampleRate, bool exclusive);
    bool WriteHeader();

    int fd_ = -1;
    uint32_t rate_ = 0;
    uint32_t bytes_ = 0;
    uint32_t headerBytes_ = 0;  // the data size the header on disk gives
    int errno_ = 0;
};

// What the first bytes of a file of fileSize bytes say about it as a file
// of this writer: kNotOurs unless they are its header (RIFF WAVE, a 16-byte
// format chunk of 16-bit mono PCM, the data chunk right behind it);
// kUnfinished when the sizes in it are not those of the file's length (its
// writer never closed it), with the header that fits the length in
// repaired; kWhole otherwise.
enum class WavFileState { kNotOurs, kWhole, kUnfinished };
WavFileState CheckWavSizes(const uint8_t* head, size_t headSize, uint64_t fileSize,
                           uint8_t repaired[WavWriter::kHeaderSize]);

// Gives an unfinished file of this writer the sizes of its length, in
// place; what it found (kUnfinished: repaired, with *dataBytes the new data
// size). kNotOurs also when the file cannot be read or written.
WavFileState RepairWavFile(const std::string& path, uint32_t* dataBytes);

}  // namespace mirel::dsound
