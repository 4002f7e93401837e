/*
 * Finds the audio in a RIFF WAVE file and hands it out either as a vector of samples or block by
 * block. LocateWav walks the chunks through a callback, so the same checks serve bytes in memory
 * (ParseWav) and an open file (WavReader). ReadWav gathers a file into memory under a limit and
 * passes it to ParseWav. WavReader::Open must succeed before Read gives data; from then on read_
 * counts the data bytes handed out. Only ParseWav insists on 16-bit mono PCM, so a WavReader
 * caller has to check Layout() itself.
 */
#include "platform/dsound/wav_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/bounded_read.h"
#include "platform/win32/file_system.h"
#include "protocol/le.h"

namespace mirel::dsound {

bool LocateWav(const std::function<bool(uint64_t, uint8_t*, size_t)>& readAt, uint64_t size,
               WavLayout& layout, std::string& error) {
    uint8_t head[12];
    if (size < 12 || !readAt(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false, dataFirst = false;
    // at never exceeds size when this is tested, so the unsigned subtraction cannot wrap: size is
    // at least 12 here, and the check at the end of the body keeps it so.
    for (uint64_t at = 12; size - at >= 8;) {
        uint8_t chunk[8];
        if (!readAt(at, chunk, 8)) break;
        const uint32_t length = mirel::le::Get32(chunk + 4);
        if (length > size - at - 8) {
            error = "a chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Longer format chunks are accepted; whatever follows these 16 bytes is skipped with
            // the chunk.
            uint8_t body[16];
            if (length < 16 || !readAt(at + 8, body, 16)) {
                error = "a short format chunk";
                return false;
            }
            layout.formatTag = mirel::le::Get16(body);
            layout.channels = mirel::le::Get16(body + 2);
            layout.sampleRate = mirel::le::Get32(body + 4);
            layout.blockAlign = mirel::le::Get16(body + 12);
            layout.bitsPerSample = mirel::le::Get16(body + 14);
            haveFormat = true;
            if (dataFirst) break;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The format says how to read the data: it comes first. The
            // chunks after are looked through only to name what is wrong.
            if (haveFormat) {
                // The length check above guarantees that dataOffset + dataSize lies within size,
                // which ParseWav relies on when it reads without further checks.
                layout.dataOffset = at + 8;
                layout.dataSize = length;
                return true;
            }
            dataFirst = true;
        }
        // Chunks are padded to an even length: one of 5 bytes at 12 puts the next at 12 + 8 + 5 +
        // 1 = 26. When the last chunk is odd and its pad byte is absent, at lands one past size.
        at += 8 + uint64_t{length} + (length & 1);
        if (at > size) break;
    }
    error = dataFirst && haveFormat ? "its data chunk comes before its format chunk (a WAV file's "
                                      "format comes first)"
            : dataFirst             ? "no format chunk"
            : haveFormat            ? "no data chunk"
                                    : "no format and data chunks";
    return false;
}

bool ParseWav(const uint8_t* bytes, size_t size, uint32_t& rate, std::vector<int16_t>& samples,
              std::string& error) {
    WavLayout layout;
    auto readAt = [&](uint64_t at, uint8_t* out, size_t n) {
        // Testing at first keeps size - at from wrapping.
        if (at > size || n > size - at) return false;
        std::memcpy(out, bytes + at, n);
        return true;
    };
    if (!LocateWav(readAt, size, layout, error)) return false;
    if (layout.formatTag != 1 || layout.channels != 1 || layout.bitsPerSample != 16) {
        error = "not 16-bit mono PCM";
        return false;
    }
    if (layout.sampleRate == 0) {
        error = "its format chunk gives a rate of 0 Hz, at which nothing plays";
        return false;
    }
    rate = layout.sampleRate;
    const uint8_t* body = bytes + layout.dataOffset;
    // An odd last byte is dropped: 101 data bytes give 50 samples.
    samples.resize(layout.dataSize / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(mirel::le::Get16(body + 2 * i));
    }
    return true;
}

bool ReadWav(const std::string& path, uint32_t& rate, std::vector<int16_t>& samples,
             std::string& error, size_t limit) {
    std::string local;
    if (!mirel::win32::MapPath(path.c_str(), &local)) {
        error = "cannot read " + path + " (no such drive or path here)";
        return false;
    }
    std::FILE* f = std::fopen(local.c_str(), "rb");
    if (f == nullptr) {
        error = win32::ReadFileProblem(win32::BoundedRead::kCannotRead, path, limit, "");
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    // The read loop runs only while error is empty, so text left by the caller would stop it at
    // once.
    error.clear();
    const std::string tooLarge =
        win32::ReadFileProblem(win32::BoundedRead::kTooLarge, path, limit, "WAV file read whole");
    // A file whose size is known is refused by it before anything is read.
    struct stat st;
    if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > limit)
        error = tooLarge;
    while (error.empty() && (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        // bytes never grows past limit, so this cannot wrap. It is the check that stops pipes and
        // devices, which have no size to test beforehand.
        if (n > limit - bytes.size()) {
            error = tooLarge;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Anything but a RIFF WAVE file is told from its first bytes.
        if (bytes.size() >= 12 && (std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
                                   std::memcmp(bytes.data() + 8, "WAVE", 4) != 0))
            break;
    }
    // fread returns 0 on a failure as well as at the end; without this test a partly read file
    // would be parsed as whole.
    if (error.empty() && std::ferror(f))
        error = win32::ReadFileProblem(win32::BoundedRead::kCannotRead, path, limit, "");
    std::fclose(f);
    if (!error.empty()) return false;
    if (!ParseWav(bytes.data(), bytes.size(), rate, samples, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool WavReader::Open(const std::string& path, std::string& error) {
    Close();
    std::string local;
    if (!mirel::win32::MapPath(path.c_str(), &local) ||
        (file_ = std::fopen(local.c_str(), "rb")) == nullptr) {
        error = "cannot read " + path;
        return false;
    }
    // A file that cannot be sought keeps size 0, which LocateWav refuses.
    uint64_t size = 0;
    if (std::fseek(file_, 0, SEEK_END) == 0) {
        const long end = std::ftell(file_);
        size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    auto readAt = [this](uint64_t at, uint8_t* out, size_t n) {
        return std::fseek(file_, static_cast<long>(at), SEEK_SET) == 0 &&
               std::fread(out, 1, n, file_) == n;
    };
    layout_ = WavLayout{};
    if (!LocateWav(readAt, size, layout_, error) || !Rewind()) {
        error = path + ": " + error;
        Close();
        return false;
    }
    return true;
}

void WavReader::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    read_ = 0;
}

uint32_t WavReader::Read(void* out, uint32_t size) {
    if (file_ == nullptr) return 0;
    // Keeps chunks after the audio from being read as sound: with dataSize 1000 and read_ 900, a
    // request for 512 gets 100.
    const uint32_t want = std::min(size, layout_.dataSize - read_);
    const auto n = static_cast<uint32_t>(std::fread(out, 1, want, file_));
    read_ += n;
    return n;
}

bool WavReader::Rewind() {
    if (file_ == nullptr) return false;
    read_ = 0;
    // Seeking also clears the stream's end-of-file state, so Read works again after the end was
    // reached.
    return std::fseek(file_, static_cast<long>(layout_.dataOffset), SEEK_SET) == 0;
}

}  // namespace mirel::dsound
