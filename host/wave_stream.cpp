/*
 * Wraps one port class stream, and the port it was opened on, for callers that must not see kernel
 * types. Open checks the request, finds the filter's port and creates the stream; from then on the
 * WaveStream holds both until its destructor gives them back. The other members check or convert
 * their arguments where needed and pass the call on, while the static ones concern the passes of
 * the whole process.
 */
#include "host/wave_stream.h"

#include "platform/portcls/pin_stream.h"
#include "protocol/audio_endpoint_records.h"

namespace mirel::host {

namespace {

// The cast is valid because Open is the only caller of the private constructor and hands it a
// PinStream*.
mirel::portcls::PinStream* Pin(void* stream) {
    return static_cast<mirel::portcls::PinStream*>(stream);
}

}  // namespace

int32_t WaveStream::Open(const char16_t* filter, const mirel::protocol::AudioOpenRequest& open,
                         std::unique_ptr<WaveStream>* out) {
    namespace p = mirel::protocol;
    if (open.direction > p::kAudioCapture || open.channels < 1 || open.channels > 2 ||
        (open.bits != 8 && open.bits != 16))
        return STATUS_INVALID_PARAMETER;
    IPortWaveCyclic* port = mirel::portcls::FindWaveSubdevice(filter);
    if (port == nullptr) return STATUS_NO_SUCH_DEVICE;
    auto format = mirel::portcls::PcmFormat(open.rate, static_cast<USHORT>(open.channels),
                                            static_cast<USHORT>(open.bits));
    mirel::portcls::PinStream* stream = nullptr;
    const NTSTATUS status = mirel::portcls::OpenWaveStream(
        port, open.direction == p::kAudioCapture, &format.DataFormat, sizeof format, &stream);
    if (!NT_SUCCESS(status)) {
        // The port found above has to be released on this path too, since no WaveStream exists yet
        // whose destructor would do it.
        port->Release();
        return status;
    }
    // The constructor is private, so std::make_unique could not call it.
    out->reset(new WaveStream(port, stream));
    return status;
}

WaveStream::~WaveStream() {
    // The stream goes first, while the port it was opened on is still held.
    Pin(stream_)->Close();
    static_cast<IPortWaveCyclic*>(port_)->Release();
}

int32_t WaveStream::SetFormat(uint32_t rate, uint32_t channels, uint32_t bits) {
    // Checked at full width, before the casts: 65537 channels would otherwise narrow to 1 and pass
    // as mono.
    if (channels < 1 || channels > 2 || (bits != 8 && bits != 16)) return STATUS_INVALID_PARAMETER;
    auto format =
        mirel::portcls::PcmFormat(rate, static_cast<USHORT>(channels), static_cast<USHORT>(bits));
    return Pin(stream_)->SetFormat(&format.DataFormat, sizeof format);
}

int32_t WaveStream::SetState(uint32_t state) {
    if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    // Acquire (1) goes on as pause (2); the range check above keeps the cast within the KSSTATE
    // values.
    return Pin(stream_)->SetState(state == KSSTATE_ACQUIRE ? KSSTATE_PAUSE
                                                           : static_cast<KSSTATE>(state));
}

uint32_t WaveStream::Write(const void* data, uint32_t bytes) {
    return Pin(stream_)->Write(data, bytes);
}

// The endpoint takes a capture ring whole into one PCM record.
static_assert(mirel::portcls::PinStream::kRingBytes <= mirel::protocol::kAudioPcmMax);

uint32_t WaveStream::Read(void* data, uint32_t bytes) {
    return Pin(stream_)->Read(data, bytes);
}

bool WaveStream::Capture() const {
    return Pin(stream_)->Capture();
}

uint32_t WaveStream::Queued() const {
    return Pin(stream_)->RingUsed();
}

WaveStream::Totals WaveStream::Counted() const {
    const auto c = Pin(stream_)->Counters();
    // Adds both kinds of loss, so the caller need not ask for the direction of the stream.
    return {c.moved_bytes, c.underrun_bytes + c.overrun_bytes};
}

const std::atomic<uint32_t>& WaveStream::Signal() const {
    return Pin(stream_)->Signal();
}

void WaveStream::Wake() {
    Pin(stream_)->Wake();
}

uint32_t WaveStream::PassCount() {
    return mirel::portcls::PassCount();
}

// Pass the count last seen and keep the returned one for the next wait; if the count has already
// moved on, there is nothing to wait for.
uint32_t WaveStream::WaitForPass(uint32_t seen) {
    return mirel::portcls::WaitForPass(seen);
}

int64_t WaveStream::LastPassNs() {
    return mirel::portcls::LastPassNs();
}

uint32_t WaveStream::PassWakeups() {
    return mirel::portcls::PassWakeups();
}

}  // namespace mirel::host
