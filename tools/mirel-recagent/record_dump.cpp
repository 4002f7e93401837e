/*
 * Walks one read's buffer record by record, passing trace text on at once, then writes the whole
 * records to the raw file in a single call.
 */
#include "tools/mirel-recagent/record_dump.h"

#include "protocol/rec_agent.h"

namespace mirel::recagent {

size_t RecordDump::Take(const uint8_t* data, size_t len) {
    if (data == nullptr) return 0;
    const uint8_t* at = data;
    size_t left = len;
    RecAgentRecordHeader header;
    const uint8_t* body = nullptr;
    while (mirel::protocol::RecAgentNextRecord(at, left, header, body)) {
        ++records_;
        if ((trace_ != nullptr || onTrace_) &&
            mirel::protocol::RecAgentNameIs(header, RECAGENT_CHANNEL_TRACE)) {
            size_t n = header.DataLength;
            // Data "ab\r\n\0" gives n = 2; data of line ends alone gives 0 and still prints a
            // line.
            while (n > 0 && (body[n - 1] == '\n' || body[n - 1] == '\r' || body[n - 1] == '\0'))
                --n;
            if (trace_ != nullptr) {
                std::fputs("TRACE ", trace_);
                std::fwrite(body, 1, n, trace_);
                std::fputc('\n', trace_);
            }
            if (onTrace_) onTrace_(std::string(reinterpret_cast<const char*>(body), n));
        }
    }
    // With 120 bytes read and 20 left over, whole is 100.
    const size_t whole = len - left;
    if (raw_ != nullptr && whole > 0 && RawOk()) {
        // Cleared so a short write that sets no errno becomes EIO in RawFailed, not a stale
        // reason.
        errno = 0;
        const size_t written = std::fwrite(data, 1, whole, raw_);
        rawBytes_ += written;
        if (written != whole) RawFailed(errno);
    }
    // Counted even after the raw file failed, so it can exceed rawBytes_.
    bytes_ += whole;
    return whole;
}

}  // namespace mirel::recagent
