#include "platform/dsound/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/file_system.h"
#include "platform/win32/path_problem.h"
#include "platform/win32/write_at.h"
#include "protocol/le.h"

namespace mirel::dsound {

namespace {

// The largest data size a header can give (RIFF's own size is 36 more),
// in whole samples.
constexpr uint64_t kMaxDataBytes = (uint64_t{0xFFFFFFFF} - 36) & ~uint64_t{1};

// Whether the 8 bytes at p begin a RIFF chunk of a file with room bytes from
// p on: an id of four printable characters and a length that fits.
bool IsChunkId(const uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    }
    return true;
}

bool IsChunk(const uint8_t* p, uint64_t room) {
    return IsChunkId(p) && mirel::le::Get32(p + 4) <= room - 8;
}

// Whether a chunk of another program ends a file of fileSize bytes: the
// 8-byte head of a chunk (IsChunk's id) at an even offset from `from` on,
// whose data, padded to an even length as RIFF pads it, ends right where the
// file does. Audio matches that only by a chance of one in 2^32 per offset.
bool EndsInChunk(const std::function<bool(uint64_t, uint8_t*, size_t)>& readAt, uint64_t from,
                 uint64_t fileSize) {
    constexpr size_t kBlock = 64 * 1024;
    std::vector<uint8_t> block(kBlock + 8);
    for (uint64_t at = from; fileSize - at >= 8; at += kBlock) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), fileSize - at));
        if (!readAt(at, block.data(), n)) return true;  // unread: not taken for audio
        for (size_t i = 0; i + 8 <= n; i += 2) {
            const uint8_t* p = block.data() + i;
            if (!IsChunkId(p)) continue;
            const uint64_t length = mirel::le::Get32(p + 4);
            const uint64_t end = at + i + 8 + length + (length & 1);
            if (end == fileSize) return true;
        }
        if (n < block.size()) break;
    }
    return false;
}

}  // namespace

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
    fd_ =
        ::open(local.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
    if (fd_ < 0) {
        errno_ = errno;
        return false;
    }
    rate_ = sampleRate;
    bytes_ = 0;
    if (!WriteHeader() || ::lseek(fd_, kHeaderSize, SEEK_SET) != kHeaderSize) {
        errno_ = errno;
        // The file made or emptied here took not even its header (a full
        // disk): nothing is left where nothing could be written.
        struct stat st;
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            ::unlink(local.c_str());
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool WavWriter::WriteHeader() {
    uint8_t header[kHeaderSize];
    EncodeHeader(header, rate_, bytes_);
    if (!win32::WriteAllAt(fd_, header, sizeof header, 0)) return false;
    headerBytes_ = bytes_;
    return true;
}

void WavWriter::Write(const int16_t* samples, uint32_t count) {
    if (fd_ < 0) return;
    uint8_t bytes[4096];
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
    if (fd_ < 0) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            errno_ = n < 0 ? errno : ENOSPC;
            ok = false;
            break;
        }
        bytes_ += static_cast<uint32_t>(n);
        p += n;
        size -= static_cast<uint32_t>(n);
    }
    if (!ok && (bytes_ & 1) != 0) {
        // Half a sample reached the file: it goes, so the data is whole
        // samples and the next write follows the last whole one.
        --bytes_;
        if (::ftruncate(fd_, kHeaderSize + bytes_) != 0 ||
            ::lseek(fd_, kHeaderSize + bytes_, SEEK_SET) < 0) {
            errno_ = errno;
        }
    }
    // A second of audio since the header was last brought up to date.
    if (bytes_ - headerBytes_ >= rate_ * 2) WriteHeader();
    return ok;
}

bool WavWriter::FileId(WavFileId* out) const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    return true;
}

bool WavWriter::Close() {
    if (fd_ < 0) return true;
    bool ok = WriteHeader();
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
}

