/*
 * Opens capture and render streams on the USB driver's audio interface and keeps their format,
 * state and position for the port. Init must succeed before NewStream, which checks the format,
 * builds a stream and returns it twice, as the stream and as its DMA channel. The miniport holds
 * what its streams share: the sampling rate, the notification interval, the service group and one
 * slot per direction. A stream keeps a reference on the miniport and frees its slot when
 * destroyed. Notifications travel the other way, from the interface through the miniport to the
 * port.
 */
#include "drivers/jxvad/miniport_wave_cyclic.h"

#include <new>

#include "drivers/jxvad/jxvad_adapter.h"
#include "drivers/jxvad/vad_trace.h"
#include "platform/kernel/ke_time.h"
#include "platform/kernel/pool.h"

namespace {

// A pool block has to be freed with the tag it was allocated with, so AllocateBuffer and
// FreeBuffer share this one.
constexpr ULONG kBufferTag = PoolTag("MSVD");

// One channel of 16-bit PCM. ValidateFormat tests the same limits by hand, so a change here has to
// be made there too.
const KSDATARANGE_AUDIO kPcmRange = {
    {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    1,
    16,
    16,
    CMiniportWaveCyclicMSVAD::kMinRate,
    CMiniportWaveCyclicMSVAD::kMaxRate};
const KSDATARANGE kAnalogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};

// The index in this array is the pin number that kConnections uses. Pins 0 and 2 stream PCM and
// allow one instance each, in line with the slot per direction in NewStream; pins 1 and 3 are the
// analog ends and allow none.
const PCPIN_DESCRIPTOR kPins[] = {
    {1, 1, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
     &KSAUDFNAME_RECORDING_CONTROL, &kPcmRange.DataRange},
    {0, 0, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr,
     &kAnalogRange},
    {1, 1, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
     &KSAUDFNAME_VOLUME_CONTROL, &kPcmRange.DataRange},
    {0, 0, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr,
     &kAnalogRange},
};
const PCNODE_DESCRIPTOR kNodes[] = {
    {nullptr, &KSNODETYPE_ADC, nullptr},
    {nullptr, &KSNODETYPE_DAC, nullptr},
};
// Each entry reads: from node, from pin, to node, to pin. Capture enters at filter pin 1, passes
// the ADC (node 0) and leaves at filter pin 0; render enters at filter pin 2, passes the DAC (node
// 1) and leaves at filter pin 3. On a node, pin 1 is the input and pin 0 the output.
const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, 1, 0, 1},
    {0, 0, PCFILTER_NODE, 0},
    {PCFILTER_NODE, 2, 1, 1},
    {1, 0, PCFILTER_NODE, 3},
};
// The counts of pins, nodes and connections are written by hand and must follow the arrays above.
const PCFILTER_DESCRIPTOR kDescription = {nullptr, 4, kPins, 2, kNodes, 4, kConnections};

}  // namespace

// ---- Miniport ----

NTSTATUS CMiniportWaveCyclicMSVAD::QueryInterface(REFIID iid, PVOID* object) {
    const bool ours = PcIsOneOf(iid, {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWaveCyclic});
    return PcAnswerQuery(ours ? static_cast<IMiniportWaveCyclic*>(this) : nullptr, object);
}

// The null tests matter because a failed Init has already released these pointers and cleared
// them.
CMiniportWaveCyclicMSVAD::~CMiniportWaveCyclicMSVAD() {
    if (service_group_ != nullptr) service_group_->Release();
    if (adapter_ != nullptr) adapter_->Release();
    if (port_ != nullptr) port_->Release();
}

