/*
 * Builds the adapter's audio child and answers interface queries on it. The constructor lets the
 * base make the device, then copies the caller's hardware ids, with m_Status holding the first
 * failure. OnQueryInterface completes the request with the status FillInterface returns, and a
 * successful answer raises the count that AddRef and Release share.
 */
#include "drivers/jxusbvip/device/child_audio_device.h"

#include <cstring>

#include "platform/kernel/interlocked.h"

const char16_t* ChildAudioHardwareIdBlock() {
    // Built once and kept for the life of the program, so the pointer stays valid. The zeroed
    // array supplies both terminators of the list, which leaves room for 48 characters: the id
    // named in the header fills the 50 exactly.
    static const auto block = [] {
        struct Block {
            char16_t text[kChildAudioHardwareIdBytes / 2] = {};
        } b;
        for (size_t i = 0; kChildAudioHardwareId[i] != 0; ++i) b.text[i] = kChildAudioHardwareId[i];
        return b;
    }();
    return block.text;
}

cChildAudioDevice::cChildAudioDevice(PDRIVER_OBJECT driver, KPnpDevice* parent,
                                     const DEVICE_CAPABILITIES* parentCaps,
                                     AudioStreamInterface* table, KBus* bus, ULONG index,
                                     PCWSTR name, ULONG type, PCWSTR link, const void* ids,
                                     ULONG idsLength)
    : VPdo(driver, parent, parentCaps, bus, index, name, type, link),
      m_pTable(table),
      m_Status(ConstructorStatus()) {
    if (!NT_SUCCESS(m_Status)) return;
    // Drops an odd last byte, 101 becoming 100. An empty block still allocates 2 bytes, but its
    // recorded length stays 0.
    const ULONG length = idsLength & ~1u;
    m_HardwareIds = static_cast<WCHAR*>(SDAllocMemory(length != 0 ? length : 2));
    if (m_HardwareIds == nullptr) {
        m_Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    std::memcpy(m_HardwareIds, ids, length);
    m_HardwareIdsLength = length;
}

cChildAudioDevice::~cChildAudioDevice() = default;

ULONG cChildAudioDevice::AddRef(PVOID context) {
    return static_cast<ULONG>(
        InterlockedIncrement(&static_cast<cChildAudioDevice*>(context)->m_InterfaceReferences));
}

// Reaching 0 frees nothing here; the count is only reported.
ULONG cChildAudioDevice::Release(PVOID context) {
    return static_cast<ULONG>(
        InterlockedDecrement(&static_cast<cChildAudioDevice*>(context)->m_InterfaceReferences));
}

NTSTATUS cChildAudioDevice::FillInterface(PIRP irp) {
    const BusInterfaceAnswer answer{"cChildAudioDevice::FillInterface",
                                    this,
                                    &AddRef,
                                    &Release,
                                    m_pTable,
                                    false,
                                    DeviceObject()};
    const NTSTATUS status = AnswerBusInterfaceQuery(irp, answer, m_Trace);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto* type = static_cast<const GUID*>(stack->Parameters.Others.Argument1);
    // The reference is taken only after a successful answer for this one GUID, so a failed query
    // leaves the count unchanged here.
    if (status == STATUS_SUCCESS && type != nullptr &&
        IsEqualGUID(*type, GUID_GenericBusPdoInterface))
        AddRef(this);
    return status;
}

NTSTATUS cChildAudioDevice::OnQueryInterface(PIRP irp) {
    return Complete(irp, FillInterface(irp), irp->IoStatus.Information);
}
