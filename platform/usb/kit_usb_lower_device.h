// The driver kit's USB lower device: a function device's way to its USB
// device through the device below it in the stack. It sends URBs (waiting
// for them, or with a completion routine), reads descriptors and status,
// sets features, and selects a configuration from the configuration
// descriptor it keeps and the list of interfaces its owner added.
//
// Waits for the device's answer let virtual time run
// (mirel::kernel::WaitLettingTimeRun), so they work from the thread that
// would otherwise have to advance the clock. They need PASSIVE_LEVEL.
#pragma once

#include <vector>

#include "platform/kernel/irp.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/spin_lock.h"
#include "platform/usb/usb.h"

class KUsbLowerDevice {
  public:
    KUsbLowerDevice() { KeInitializeSpinLock(&listLock_); }
    virtual ~KUsbLowerDevice();
    KUsbLowerDevice(const KUsbLowerDevice&) = delete;
    KUsbLowerDevice& operator=(const KUsbLowerDevice&) = delete;

    // Attaches device on top of its physical device's stack; the device it
    // attached to is the lower device object from then on.
    NTSTATUS Initialize(KPnpDevice* device);
    PDEVICE_OBJECT DeviceObject() const { return lower_; }
    bool IsAttached() const { return lower_ != nullptr; }
    // Forgets the lower device object (the attached flag is cleared).
    void ReleaseLower() { lower_ = nullptr; }

    // ---- URBs ----
    // Without a completion: sends urb and waits for its end (at most
    // timeout_ms when not 0; then the IRP is cancelled and STATUS_IO_TIMEOUT
    // returned once it ended). The URB's status tells the bus's verdict.
    // With a completion: allocates an IRP for urb and sends it; the routine
    // gets the IRP and context, returns STATUS_MORE_PROCESSING_REQUIRED and
    // frees the IRP (IoFreeIrp). Any IRQL up to DISPATCH_LEVEL then.
    NTSTATUS SubmitUrb(PURB urb, PIO_COMPLETION_ROUTINE completion = nullptr,
                       PVOID context = nullptr, ULONG timeout_ms = 0);
    // An IRP of the right size carrying urb, for callers that send it
    // themselves (IoCallDriver on DeviceObject()); nullptr when memory is short.
    PIRP BuildUrbIrp(PURB urb) const;

    // ---- Requests on the default pipe (PASSIVE_LEVEL) ----
    // The device descriptor; fails unless all 18 bytes came.
    NTSTATUS GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* descriptor);
    // Reads length bytes of the configuration descriptor into the kept
    // buffer (replacing it); ConfigurationLength tells how many came.
    NTSTATUS ReadConfigurationDescriptor(ULONG length);
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor() const;
    ULONG ConfigurationLength() const { return static_cast<ULONG>(config_.size()); }
    // GET_STATUS of the device; fails unless both bytes came.
    NTSTATUS GetStatus(USHORT* status);
    NTSTATUS SetFeature(USHORT feature);
    NTSTATUS ClearFeature(USHORT feature);
    // A vendor request to the device; in: data come back into buffer.
    NTSTATUS VendorRequest(bool in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                           ULONG length, ULONG* actual);

    // ---- Configuration ----
    // The interfaces to configure: an interface information record (its
    // Length, number and alternate setting filled; owned by the caller until
    // ClearInterfaces) and the descriptor it came from.
    struct InterfaceEntry {
        USBD_INTERFACE_INFORMATION* info;
        USB_INTERFACE_DESCRIPTOR* descriptor;
    };
    void AppendInterface(const InterfaceEntry& entry);
    // Hands the entries back to the caller, who frees their records.
    std::vector<InterfaceEntry> TakeInterfaces();
    size_t InterfaceCount() const;
    // Selects the kept configuration with the listed interfaces; on success
    // each entry's record holds the pipes the bus gave.
    NTSTATUS ActivateConfiguration();
    // The configured interface record of entry i, or nullptr.
    USBD_INTERFACE_INFORMATION* ConfiguredInterface(size_t i) const;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configuration_; }
    // Sends SELECT_CONFIGURATION without a descriptor (unconfigured).
    NTSTATUS DeconfigureDevice();

  private:
    PDEVICE_OBJECT lower_ = nullptr;
    std::vector<uint8_t> config_;
    mutable KSPIN_LOCK listLock_;
    std::vector<InterfaceEntry> interfaces_;
    USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
};