// Hands out a pointer to the constant table, which the caller must not free; it is nullptr until
// Init has succeeded.
NTSTATUS CMiniportWaveCyclicMSVAD::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = description_;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicMSVAD::Init(PUNKNOWN unknown_adapter, PRESOURCELIST,
                                        IPortWaveCyclic* port) {
    VadTrace("CMiniportWaveCyclicMSVAD::Init() - %x\n",
             static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(this)));
    port_ = port;
    port_->AddRef();
    NTSTATUS status =
        unknown_adapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_));
    if (NT_SUCCESS(status)) {
        // Has to come before the first stream, whose Init and SetFormat wait on this mutex.
        KeInitializeMutex(&sample_rate_sync_, 1);
        status = PcNewServiceGroup(&service_group_, nullptr);
    }
    // The adapter learns of the group only after both steps have succeeded, so the failure path
    // below has nothing to withdraw from it.
    if (NT_SUCCESS(status)) adapter_->SetWaveServiceGroup(service_group_);
    // Undoes whatever was reached and clears each pointer, so that the destructor does not release
    // it a second time.
    if (!NT_SUCCESS(status)) {
        if (service_group_ != nullptr) service_group_->Release();
        service_group_ = nullptr;
        if (adapter_ != nullptr) adapter_->Release();
        adapter_ = nullptr;
        port_->Release();
        port_ = nullptr;
        return status;
    }
    description_ = &kDescription;
    capture_allocated_ = render_allocated_ = false;
    return STATUS_SUCCESS;
}

// The result points into the caller's format, so it is valid only as long as that is. FormatSize
// is checked against the full structure before the cast; a shorter format gives nullptr instead of
// a read past its end.
const WAVEFORMATEX* CMiniportWaveCyclicMSVAD::GetWaveFormatEx(const KSDATAFORMAT* format) {
    if (format == nullptr || !IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return nullptr;
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return nullptr;
        return &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format)->WaveFormatEx;
    }
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        if (format->FormatSize < sizeof(KSDATAFORMAT_DSOUND)) return nullptr;
        return &reinterpret_cast<const KSDATAFORMAT_DSOUND*>(format)->BufferDesc.WaveFormatEx;
    }
    return nullptr;
}

