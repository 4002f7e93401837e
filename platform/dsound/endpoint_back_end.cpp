#include "platform/dsound/endpoint_back_end.h"

#include <algorithm>
#include <cstring>

#include "protocol/audio_endpoint_records.h"

namespace mirel::dsound {

namespace {

// Render sends once this much is buffered: 120 ms at 8000 Hz, 16-bit.
constexpr uint32_t kPrimeBytesPerKhz = 240;
// Samples converted per step of the threads.
constexpr size_t kChunk = 2048;

}  // namespace

uint32_t ByteRing::Put(const uint8_t* bytes, uint32_t n) {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t room = kSize - (head - tail_.load(std::memory_order_acquire));
    n = std::min(n, room);
    for (uint32_t i = 0; i < n; ++i) data_[(head + i) & (kSize - 1)] = bytes[i];
    head_.store(head + n, std::memory_order_release);
    return n;
}

uint32_t ByteRing::Get(uint8_t* out, uint32_t n) {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    n = std::min(n, head_.load(std::memory_order_acquire) - tail);
    for (uint32_t i = 0; i < n; ++i) out[i] = data_[(tail + i) & (kSize - 1)];
    tail_.store(tail + n, std::memory_order_release);
    return n;
}

EndpointBackEnd::EndpointBackEnd(std::string filter, bool capture)
    : filter_(std::move(filter)), capture_(capture) {}

EndpointBackEnd::~EndpointBackEnd() {
    stop_ = true;
    // The thread leaves after the stream's next record (every pass while it
    // runs), or at once when the connection has ended.
    if (thread_.joinable()) thread_.join();
    client_.Close();
}

bool EndpointBackEnd::Attach(const PcmFormat& format) {
    const bool pcm16Mono =
        format.channels == 1 && format.bitsPerSample == 16 && format.blockAlign == 2 &&
        (format.sampleRate == kStreamRate / 2 || format.sampleRate == kStreamRate);
    if (!pcm16Mono) return false;
    if (rate_ != 0) return format.sampleRate == rate_ && !failed_.load();
    namespace p = mirel::protocol;
    uint32_t status = 1;
    if (!client_.Connect(filter_) ||
        !client_.Open(capture_ ? p::kAudioCapture : p::kAudioRender, kStreamRate, 1, 16, &status) ||
        status != 0 || !client_.SetState(3)) {
        client_.Close();
        return false;
    }
    rate_ = format.sampleRate;
    try {
        thread_ = std::thread([this] { capture_ ? RunCapture() : RunRender(); });
    } catch (const std::exception&) {
        client_.Close();
        rate_ = 0;
        return false;
    }
    return true;
}

uint32_t EndpointBackEnd::Capture(uint8_t* out, uint32_t size) {
    if (failed_.load() && ring_.Available() == 0) {
        // Nothing will come: silence, so the program's capture goes on.
        std::memset(out, 0, size);
        return size;
    }
    return ring_.Get(out, std::min(size, ring_.Available()) & ~uint32_t{1});
}

uint32_t EndpointBackEnd::Render(const uint8_t* bytes, uint32_t size) {
    if (failed_.load()) {
        // Nothing will play them: the cursor goes on, so the program's
        // prompts still end.
        dropped_ += size;
        return size;
    }
    return ring_.Put(bytes, std::min(size, ring_.Free() & ~uint32_t{1}));
}

void EndpointBackEnd::Fail() {
    // Closed here, not left open: vadov ends the stream (and says so in its
    // figures) instead of serving a connection nobody reads or writes.
    client_.Close();
    failed_ = true;
}

void EndpointBackEnd::RunCapture() {
    int16_t stream[kChunk];
    int16_t half[kChunk / 2];
    while (!stop_.load()) {
        if (!client_.Pump()) return Fail();
        for (;;) {
            const size_t whole = client_.Captured().size() & ~size_t{1};
            const size_t n = client_.ReadCaptured(stream, std::min(whole, sizeof stream)) / 2;
            if (n == 0) break;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stream);
            uint32_t size = static_cast<uint32_t>(2 * n);
            if (rate_ != kStreamRate) {
                size = static_cast<uint32_t>(2 * resampler_.Down(stream, n, half));
                bytes = reinterpret_cast<const uint8_t*>(half);
            }
            dropped_ += size - ring_.Put(bytes, size);
        }
    }
}

void EndpointBackEnd::RunRender() {
    int16_t played[kChunk / 2];
    int16_t stream[kChunk];
    // The stream gets a cushion as deep as the capture's before its first
    // bytes, so the pump's jitter does not leave it without audio.
    const uint32_t prime = rate_ / 1000 * kPrimeBytesPerKhz;
    bool primed = false;
    while (!stop_.load()) {
        primed = primed || ring_.Available() >= prime;
        for (; primed;) {
            const uint32_t whole = ring_.Available() & ~uint32_t{1};
            const uint32_t got = ring_.Get(reinterpret_cast<uint8_t*>(played),
                                           std::min<uint32_t>(whole, sizeof played));
            if (got == 0) break;
            const size_t n = got / 2;
            bool sent;
            if (rate_ != kStreamRate) {
                resampler_.Up(played, n, stream);
                sent = client_.Write(stream, 4 * n);
            } else {
                sent = client_.Write(played, 2 * n);
            }
            if (!sent) return Fail();
        }
        waits_.fetch_add(1, std::memory_order_release);
        if (!client_.Pump()) return Fail();
    }
}

}  // namespace mirel::dsound
