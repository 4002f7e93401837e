// The adapter's USB lower device: the kit's lower device with the driver's
// "not responding" flag, which every transport object consults and which is
// set when the bus reports the adapter as not responding or gone; the walk
// over the configuration's interfaces and the list of those to configure.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/usb/kit_usb_lower_device.h"

// The bus's current frame number. At PASSIVE_LEVEL the request is waited
// for; above it the number must come at once, else the call fails with
// "ERROR: CurrentFrame() failed!" on channel.
NTSTATUS GetCurrentFrameNumber(KUsbLowerDevice* lower, ULONG* frame, cTraceChannel& channel);

class USBLowerDevice : public KUsbLowerDevice {
  public:
    USBLowerDevice() : m_Trace("USBLowerDevice") {}
    ~USBLowerDevice() override { Release(); }

    bool NotResponding() const { return m_bNotResponding != 0; }
    void SetNotResponding(bool on) { m_bNotResponding = on ? 1 : 0; }
    // From a URB's bus status: not responding and gone mark the adapter.
    void NoteUsbStatus(USBD_STATUS status) {
        if (status == USBD_STATUS_DEV_NOT_RESPONDING || status == USBD_STATUS_DEVICE_GONE)
            SetNotResponding(true);
    }

    // The next interface descriptor of the kept configuration from position
    // (nullptr: from the start); *next is just behind it (nullptr when none).
    USB_INTERFACE_DESCRIPTOR* NextInterface(PVOID position, PVOID* next);
    // Appends an interface to configure: its record has room for its
    // endpoints, its number and alternate setting, and 8192 bytes as each
    // pipe's largest transfer. STATUS_INSUFFICIENT_RESOURCES when the pool refuses.
    NTSTATUS AddInterface(USB_INTERFACE_DESCRIPTOR* descriptor);
    // Unconfigures the adapter (SELECT_CONFIGURATION without a descriptor,
    // waited for) and empties the list.
    NTSTATUS Unconfigure();
    // Empties the interface list (their records freed).
    void ClearInterfaceList();
    // The lower device's part of the destructor.
    void Release();

    // ---- Port and controller (PASSIVE_LEVEL; above APC_LEVEL they fail
    // with STATUS_UNSUCCESSFUL and a trace) ----
    // Resets (reset) or cycles the adapter's port; the request's final status.
    NTSTATUS ResetPort(BOOLEAN reset);
    // The host controller's name as a USB_HUB_NAME into buffer.
    NTSTATUS GetControllerName(PVOID buffer, ULONG length);
    // 1 UHCI, 2 OHCI, 3 EHCI, 4 other, 0 unknown; found once from the
    // controller's PCI programming interface and kept unless force is set.
    ULONG GetHostControllerType(BOOLEAN force);

    cTraceChannel m_Trace;
    ULONG m_HostControllerType = 0;

  private:
    // Set by any completion, read by every transport object.
    std::atomic<ULONG> m_bNotResponding{0};
};
