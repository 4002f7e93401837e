// AdapterCommon: the virtual audio adapter's common object, one per started
// device. It holds the two wave ports, the wave service group, the device
// object, the device power state and the mixer registers that the topology
// filter's controls store (they do not change the audio).
#pragma once

#include "platform/portcls/portcls.h"

// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
extern const GUID IID_IAdapterCommon;

// The mixer registers: one mute and one volume word per node (0..19) and the
// recording source. Nodes above 19 read 0 and ignore writes.
struct MixerRegisters {
    static constexpr ULONG kNodes = 20;
    ULONG Mute[kNodes];
    LONG Volume[kNodes];  // 1/65536 dB
    ULONG RecordingSource;
};

class IAdapterCommon : public IUnknown {
  public:
    virtual NTSTATUS Init(PDEVICE_OBJECT device) = 0;
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual void SetWaveServiceGroup(PSERVICEGROUP group) = 0;
    // Address of wave-port slot index (0 "Wave1", 1 "Wave2").
    virtual IPortWaveCyclic** WavePortSlot(ULONG index) = 0;
    virtual ULONG ReadMute(ULONG node) = 0;
    virtual void WriteMute(ULONG node, ULONG value) = 0;
    virtual ULONG ReadMux() = 0;
    virtual void WriteMux(ULONG value) = 0;
    virtual LONG ReadVolume(ULONG node, ULONG channel) = 0;
    virtual void WriteVolume(ULONG node, ULONG channel, LONG value) = 0;
    virtual void ResetMixer() = 0;

  protected:
    ~IAdapterCommon() = default;
};

class AdapterCommon final : public IAdapterCommon,
                            public IAdapterPowerManagement,
                            public PcRefCount {
  public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    PC_IMPLEMENT_REFCOUNT(AdapterCommon)

    NTSTATUS Init(PDEVICE_OBJECT device) override;
    PDEVICE_OBJECT GetDeviceObject() override { return device_; }
    void SetWaveServiceGroup(PSERVICEGROUP group) override;
    IPortWaveCyclic** WavePortSlot(ULONG index) override;
    ULONG ReadMute(ULONG node) override;
    void WriteMute(ULONG node, ULONG value) override;
    ULONG ReadMux() override;
    void WriteMux(ULONG value) override;
    LONG ReadVolume(ULONG node, ULONG channel) override;
    void WriteVolume(ULONG node, ULONG channel, LONG value) override;
    void ResetMixer() override;

    void PowerChangeState(DEVICE_POWER_STATE new_state) override;
    NTSTATUS QueryPowerChangeState(DEVICE_POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PVOID) override { return STATUS_SUCCESS; }

    DEVICE_POWER_STATE PowerState() const { return power_state_; }

  private:
    ~AdapterCommon();
    friend class PcRefCount;

    IPortWaveCyclic* wave_ports_[2] = {};
    PSERVICEGROUP service_group_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    DEVICE_POWER_STATE power_state_ = PowerDeviceUnspecified;
    MixerRegisters* mixer_ = nullptr;
};
