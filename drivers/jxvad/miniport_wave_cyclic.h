// CMiniportWaveCyclicMSVAD: one wave filter of the virtual audio device
// ("Wave1", unit 1001, the softphone's audio; "Wave2", unit 2001, the IVR's),
// with at most one capture and one render stream. A stream
// (CMiniportWaveCyclicStreamMSVAD) is its own DMA channel: the port's copies
// go straight to the USB driver's audio stream interface (CaptureData,
// PlaybackData), and its position advances by what that interface says the
// stream moved. Without the interface a stream runs on the clock and carries
// no audio (capture delivers silence).
#pragma once

#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"
#include "drivers/jxvad/adapter_common.h"
#include "platform/kernel/dispatcher.h"
#include "platform/portcls/portcls.h"

// On a cache line of its own: the notification callback reads the port and
// the service group (both within the first 64 bytes) after every tick.
class alignas(64) CMiniportWaveCyclicMSVAD final : public IMiniportWaveCyclic, public PcRefCount {
  public:
    static constexpr ULONG kMaxBufferSize = 0x16000;  // 90112 bytes
    static constexpr ULONG kMinRate = 16000;
    static constexpr ULONG kMaxRate = 48000;

    CMiniportWaveCyclicMSVAD(AudioStreamInterface* table, ULONG unit_id)
        : table_(table), unit_id_(unit_id) {}

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    PC_IMPLEMENT_REFCOUNT(CMiniportWaveCyclicMSVAD)

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID,
                                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN unknown_adapter, PRESOURCELIST resources,
                  IPortWaveCyclic* port) override;
    NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outer, POOL_TYPE pool,
                       ULONG pin, BOOLEAN capture, PKSDATAFORMAT format, IDmaChannel** dma,
                       PSERVICEGROUP* service_group) override;

    // The WAVEFORMATEX a format carries, or nullptr.
    static const WAVEFORMATEX* GetWaveFormatEx(const KSDATAFORMAT* format);
    NTSTATUS ValidateFormat(const KSDATAFORMAT* format);

    // Called by the USB driver on its tick for each running stream.
    static void StreamNotifyCallback(PVOID context);

    // ---- For the streams ----
    IAdapterCommon* Adapter() { return adapter_; }
    AudioStreamInterface* Table() { return table_; }
    ULONG UnitId() const { return unit_id_; }
    ULONG NotificationInterval() const { return notification_interval_; }
    void SetNotificationInterval(ULONG ms) { notification_interval_ = ms; }
    ULONG SamplingFrequency() const { return sampling_frequency_; }
    void SetSamplingFrequency(ULONG rate) { sampling_frequency_ = rate; }
    PKMUTEX SampleRateSync() { return &sample_rate_sync_; }
    void StreamClosed(bool capture);

  private:
    ~CMiniportWaveCyclicMSVAD();
    friend class PcRefCount;

    IAdapterCommon* adapter_ = nullptr;
    IPortWaveCyclic* port_ = nullptr;
    PPCFILTER_DESCRIPTOR description_ = nullptr;
    ULONG notification_interval_ = 0;
    ULONG sampling_frequency_ = 0;
    PSERVICEGROUP service_group_ = nullptr;
    KMUTEX sample_rate_sync_;
    AudioStreamInterface* table_;
    ULONG unit_id_;
    bool capture_allocated_ = false;
    bool render_allocated_ = false;
};

// What the port's pass uses (the vtables, the position, the buffer's size
// and address, the interface and unit) lies in the object's first cache line.
class alignas(64) CMiniportWaveCyclicStreamMSVAD final : public IMiniportWaveCyclicStream,
                                                         public IDmaChannel,
                                                         public PcRefCount {
  public:
    CMiniportWaveCyclicStreamMSVAD(AudioStreamInterface* table, ULONG unit_id)
        : table_(table), unit_id_(unit_id) {}

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    PC_IMPLEMENT_REFCOUNT(CMiniportWaveCyclicStreamMSVAD)

    NTSTATUS Init(CMiniportWaveCyclicMSVAD* miniport, ULONG pin, bool capture,
                  PKSDATAFORMAT format);

    // ---- IMiniportWaveCyclicStream ----
    NTSTATUS SetFormat(PKSDATAFORMAT format) override;
    ULONG SetNotificationFreq(ULONG interval_ms, PULONG frame_size) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(LONGLONG* position) override;
    void Silence(PVOID buffer, ULONG bytes) override;

    // ---- IDmaChannel ----
    NTSTATUS AllocateBuffer(ULONG size, PHYSICAL_ADDRESS* constraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override { return buffer_size_; }
    ULONG MaximumBufferSize() override { return CMiniportWaveCyclicMSVAD::kMaxBufferSize; }
    ULONG AllocatedBufferSize() override { return buffer_size_; }
    ULONG BufferSize() override { return buffer_size_; }
    void SetBufferSize(ULONG size) override;
    PVOID SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID destination, PVOID source, ULONG bytes) override;
    void CopyFrom(PVOID destination, PVOID source, ULONG bytes) override;

    ULONG_PTR StreamId() const { return reinterpret_cast<ULONG_PTR>(this); }

  private:
    ~CMiniportWaveCyclicStreamMSVAD();
    friend class PcRefCount;
    static ULONG ClockMs();

    // Used by each pass.
    bool running_ = false;
    bool capture_ = false;
    bool format16bit_ = false;
    bool stereo_ = false;
    ULONG position_ = 0;
    ULONG buffer_size_ = 0;
    AudioStreamInterface* table_;
    ULONG unit_id_;
    KSSTATE state_ = KSSTATE_STOP;
    uint8_t* buffer_ = nullptr;
    CMiniportWaveCyclicMSVAD* miniport_ = nullptr;
    // Used when the stream opens, changes or runs without the interface.
    ULONG pin_ = 0;
    ULONG allocated_size_ = 0;
    ULONG bytes_per_second_ = 0;
    ULONG clock_ms_ = 0;
};
static_assert(sizeof(CMiniportWaveCyclicStreamMSVAD) == 2 * 64);
