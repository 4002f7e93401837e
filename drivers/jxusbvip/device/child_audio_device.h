// The child audio device: the adapter's one bus child, \Device\BrennoVoIP0
// (link JXVOIP0, bus extender) with the hardware id
// "{55280429-413E-460f-A31A-E19314823119}\VoIPAudio", for which Plug and
// Play loads the virtual audio driver. It answers the interface query with
// the adapter's audio stream table (audio_stream_interface.h), its own
// reference functions, and Id as the caller gave it; each answer counts one
// reference. The name has the fixed digit 0: a second adapter gets no child.
#pragma once

#include "drivers/jxusbvip/device/vpdo.h"
#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"

// The hardware-id block the adapter creates the child with (MULTI_SZ).
constexpr ULONG kChildAudioHardwareIdBytes = 100;
constexpr const char16_t* kChildAudioDeviceName = u"\\Device\\BrennoVoIP0";
constexpr const char16_t* kChildAudioLinkName = u"\\DosDevices\\JXVOIP0";

class cChildAudioDevice : public VPdo {
  public:
    // ids: the hardware-id block of idsLength bytes (copied; rounded down to
    // even). table: the parent's stream table. ConstructorStatus tells
    // whether the child was made.
    cChildAudioDevice(PDRIVER_OBJECT driver, KPnpDevice* parent,
                      const DEVICE_CAPABILITIES* parentCaps, AudioStreamInterface* table, KBus* bus,
                      ULONG index, PCWSTR name, ULONG type, PCWSTR link, const void* ids,
                      ULONG idsLength);
    ~cChildAudioDevice() override;

    NTSTATUS OnQueryInterface(PIRP irp) override;
    NTSTATUS OnQueryDeviceText(PIRP irp) override {
        return QueryDeviceText(irp, u"VoIP Audio Device");
    }
    void OnParentGone() override {
        VPdo::OnParentGone();
        m_pTable = nullptr;
    }
    // The query's answer (the request's new status; not completed).
    NTSTATUS FillInterface(PIRP irp);
    NTSTATUS Status() const { return m_Status; }
    LONG InterfaceReferences() const { return m_InterfaceReferences; }

  private:
    static ULONG AddRef(PVOID context);
    static ULONG Release(PVOID context);

    AudioStreamInterface* m_pTable;
    NTSTATUS m_Status;
};

// The block "{55280429-...}\VoIPAudio", an empty string, zeros to 100 bytes.
const char16_t* ChildAudioHardwareIdBlock();
