// One pipe of the adapter's configured interface, and the isochronous URBs
// the channels build on it, and its reset.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/usb/usb.h"

class USBLowerDevice;

class UsbPipe : public SDPoolObject {
  public:
    UsbPipe(LONG index, USBLowerDevice* lower) : m_Index(index), m_Lower(lower) {}

    // An isochronous URB of packets packets of packetSize bytes (offset
    // i x packetSize); input URBs preset each packet's status to
    // USBD_STATUS_PENDING. reuse: an URB of at least GetIsoUrbSize(packets)
    // bytes to fill instead of a new one. nullptr when the pool refuses.
    PURB BuildIsoUrb(ULONG packets, ULONG packetSize, bool input, bool asap, ULONG startFrame,
                     PVOID buffer, ULONG bufferLength, PURB reuse = nullptr) const;
    // An output URB whose packet sizes come from sizes (packets entries):
    // each packet's offset is the sum of those before it, its status -1.
    // asap when startFrame is not 0 (the channels' convention).
    PURB BuildIsoUrbFromPackets(const USHORT* sizes, ULONG packets, ULONG startFrame, PVOID buffer,
                                ULONG bufferLength, PURB reuse = nullptr) const;
    // Sends RESET_PIPE without waiting; a failure is only traced.
    NTSTATUS Reset() const;

    ULONG m_Reserved = 0;
    USBD_PIPE_INFORMATION m_Info{};
    USBD_INTERFACE_INFORMATION* m_Interface = nullptr;
    LONG m_Index;
    USBLowerDevice* m_Lower;
};
