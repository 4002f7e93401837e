// What one read of a recorder agent client returned, taken apart: each whole
// record (a 40-byte header and its data) is counted, a "TRACE" record's text
// is printed as one line "TRACE <text>", and the whole records are written
// as read to the raw file. Bytes after the last whole record (a cut header
// or cut data) are neither printed nor written.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace mirel::recagent {

class RecordDump {
  public:
    // trace and raw may be null (nothing printed, nothing written).
    RecordDump(std::FILE* trace, std::FILE* raw) : trace_(trace), raw_(raw) {}

    // Each "TRACE" record's text (its line ends cut) also goes to fn.
    void OnTrace(std::function<void(const std::string&)> fn) { onTrace_ = std::move(fn); }

    // Takes the len bytes of one read; returns the bytes of whole records.
    size_t Take(const uint8_t* data, size_t len);

    uint64_t Records() const { return records_; }
    uint64_t Bytes() const { return bytes_; }
    // Whether every write to the raw file succeeded; after the first that
    // failed nothing more is written, and RawErrno is its reason.
    bool RawOk() const { return rawErrno_ == 0; }
    int RawErrno() const { return rawErrno_; }
    // A failure of the raw file found elsewhere (its close).
    void RawFailed(int error) { rawErrno_ = error != 0 ? error : EIO; }
    // The bytes the raw file took.
    uint64_t RawBytes() const { return rawBytes_; }

  private:
    std::FILE* trace_;
    std::FILE* raw_;
    std::function<void(const std::string&)> onTrace_;
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;
    int rawErrno_ = 0;
    uint64_t rawBytes_ = 0;
};

}  // namespace mirel::recagent
