#include "platform/dsound/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/win32/file_system.h"
#include "protocol/le.h"

namespace mirel::dsound {

void WavWriter::EncodeHeader(uint8_t out[kHeaderSize], uint32_t sampleRate, uint32_t dataBytes) {
    std::memcpy(out + 0, "RIFF", 4);
    mirel::le::Put32(out + 4, 36 + dataBytes);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    mirel::le::Put32(out + 16, 16);              // fmt chunk size
    mirel::le::Put16(out + 20, 1);               // PCM
    mirel::le::Put16(out + 22, 1);               // mono
    mirel::le::Put32(out + 24, sampleRate);      // samples per second
    mirel::le::Put32(out + 28, sampleRate * 2);  // bytes per second
    mirel::le::Put16(out + 32, 2);               // block align
    mirel::le::Put16(out + 34, 16);              // bits per sample
    std::memcpy(out + 36, "data", 4);
    mirel::le::Put32(out + 40, dataBytes);
}

bool WavWriter::Open(const std::string& path, uint32_t sampleRate) {
    return OpenWith(path, sampleRate, false);
}

bool WavWriter::OpenNew(const std::string& path, uint32_t sampleRate) {
    return OpenWith(path, sampleRate, true);
}

bool WavWriter::OpenWith(const std::string& path, uint32_t sampleRate, bool exclusive) {
    Close();
    errno_ = 0;
    std::string local;
    if (!mirel::win32::MapPath(path.c_str(), &local)) {
        errno_ = ENOENT;
        return false;
    }
    const int fd =
        ::open(local.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
    if (fd < 0) {
        errno_ = errno;
        return false;
    }
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
        errno_ = errno;
        ::close(fd);
        return false;
    }
    rate_ = sampleRate;
    bytes_ = 0;
    uint8_t header[kHeaderSize];
    EncodeHeader(header, rate_, 0);
    mirel::le::Put32(header + 4, 0);  // both sizes stay 0 until closed
    if (std::fwrite(header, 1, sizeof(header), file_) != sizeof(header) ||
        std::fflush(file_) != 0) {
        errno_ = errno;
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void WavWriter::Write(const int16_t* samples, uint32_t count) {
    if (file_ == nullptr) return;
    uint8_t bytes[512];
    uint32_t done = 0;
    while (done < count) {
        const uint32_t n = std::min<uint32_t>(count - done, sizeof(bytes) / 2);
        for (uint32_t i = 0; i < n; ++i) {
            mirel::le::Put16(bytes + 2 * i, static_cast<uint16_t>(samples[done + i]));
        }
        if (!WriteBytes(bytes, n * 2)) return;
        done += n;
    }
}

bool WavWriter::WriteBytes(const void* bytes, uint32_t size) {
    if (file_ == nullptr) return false;
    const size_t n = std::fwrite(bytes, 1, size, file_);
    bytes_ += static_cast<uint32_t>(n);
    if (n != size) {
        errno_ = errno;
        return false;
    }
    return true;
}

bool WavWriter::Close() {
    if (file_ == nullptr) return true;
    uint8_t header[kHeaderSize];
    EncodeHeader(header, rate_, bytes_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 &&
              std::fwrite(header, 1, sizeof(header), file_) == sizeof(header);
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

}  // namespace mirel::dsound