// Accepts 16-bit mono PCM from kMinRate to kMaxRate. The rate test is wider than the one in
// SetFormat: 44100 passes here, but the stream's Init then fails because SetFormat takes only
// 16000 and 48000.
NTSTATUS CMiniportWaveCyclicMSVAD::ValidateFormat(const KSDATAFORMAT* format) {
    const WAVEFORMATEX* wave = GetWaveFormatEx(format);
    if (wave == nullptr || !IsEqualGUID(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        wave->wFormatTag != WAVE_FORMAT_PCM)
        return STATUS_INVALID_PARAMETER;
    if (wave->cbSize != 0 || wave->nChannels != 1 || wave->nSamplesPerSec < kMinRate ||
        wave->nSamplesPerSec > kMaxRate || wave->wBitsPerSample != 16)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicMSVAD::NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN,
                                             POOL_TYPE, ULONG pin, BOOLEAN capture,
                                             PKSDATAFORMAT format, IDmaChannel** dma,
                                             PSERVICEGROUP* service_group) {
    VadTrace("CMiniportWaveCyclic::NewStream");
    *stream = nullptr;
    *dma = nullptr;
    *service_group = nullptr;
    if (capture ? capture_allocated_ : render_allocated_) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ValidateFormat(format);
    if (!NT_SUCCESS(status)) return status;
    auto* s = new (std::nothrow) CMiniportWaveCyclicStreamMSVAD(table_, unit_id_);
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    VadTrace("Set state machine interface = %x\n",
             static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(table_)));
    // The slot is claimed only after this succeeds. On failure the single Release destroys the
    // stream, whose destructor copes with a partly finished Init.
    status = s->Init(this, pin, capture != FALSE, format);
    if (!NT_SUCCESS(status)) {
        s->Release();
        return status;
    }
    (capture ? capture_allocated_ : render_allocated_) = true;
    *stream = s;
    // The caller receives two pointers to one object and releases each, so the second needs a
    // reference of its own.
    s->AddRef();
    *dma = s;
    service_group_->AddRef();
    *service_group = service_group_;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicMSVAD::StreamClosed(bool capture) {
    (capture ? capture_allocated_ : render_allocated_) = false;
}

// The context is the miniport that the stream's Init passed to OpenStream. One service group
// serves both directions, so the port is not told which stream ticked.
void CMiniportWaveCyclicMSVAD::StreamNotifyCallback(PVOID context) {
    auto* miniport = static_cast<CMiniportWaveCyclicMSVAD*>(context);
    if (miniport->port_ != nullptr) miniport->port_->Notify(miniport->service_group_);
}

// ---- Stream ----

NTSTATUS CMiniportWaveCyclicStreamMSVAD::QueryInterface(REFIID iid, PVOID* object) {
    // The two interfaces are separate bases with their own vtables, so each answer must be cast to
    // the base asked for. IUnknown always gets the same base, which keeps the object's identity
    // stable.
    if (PcIsOneOf(iid, {&IID_IUnknown, &IID_IMiniportWaveCyclicStream}))
        return PcAnswerQuery(static_cast<IMiniportWaveCyclicStream*>(this), object);
    if (PcIsOneOf(iid, {&IID_IDmaChannel}))
        return PcAnswerQuery(static_cast<IDmaChannel*>(this), object);
    return PcAnswerQuery(nullptr, object);
}

// Divides the counter by its ticks per millisecond: at 10,000,000 ticks a second, 25,000,000 ticks
// give 2500. The result is cut to a ULONG and wraps, so only differences between two readings are
// meaningful.
ULONG CMiniportWaveCyclicStreamMSVAD::ClockMs() {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    const LONGLONG per_ms = frequency.QuadPart / 1000;
    return static_cast<ULONG>(per_ms > 0 ? counter.QuadPart / per_ms : 0);
}

NTSTATUS CMiniportWaveCyclicStreamMSVAD::Init(CMiniportWaveCyclicMSVAD* miniport, ULONG pin,
                                              bool capture, PKSDATAFORMAT format) {
    VadTrace("[CMiniportWaveCyclicStreamMSVAD::Init]");
    const WAVEFORMATEX* wave = CMiniportWaveCyclicMSVAD::GetWaveFormatEx(format);
    if (wave == nullptr) return STATUS_INVALID_PARAMETER;
    VadTrace("Format: %d\n", static_cast<int>(wave->nSamplesPerSec));
    miniport_ = miniport;
    miniport_->AddRef();
    pin_ = pin;
    capture_ = capture;
    // Set before SetFormat is called below, which refuses any format whose channels or sample size
    // differ from these two fields.
    stereo_ = wave->nChannels == 2;
    format16bit_ = wave->wBitsPerSample == 16;
    state_ = KSSTATE_STOP;
    position_ = 0;
    running_ = false;
    NTSTATUS status = AllocateBuffer(CMiniportWaveCyclicMSVAD::kMaxBufferSize, nullptr);
    if (!NT_SUCCESS(status)) return status;
    KeWaitForSingleObject(miniport_->SampleRateSync(), Executive, KernelMode, FALSE, nullptr);
    VadTrace("[SamplingFrequency: %d sample/sec]\n", static_cast<int>(wave->nSamplesPerSec));
    miniport_->SetSamplingFrequency(wave->nSamplesPerSec);
    KeReleaseMutex(miniport_->SampleRateSync(), FALSE);
    status = SetFormat(format);
    if (!NT_SUCCESS(status)) return status;
    // Only this stream's copy of the pointer is filled in; the miniport's stays as it was.
    if (table_ == nullptr) {
        ULONG id = 0;
        table_ = AcquireHWInterface(&id, miniport_->Adapter()->GetDeviceObject());
        // The status is still a success here: a stream without the interface opens and runs on the
        // clock.
        if (table_ == nullptr) return status;
    }
    return static_cast<NTSTATUS>(table_->OpenStream(
        unit_id_, StreamId(), wave->nSamplesPerSec, capture_ ? 0 : 1, format16bit_ ? 1 : 0,
        stereo_ ? 1 : 0, &CMiniportWaveCyclicMSVAD::StreamNotifyCallback, miniport_));
}

// The miniport is the context of the notification callback, so its reference is dropped only after
// CloseStream. A null miniport_ means that Init stopped before it claimed anything.
CMiniportWaveCyclicStreamMSVAD::~CMiniportWaveCyclicStreamMSVAD() {
    if (miniport_ != nullptr) {
        miniport_->StreamClosed(capture_);
        if (table_ != nullptr) table_->CloseStream(unit_id_, StreamId());
        miniport_->Release();
    }
    FreeBuffer();
}

// Changes the rate of a stream that is not running; channels and sample size stay as Init set
// them. The byte rate that GetPosition needs on the clock is stored here and nowhere else.
NTSTATUS CMiniportWaveCyclicStreamMSVAD::SetFormat(PKSDATAFORMAT format) {
    VadTrace("[CMiniportWaveCyclicStreamMSVAD::SetFormat] - %x\n",
             static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(format)));
    const WAVEFORMATEX* wave = CMiniportWaveCyclicMSVAD::GetWaveFormatEx(format);
    if (state_ == KSSTATE_RUN || wave == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    KeWaitForSingleObject(miniport_->SampleRateSync(), Executive, KernelMode, FALSE, nullptr);
    const bool stereo = wave->nChannels == 2;
    const bool is16 = wave->wBitsPerSample == 16;
    VadTrace("New Format: %d\n", static_cast<int>(wave->nSamplesPerSec));
    VadTrace("Bits Per Sample: %d\n", static_cast<int>(wave->wBitsPerSample));
    VadTrace("Format stereo: %d\n", stereo ? 1 : 0);
    VadTrace("m_fFormatStereo - %d,m_fFormat16Bit %d,m_pMiniport->m_SamplingFrequency %d\n",
             stereo_ ? 1 : 0, format16bit_ ? 1 : 0,
             static_cast<int>(miniport_->SamplingFrequency()));
    NTSTATUS status = STATUS_SUCCESS;
    if (stereo != stereo_ || is16 != format16bit_ ||
        (wave->nSamplesPerSec != 16000 && wave->nSamplesPerSec != 48000)) {
        VadTrace("Unsupported format\n");
        status = STATUS_UNSUCCESSFUL;
    } else {
        stereo_ = stereo;
        format16bit_ = is16;
        miniport_->SetSamplingFrequency(wave->nSamplesPerSec);
        bytes_per_second_ = wave->nAvgBytesPerSec;
        if (table_ != nullptr)
            table_->SetStreamFormat(unit_id_, StreamId(), wave->nSamplesPerSec, capture_ ? 0 : 1,
                                    format16bit_ ? 1 : 0, stereo_ ? 1 : 0);
    }
    KeReleaseMutex(miniport_->SampleRateSync(), FALSE);
    return status;
}

// The interval is kept in the miniport, and SetState passes it to the interface on the next change
// to run. The frame size is the bytes per interval: 16-bit mono at 16000 for 10 ms gives 2 * 16000
// * 10 / 1000 = 320. The 64-bit product keeps long intervals from overflowing.
ULONG CMiniportWaveCyclicStreamMSVAD::SetNotificationFreq(ULONG interval_ms, PULONG frame_size) {
    miniport_->SetNotificationInterval(interval_ms);
    VadTrace("Notification interval = %d milliSec", static_cast<int>(interval_ms));
    const ULONG bytes_per_frame = 1u << ((stereo_ ? 1 : 0) + (format16bit_ ? 1 : 0));
    if (frame_size != nullptr)
        *frame_size = static_cast<ULONG>(uint64_t{bytes_per_frame} *
                                         miniport_->SamplingFrequency() * interval_ms / 1000);
    return interval_ms;
}

NTSTATUS CMiniportWaveCyclicStreamMSVAD::SetState(KSSTATE state) {
    // Acquire is treated as stop, so moving between the two changes nothing.
    if (state == KSSTATE_ACQUIRE) state = KSSTATE_STOP;
    if (state == state_) return STATUS_SUCCESS;
    ULONG result = 0;
    switch (state) {
        case KSSTATE_STOP:
            running_ = false;
            // Stop rewinds to the start of the buffer; pause below leaves the position where it
            // was.
            position_ = 0;
            if (table_ != nullptr)
                result = table_->SetStreamState(unit_id_, StreamId(), kAudioStreamStop);
            break;
        case KSSTATE_PAUSE:
            running_ = false;
            if (table_ != nullptr)
                result = table_->SetStreamState(unit_id_, StreamId(), kAudioStreamPause);
            break;
        default:
            // Restarts the clock's base so that time spent stopped or paused does not count as
            // audio.
            clock_ms_ = ClockMs();
            running_ = true;
            if (table_ != nullptr) {
                table_->SetStreamNotificationInterval(unit_id_, StreamId(),
                                                      miniport_->NotificationInterval());
                result = table_->SetStreamState(unit_id_, StreamId(), kAudioStreamRun);
            }
            break;
    }
    state_ = state;
    return static_cast<NTSTATUS>(result);
}

NTSTATUS CMiniportWaveCyclicStreamMSVAD::GetPosition(PULONG position) {
    if (running_) {
        // The USB driver's counters move the position; only without them
        // does the clock (read only then) stand in for them.
        ULONG advance;
        if (table_ != nullptr) {
            advance = table_->GetPosition(unit_id_, StreamId());
        } else {
            const ULONG now = ClockMs();
            // At 32000 bytes a second, 10 ms advance the position by 320 bytes. The unsigned
            // difference stays right when the millisecond count wraps. With a buffer of 90112
            // bytes, position 90000 then becomes 90320 % 90112 = 208.
            advance = static_cast<ULONG>(uint64_t{now - clock_ms_} * bytes_per_second_ / 1000);
            clock_ms_ = now;
        }
        // A freed buffer has no size: the position stays 0.
        position_ = buffer_size_ != 0 ? (position_ + advance) % buffer_size_ : 0;
    }
    *position = position_;
    return STATUS_SUCCESS;
}

// Converts bytes to time in units of 100 ns: for 16-bit mono at 16000, 32000 bytes become 5000000
// * 32000 / 16000 = 10000000, one second. A rate of 0 leaves the value unchanged.
NTSTATUS CMiniportWaveCyclicStreamMSVAD::NormalizePhysicalPosition(LONGLONG* position) {
    const LONGLONG bytes_per_frame = LONGLONG{1} << ((stereo_ ? 1 : 0) + (format16bit_ ? 1 : 0));
    const ULONG rate = miniport_->SamplingFrequency();
    if (rate != 0) *position = (10000000 / bytes_per_frame) * *position / rate;
    return STATUS_SUCCESS;
}

// Signed 16-bit samples rest at 0, unsigned 8-bit ones at the midpoint 0x80.
void CMiniportWaveCyclicStreamMSVAD::Silence(PVOID buffer, ULONG bytes) {
    RtlFillMemory(buffer, bytes, format16bit_ ? 0 : 0x80);
}

// Frees the old buffer first, so a failed allocation leaves the stream with no buffer and a size
// of 0.
NTSTATUS CMiniportWaveCyclicStreamMSVAD::AllocateBuffer(ULONG size, PHYSICAL_ADDRESS*) {
    FreeBuffer();
    buffer_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag));
    if (buffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    allocated_size_ = buffer_size_ = size;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicStreamMSVAD::FreeBuffer() {
    if (buffer_ != nullptr) ExFreePoolWithTag(buffer_, kBufferTag);
    buffer_ = nullptr;
    allocated_size_ = buffer_size_ = 0;
}

// Can only shrink the size; a larger request is ignored, and the full size returns only with a new
// allocation.
void CMiniportWaveCyclicStreamMSVAD::SetBufferSize(ULONG size) {
    if (size <= buffer_size_) buffer_size_ = size;
}

// No translation takes place: the value is the buffer's virtual address, or 0 once it is freed.
PHYSICAL_ADDRESS CMiniportWaveCyclicStreamMSVAD::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(buffer_));
    return address;
}

// The destination is ignored because playback goes straight to the interface, not through buffer_.
// Without the interface the data is dropped.
void CMiniportWaveCyclicStreamMSVAD::CopyTo(PVOID, PVOID source, ULONG bytes) {
    if (table_ != nullptr) table_->PlaybackData(unit_id_, source, bytes);
}

void CMiniportWaveCyclicStreamMSVAD::CopyFrom(PVOID destination, PVOID, ULONG bytes) {
    // Without the interface a capture carries silence, never stale bytes.
    if (table_ != nullptr)
        table_->CaptureData(unit_id_, destination, bytes);
    else
        Silence(destination, bytes);
}
