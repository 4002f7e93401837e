// A 16-bit mono RIFF WAVE file written block by block. The 44-byte header
// goes out first, and its sizes are brought up to date after every second
// of audio and on closing, so a writer that is killed or crashes leaves a
// file that reads as all but its last second. The sizes count only what the
// file took: on a full disk the header never claims bytes the file lacks.
// Prompts, recordings and the simulated world all write through it. Paths
// are Windows paths or Linux paths (mirel::win32::MapPath).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mirel::dsound {

// Which file on the disk: its device and inode, the same whatever its path.
struct WavFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
};

class WavWriter {
  public:
    static constexpr uint32_t kHeaderSize = 44;

    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) path; false when it cannot be written. A file
    // that takes not even the header (a full disk) is removed again.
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
    // The open file's device and inode; false when none is open.
    bool FileId(WavFileId* out) const;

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

// What a file of fileSize bytes, read through readAt (offset, out, length:
// false when the bytes cannot be had), says about itself as a file of this
// writer: kNotOurs unless it starts with the writer's header (RIFF WAVE, a
// 16-byte format chunk of 16-bit mono PCM, the data chunk right behind it).
// kUnfinished only for a file that a writer stopped in the middle can leave:
// its sizes are those the writer keeps while it writes (RIFF's 36 more than
// the data's, or both 0 as files were begun before the sizes were kept up to
// date), and all it holds after the audio they give is whole samples: an
// even number of bytes, no chunk of another program right after that audio
// (four printable characters and a length that fits the file) and none that
// ends the file. repaired is then the header that fits the file's length.
// kWhole when the header is already that one; any other file is kNotOurs and
// is never changed (another program's chunks after the audio, stray bytes,
// sizes that claim more than the file holds).
// kUnreachable only from RepairWavFile: the file could not be opened this
// time, and was not looked at.
enum class WavFileState { kNotOurs, kWhole, kUnfinished, kUnreachable };
WavFileState CheckWavSizes(const std::function<bool(uint64_t, uint8_t*, size_t)>& readAt,
                           uint64_t fileSize, uint8_t repaired[WavWriter::kHeaderSize]);
// The same for a file whose first headSize bytes are at head.
WavFileState CheckWavSizes(const uint8_t* head, size_t headSize, uint64_t fileSize,
                           uint8_t repaired[WavWriter::kHeaderSize]);

// Gives an unfinished file of this writer the sizes of its length, in
// place, and changes nothing else; what it found (kUnfinished: repaired,
// with *dataBytes the new data size). Only the file id names (when id is
// given) and only a file this process could write without a superuser's
// right: its owner, with the owner's write permission. kNotOurs also when
// the file is gone from its folder, or cannot be read or written once
// open; kUnreachable when it might be such a file but could not be opened
// this time (its folder away, no descriptor left).
WavFileState RepairWavFile(const std::string& path, const WavFileId* id, uint32_t* dataBytes);

}  // namespace mirel::dsound
