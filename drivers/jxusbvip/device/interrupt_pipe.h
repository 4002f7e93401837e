// The adapter's interrupt-in pipe (the configuration's pipe 0): while enabled
// exactly one transfer is outstanding on it; every packet (1 to 4 bytes, read
// as one little-endian 32-bit value) goes to the device's interrupt-data DPC,
// and a transfer failing because the adapter is gone or not responding marks
// the lower device so that the register queue stops.
//
// DPC events (first argument, the second is the value):
//   5  a packet arrived (value: the packet) and the next transfer is out;
//   2  the adapter is not responding (value 0) or gone (value 0xC0007000).
#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe.h"
#include "platform/kernel/timer_dpc.h"
#include "platform/usb/usb.h"

constexpr ULONG INTERRUPT_EVENT_DATA = 5;
constexpr ULONG INTERRUPT_EVENT_FAILURE = 2;
constexpr ULONG kInterruptPacketMax = 4;

class InterruptPipe : public SDPoolObject {
  public:
    // dpc: the device's interrupt-data DPC; lower: whose not-responding flag is set.
    InterruptPipe(PKDPC dpc, USBLowerDevice* lower);
    ~InterruptPipe();
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;

    // Keeps pipe when it is an interrupt pipe and its packets (size, or the
    // endpoint's maximum packet size for -1) fit the 4-byte buffer. Disabled
    // afterwards in any case. TRUE when a pipe is kept.
    BOOLEAN Setup(UsbPipe* pipe, LONG size);
    // On: submits the first transfer. Off: aborts the outstanding one and
    // returns once its completion has run. PASSIVE_LEVEL.
    void Enable(BOOLEAN on);
    // Disables and forgets the pipe.
    void Close();
    bool IsEnabled() const { return m_bEnabled != 0; }

    cTraceChannel m_Trace;

  private:
    BOOLEAN Submit();
    void Abort();
    bool Outstanding() const { return m_Urb != nullptr || m_InCompletion != 0; }
    static NTSTATUS OnInterrupt(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    void QueueEvent(ULONG event, ULONG value);

    std::atomic<_URB_BULK_OR_INTERRUPT_TRANSFER*> m_Urb{nullptr};
    std::atomic<ULONG> m_bEnabled{0};
    PKDPC m_Dpc;
    uint8_t m_Buffer[kInterruptPacketMax] = {};
    UsbPipe* m_Pipe = nullptr;
    USBLowerDevice* m_Lower;
    ULONG m_PacketSize = 0;
    // A completion is running (it may submit the next transfer).
    std::atomic<LONG> m_InCompletion{0};
};
