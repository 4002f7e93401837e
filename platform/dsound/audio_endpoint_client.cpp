/*
 * Speaks the endpoint's record protocol over one named pipe: a request goes out as a header with
 * its data, and its answer is the next incoming record of the same kind. Progress reports and
 * captured PCM arrive on that same pipe, even between a request and its answer, so the reading
 * side sorts them into counters and a capture buffer. Waiting for playback or capture means
 * reading records until those have grown enough. Connect comes first, then Open, then the data.
 */
#include "platform/dsound/audio_endpoint_client.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"

namespace p = mirel::protocol;

CAudioEndpointClient::~CAudioEndpointClient() {
    Close();
}

bool CAudioEndpointClient::Connect(const std::string& filter) {
    // Dropping the old connection first also zeroes the counters and the captured bytes, so a new
    // stream does not start with an earlier one's figures.
    Close();
    const std::string name = "\\\\.\\pipe\\VoIPAudio\\" + filter;
    pipe_ = OpenPipeClient(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0);
    return pipe_ != INVALID_HANDLE_VALUE;
}

void CAudioEndpointClient::Close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
    moved_ = 0;
    lost_ = 0;
    captured_.clear();
}

bool CAudioEndpointClient::Open(uint32_t direction, uint32_t rate, uint32_t channels, uint32_t bits,
                                uint32_t* status) {
    uint8_t open[p::kAudioOpenRequestSize];
    p::AudioOpenEncode({direction, rate, channels, bits}, open);
    return Ask(p::kAudioRecordOpen, open, sizeof open, status);
}

bool CAudioEndpointClient::SetState(uint32_t state) {
    uint8_t data[p::kAudioStateSize];
    mirel::le::Put32(data, state);
    uint32_t status = 1;
    return Ask(p::kAudioRecordState, data, sizeof data, &status) && status == 0;
}

bool CAudioEndpointClient::SetFormat(uint32_t rate, uint32_t channels, uint32_t bits) {
    uint8_t data[p::kAudioFormatSize];
    mirel::le::Put32(data, rate);
    mirel::le::Put32(data + 4, channels);
    mirel::le::Put32(data + 8, bits);
    uint32_t status = 1;
    return Ask(p::kAudioRecordFormat, data, sizeof data, &status) && status == 0;
}

bool CAudioEndpointClient::Write(const void* data, size_t bytes) {
    const auto* b = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(bytes, p::kAudioPcmMax));
        if (!Send(p::kAudioRecordPcm, b, n)) return false;
        b += n;
        bytes -= n;
    }
    return true;
}

bool CAudioEndpointClient::Play(const void* data, size_t bytes, const std::atomic<bool>* stop) {
    const auto* b = static_cast<const uint8_t*>(data);
    // Taken runs on from earlier calls, so progress is measured from its value at entry.
    const uint64_t start = Taken();
    size_t sent = 0;
    for (;;) {
        if (stop != nullptr && stop->load()) return false;
        const uint64_t taken = Taken() - start;
        // The window slides with what the stream has taken: for 40000 bytes the first send is
        // 16384, and once 3200 are taken the limit is 19584, so 3200 more go out. With the window
        // full, the loop only waits in Pump.
        if (sent < bytes && sent < taken + kPlayAhead) {
            const size_t n = std::min<size_t>(bytes - sent, taken + kPlayAhead - sent);
            if (!Write(b + sent, n)) return false;
            sent += n;
        }
        if (taken >= bytes) return true;
        if (!Pump()) return false;
    }
}

bool CAudioEndpointClient::CaptureAtLeast(size_t bytes) {
    while (captured_.size() < bytes)
        if (!Pump()) return false;
    return true;
}

bool CAudioEndpointClient::Pump() {
    uint32_t kind = 0;
    if (!Next(kind, record_)) return false;
    Count(kind, record_);
    return true;
}

std::vector<uint8_t> CAudioEndpointClient::TakeCaptured() {
    std::vector<uint8_t> out;
    out.swap(captured_);
    return out;
}

size_t CAudioEndpointClient::ReadCaptured(void* out, size_t max) {
    const size_t n = std::min(max, captured_.size());
    std::copy_n(captured_.begin(), n, static_cast<uint8_t*>(out));
    // The remaining bytes move down to the front, so the next call goes on where this one ended.
    captured_.erase(captured_.begin(), captured_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

bool CAudioEndpointClient::Send(uint32_t kind, const void* data, uint32_t length) {
    // One write per record: its header and data leave together.
    out_.resize(p::kAudioRecordHeaderSize + length);
    p::AudioRecordHeaderEncode({kind, length}, out_.data());
    if (length > 0) std::memcpy(out_.data() + p::kAudioRecordHeaderSize, data, length);
    return WriteAll(out_.data(), static_cast<uint32_t>(out_.size()));
}

bool CAudioEndpointClient::Ask(uint32_t kind, const void* data, uint32_t length, uint32_t* status) {
    if (!Send(kind, data, length)) return false;
    uint32_t k = 0;
    std::vector<uint8_t> reply;
    // Records that arrive ahead of the answer are counted, not dropped; otherwise Play would miss
    // progress and capture would lose PCM.
    while (Next(k, reply)) {
        if (k == kind) {
            if (reply.size() != p::kAudioAnswerSize) return false;
            *status = mirel::le::Get32(reply.data());
            return true;
        }
        Count(k, reply);
    }
    return false;
}

bool CAudioEndpointClient::Next(uint32_t& kind, std::vector<uint8_t>& data) {
    if (pipe_ == INVALID_HANDLE_VALUE) return false;
    uint8_t head[p::kAudioRecordHeaderSize];
    p::AudioRecordHeader h{};
    // The length is checked before the buffer is sized, so a bad header cannot ask for a huge
    // allocation. After a failure the pipe may stand in the middle of a record, and a new Connect
    // is needed to read from a known start.
    if (!ReadAll(head, sizeof head) || !p::AudioRecordHeaderDecode(head, sizeof head, h) ||
        h.length > p::kAudioPcmMax)
        return false;
    kind = h.kind;
    data.resize(h.length);
    return h.length == 0 || ReadAll(data.data(), h.length);
}

// Both numbers are increments, not totals: a report of 3200 moved and 200 lost raises Taken by
// 3000. A MOVED record of another size changes nothing.
void CAudioEndpointClient::Count(uint32_t kind, const std::vector<uint8_t>& data) {
    if (kind == p::kAudioRecordMoved && data.size() == p::kAudioMovedSize) {
        moved_ += mirel::le::Get32(data.data());
        lost_ += mirel::le::Get32(data.data() + 4);
    } else if (kind == p::kAudioRecordPcm) {
        captured_.insert(captured_.end(), data.begin(), data.end());
    }
}

bool CAudioEndpointClient::WriteAll(const void* data, uint32_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    while (n > 0) {
        DWORD done = 0;
        // A write may take only part of the data, so the loop goes on from there; zero bytes
        // counts as failure, since it could otherwise repeat forever.
        if (!WriteFile(pipe_, b, n, &done, nullptr) || done == 0) return false;
        b += done;
        n -= done;
    }
    return true;
}

bool CAudioEndpointClient::ReadAll(void* data, uint32_t n) {
    auto* b = static_cast<uint8_t*>(data);
    while (n > 0) {
        DWORD done = 0;
        // A record may come in over several reads, which are joined here; a read of zero bytes
        // ends the attempt.
        if (!ReadFile(pipe_, b, n, &done, nullptr) || done == 0) return false;
        b += done;
        n -= done;
    }
    return true;
}