WavFileState CheckWavSizes(const std::function<bool(uint64_t, uint8_t*, size_t)>& readAt,
                           uint64_t fileSize, uint8_t repaired[WavWriter::kHeaderSize]) {
    constexpr uint32_t kHeader = WavWriter::kHeaderSize;
    uint8_t head[kHeader];
    if (fileSize < kHeader || !readAt(0, head, kHeader)) return WavFileState::kNotOurs;
    // Ours: the very header this writer makes, whatever its two sizes.
    const uint32_t rate = mirel::le::Get32(head + 24);
    uint8_t layout[kHeader];
    WavWriter::EncodeHeader(layout, rate, 0);
    if (std::memcmp(head, layout, 4) != 0 || std::memcmp(head + 8, layout + 8, 32) != 0 ||
        rate == 0) {
        return WavFileState::kNotOurs;
    }
    const uint64_t held = fileSize - kHeader;
    const uint64_t data = std::min<uint64_t>(held & ~uint64_t{1}, kMaxDataBytes);
    WavWriter::EncodeHeader(repaired, rate, static_cast<uint32_t>(data));
    if (std::memcmp(head, repaired, kHeader) == 0) return WavFileState::kWhole;
    // What a writer stopped in the middle leaves: the sizes it keeps while
    // it writes, behind the file's length (it never gives bytes the file
    // lacks), and whole samples after them: the writer only ever leaves
    // whole samples, so stray bytes or a chunk of another program there
    // (right after the audio, or at the file's end) mean another program
    // added to the file.
    const uint32_t riff = mirel::le::Get32(head + 4);
    const uint32_t given = mirel::le::Get32(head + 40);
    const bool writing = (riff == 0 && given == 0) ||
                         ((given & 1) == 0 && given <= kMaxDataBytes && riff == given + 36);
    if (!writing || given >= data || (held & 1) != 0) return WavFileState::kNotOurs;
    const uint64_t after = held - given;
    if (after >= 8) {
        uint8_t next[8];
        if (!readAt(kHeader + uint64_t{given}, next, sizeof next) || IsChunk(next, after) ||
            EndsInChunk(readAt, kHeader + uint64_t{given}, fileSize)) {
            return WavFileState::kNotOurs;
        }
    }
    return WavFileState::kUnfinished;
}

WavFileState CheckWavSizes(const uint8_t* head, size_t headSize, uint64_t fileSize,
                           uint8_t repaired[WavWriter::kHeaderSize]) {
    return CheckWavSizes(
        [&](uint64_t at, uint8_t* out, size_t length) {
            if (at > headSize || length > headSize - at) return false;
            std::memcpy(out, head + at, length);
            return true;
        },
        fileSize, repaired);
}

namespace {

// Whether the file st describes is the one meant (id, when given) and one
// this process may write as its owner: a superuser opens a read-only file
// for writing all the same.
bool OwnWritableFile(const struct stat& st, const WavFileId* id) {
    return S_ISREG(st.st_mode) &&
           (id == nullptr || (st.st_dev == id->device && st.st_ino == id->inode)) &&
           st.st_uid == ::geteuid() && (st.st_mode & S_IWUSR) != 0;
}

// What a file that did not open for writing (errno as the open left it)
// is: kNotOurs when it is gone from a folder that is there, or is no file
// of this writer's (another file, a link, another owner's, read-only);
// kUnreachable when it could be one and was not opened this time (its
// folder away, no descriptor left, ...).
WavFileState NotOpened(const std::string& local, const WavFileId* id) {
    if (errno == ENOTDIR) return WavFileState::kNotOurs;
    struct stat st;
    if (::lstat(local.c_str(), &st) == 0) {
        return OwnWritableFile(st, id) ? WavFileState::kUnreachable : WavFileState::kNotOurs;
    }
    if (errno != ENOENT) return WavFileState::kUnreachable;
    return ::stat(mirel::win32::FolderOf(local).c_str(), &st) == 0 && S_ISDIR(st.st_mode)
               ? WavFileState::kNotOurs
               : WavFileState::kUnreachable;
}

}  // namespace

WavFileState RepairWavFile(const std::string& path, const WavFileId* id, uint32_t* dataBytes) {
    std::string local;
    if (!mirel::win32::MapPath(path.c_str(), &local)) return WavFileState::kNotOurs;
    const int fd = ::open(local.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return NotOpened(local, id);
    struct stat st;
    uint8_t repaired[WavWriter::kHeaderSize];
    WavFileState state = WavFileState::kNotOurs;
    if (::fstat(fd, &st) == 0 && OwnWritableFile(st, id)) {
        state = CheckWavSizes(
            [fd](uint64_t at, uint8_t* out, size_t length) {
                return ::pread(fd, out, length, static_cast<off_t>(at)) ==
                       static_cast<ssize_t>(length);
            },
            static_cast<uint64_t>(st.st_size), repaired);
    }
    if (state == WavFileState::kUnfinished) {
        if (win32::WriteAllAt(fd, repaired, sizeof repaired, 0)) {
            if (dataBytes != nullptr) *dataBytes = mirel::le::Get32(repaired + 40);
        } else {
            state = WavFileState::kNotOurs;
        }
    }
    ::close(fd);
    return state;
}

}  // namespace mirel::dsound
