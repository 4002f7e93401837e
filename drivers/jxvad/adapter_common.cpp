/*
 * Holds the state that the filters of one audio adapter share, with a block of pool memory
 * standing in for mixer hardware. Init allocates that block and sets its defaults; until it
 * succeeds, mixer reads return 0 and writes are dropped. The wave ports and the service group are
 * held by reference and given back in the destructor.
 */
#include "drivers/jxvad/adapter_common.h"

#include "platform/kernel/pool.h"

const GUID IID_IAdapterCommon = {
    0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

namespace {

constexpr ULONG kMixerTag = PoolTag("MSVD");

}  // namespace

// Each cast picks the base whose vtable pointer the caller receives. IUnknown is answered through
// IAdapterCommon, so the object has one identity pointer although two of its bases are interfaces.
NTSTATUS AdapterCommon::QueryInterface(REFIID iid, PVOID* object) {
    if (PcIsOneOf(iid, {&IID_IUnknown, &IID_IAdapterCommon}))
        return PcAnswerQuery(static_cast<IAdapterCommon*>(this), object);
    if (PcIsOneOf(iid, {&IID_IAdapterPowerManagement}))
        return PcAnswerQuery(static_cast<IAdapterPowerManagement*>(this), object);
    return PcAnswerQuery(nullptr, object);
}

AdapterCommon::~AdapterCommon() {
    for (IPortWaveCyclic*& port : wave_ports_)
        if (port != nullptr) port->Release();
    if (service_group_ != nullptr) service_group_->Release();
    if (mixer_ != nullptr) ExFreePoolWithTag(mixer_, kMixerTag);
}

NTSTATUS AdapterCommon::Init(PDEVICE_OBJECT device) {
    device_ = device;
    power_state_ = PowerDeviceD0;
    mixer_ = static_cast<MixerRegisters*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(MixerRegisters), kMixerTag));
    if (mixer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ResetMixer();
    return STATUS_SUCCESS;
}

void AdapterCommon::SetWaveServiceGroup(PSERVICEGROUP group) {
    if (service_group_ != nullptr) service_group_->Release();
    service_group_ = group;
    if (service_group_ != nullptr) service_group_->AddRef();
}

// The slot owns the reference of the port stored in it, which the destructor releases. An index of
// 2 or more gives nullptr.
IPortWaveCyclic** AdapterCommon::WavePortSlot(ULONG index) {
    return index < 2 ? &wave_ports_[index] : nullptr;
}

ULONG AdapterCommon::ReadMute(ULONG node) {
    return mixer_ != nullptr && node < MixerRegisters::kNodes ? mixer_->Mute[node] : 0;
}

void AdapterCommon::WriteMute(ULONG node, ULONG value) {
    if (mixer_ != nullptr && node < MixerRegisters::kNodes) mixer_->Mute[node] = value;
}

ULONG AdapterCommon::ReadMux() {
    return mixer_ != nullptr ? mixer_->RecordingSource : 0;
}

void AdapterCommon::WriteMux(ULONG value) {
    if (mixer_ != nullptr) mixer_->RecordingSource = value;
}

// The channel is ignored: a node has one volume word, so a write for one channel changes what the
// others read.
LONG AdapterCommon::ReadVolume(ULONG node, ULONG) {
    return mixer_ != nullptr && node < MixerRegisters::kNodes ? mixer_->Volume[node] : 0;
}

void AdapterCommon::WriteVolume(ULONG node, ULONG, LONG value) {
    if (mixer_ != nullptr && node < MixerRegisters::kNodes) mixer_->Volume[node] = value;
}

void AdapterCommon::ResetMixer() {
    if (mixer_ == nullptr) return;
    RtlZeroMemory(mixer_->Mute, sizeof(mixer_->Mute));
    // Filling bytes with 0xFF makes each LONG -1, which is -1/65536 dB, a hair below 0 dB.
    RtlFillMemory(mixer_->Volume, sizeof(mixer_->Volume), 0xFF);
    mixer_->RecordingSource = 2;
}

// Only records the state; a value outside D0 to D3, such as PowerDeviceUnspecified, leaves the old
// one in place.
void AdapterCommon::PowerChangeState(DEVICE_POWER_STATE new_state) {
    if (new_state != power_state_ && new_state >= PowerDeviceD0 && new_state <= PowerDeviceD3)
        power_state_ = new_state;
}
