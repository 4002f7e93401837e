/*
 * Writes 16-bit mono PCM samples to a WAV file as they arrive. Open puts down a header that claims
 * no data, Write appends samples and counts them, and Close goes back to the start to write the
 * header again with the real length. Until Close has run, a reader of the file therefore finds an
 * empty data chunk.
 */
#include "sim/card/wav_writer.h"

#include <cstring>

#include "protocol/le.h"

namespace mirel::sim {

void WavWriter::EncodeHeader(uint8_t out[kHeaderSize], uint32_t sampleRate, uint32_t dataBytes) {
    std::memcpy(out + 0, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, so 10 data bytes give 46.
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
    // A file still open from an earlier Open is completed first, while rate_ and samples_ still
    // describe it.
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    rate_ = sampleRate;
    samples_ = 0;
    uint8_t header[kHeaderSize];
    EncodeHeader(header, rate_, 0);
    return std::fwrite(header, 1, sizeof(header), file_) == sizeof(header);
}

void WavWriter::Write(const int16_t* samples, uint32_t count) {
    if (file_ == nullptr) return;
    uint8_t bytes[2];
    for (uint32_t i = 0; i < count; ++i) {
        // Going through Put16 fixes the byte order in the file whatever the host's own is.
        mirel::le::Put16(bytes, static_cast<uint16_t>(samples[i]));
        std::fwrite(bytes, 1, 2, file_);
    }
    samples_ += count;
}

bool WavWriter::Close() {
    if (file_ == nullptr) return true;
    uint8_t header[kHeaderSize];
    EncodeHeader(header, rate_, samples_ * 2);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 &&
              std::fwrite(header, 1, sizeof(header), file_) == sizeof(header);
    // fclose stands on the left so that it runs even when rewriting the header has failed.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

}  // namespace mirel::sim
