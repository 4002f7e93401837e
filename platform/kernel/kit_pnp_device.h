// The driver kit's Plug and Play device: a C++ object that owns one device
// object of a KDriver and receives its IRPs as virtual operations.
//
// Every IRP that reaches the device raises its count of outstanding requests
// before the operation runs; the operation lowers it when it is done with the
// IRP (Complete, PassDown and the kit's own handling do). WaitRemove waits for
// the count to drop.
//
// Which requests reach the object: a device in a Plug and Play stack (made
// with a physical device) takes only Plug and Play and power requests until
// its START has succeeded; the others fail with STATUS_NO_SUCH_DEVICE. Once
// REMOVE has come, every request but Plug and Play and power fails with
// STATUS_DELETE_PENDING, and once the object is gone every request does,
// while a handle still holds the device object. A START that succeeds lets
// requests through again.
//
// The kit's Plug and Play handling (Pnp) turns the requests into the On...
// hooks:
//   START            sent down first (and waited for); then OnStartDevice
//   QUERY_STOP       OnQueryStopDevice, then down;  STOP     OnStopDevice, then down
//   QUERY_REMOVE     OnQueryRemoveDevice, then down; SURPRISE_REMOVAL OnSurpriseRemoval, then down
//   REMOVE           OnRemoveDevice, WaitRemove, down, then the device detaches from
//                    the device below (the owner deletes the object afterwards)
//   QUERY_CAPABILITIES  sent down first, then OnQueryCapabilities
//   QUERY_DEVICE_RELATIONS, QUERY_INTERFACE  OnQueryDeviceRelations, OnQueryInterface
//   everything else  DefaultPnp (down)
// Power requests go to OnSetPower, OnQueryPower, OnWaitWake, OnPowerSequence,
// each DefaultPower (down) unless overridden; OnSetPower's default takes a
// device set-power through SetDevicePower, which tells the device:
//   D1-D3            OnDeviceSleep, then down (a failure completes the request)
//   D0               down first (and waited for); then OnDevicePowerUp
#pragma once

#include <atomic>

#include "platform/kernel/device.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/unicode_string.h"

class KPnpDevice {
  public:
    // Creates the device object of driver (name and link may be nullptr),
    // with the object in its extension. ConstructorStatus tells whether it
    // was made. The device object keeps DO_DEVICE_INITIALIZING, so that
    // nobody opens it while the object is still being made: its creator
    // clears the flag once the whole object is made (AddDevice at its end).
    KPnpDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCWSTR name,
               ULONG device_type, PCWSTR link, ULONG characteristics = 0,
               ULONG flags = DO_BUFFERED_IO);
    // Deletes the link and the device object (detaching first when attached).
    virtual ~KPnpDevice();
    KPnpDevice(const KPnpDevice&) = delete;
    KPnpDevice& operator=(const KPnpDevice&) = delete;

    NTSTATUS ConstructorStatus() const { return status_; }
    PDEVICE_OBJECT DeviceObject() const { return device_; }
    PDEVICE_OBJECT PhysicalDeviceObject() const { return pdo_; }
    // The device below this one in the stack (set by AttachTo).
    PDEVICE_OBJECT LowerDeviceObject() const { return lower_; }
    // Attaches the device on top of the physical device's stack.
    PDEVICE_OBJECT AttachToStack();
    void DetachFromStack();
    // The object of a device object made by the kit (nullptr otherwise).
    static KPnpDevice* Of(PDEVICE_OBJECT device);

    // ---- Outstanding requests ----
    LONG OutstandingRequests() const;
    void IncrementOutstandingRequestCount();
    void DecrementOutstandingRequestCount();
    // Waits until no request is outstanding; timeout in 100 ns units (0: for
    // ever). STATUS_SUCCESS or STATUS_TIMEOUT.
    virtual NTSTATUS WaitRemove(ULONGLONG timeout);

    // ---- IRP operations (each lowers the count when done with the IRP) ----
    virtual NTSTATUS Create(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
    virtual NTSTATUS Close(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
    virtual NTSTATUS CleanUp(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
    virtual NTSTATUS DeviceControl(PIRP irp) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    virtual NTSTATUS InternalDeviceControl(PIRP irp) { return PassDown(irp); }
    virtual NTSTATUS SystemControl(PIRP irp) { return PassDown(irp); }
    virtual NTSTATUS Pnp(PIRP irp);
    virtual NTSTATUS Power(PIRP irp);

    // ---- Plug and Play hooks (the IRP is completed or passed on by the kit) ----
    virtual NTSTATUS OnStartDevice(PIRP) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnQueryStopDevice(PIRP) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnStopDevice(PIRP) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnQueryRemoveDevice(PIRP) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnRemoveDevice(PIRP) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnSurpriseRemoval(PIRP) { return STATUS_SUCCESS; }
    // Run after the device below answered; may change its capabilities.
    virtual NTSTATUS OnQueryCapabilities(PIRP irp) { return irp->IoStatus.Status; }
    // These two own the IRP (default: DefaultPnp).
    virtual NTSTATUS OnQueryDeviceRelations(PIRP irp) { return DefaultPnp(irp); }
    virtual NTSTATUS OnQueryInterface(PIRP irp) { return DefaultPnp(irp); }
    // Sends a Plug and Play request down unchanged.
    virtual NTSTATUS DefaultPnp(PIRP irp) { return PassDown(irp); }

    // ---- Power hooks (each owns the IRP; default: DefaultPower) ----
    // Default: a device request through SetDevicePower, a system one down.
    virtual NTSTATUS OnSetPower(PIRP irp);
    virtual NTSTATUS OnQueryPower(PIRP irp) { return DefaultPower(irp); }
    virtual NTSTATUS OnWaitWake(PIRP irp) { return DefaultPower(irp); }
    virtual NTSTATUS OnPowerSequence(PIRP irp) { return DefaultPower(irp); }
    // Starts the next power IRP and sends this one down.
    virtual NTSTATUS DefaultPower(PIRP irp);
    // The kit's handling of a device set-power request (owns the IRP). For
    // D1-D3: OnDeviceSleep, then the request goes down; a failure of the
    // hook completes it with that status instead. For D0: the request goes
    // down and is waited for; when the device below succeeded (or there is
    // none), OnDevicePowerUp, whose status completes the request.
    NTSTATUS SetDevicePower(PIRP irp);
    // The device is about to leave D0 for a lower state, or is back in D0
    // (the IRP is the set-power request; the kit completes or passes it).
    virtual NTSTATUS OnDeviceSleep(PIRP) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnDevicePowerUp(PIRP) { return STATUS_SUCCESS; }

    // ---- Helpers for the operations ----
    // Completes irp with status and information, lowering the count.
    NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
    // Sends irp down unchanged (skipping this location), lowering the count.
    NTSTATUS PassDown(PIRP irp);
    // Sends irp down and waits (letting time run) until the device below
    // completed it; the IRP is this device's again afterwards. Its status.
    NTSTATUS ForwardAndWait(PIRP irp);

    // Every major function of a kit driver: to the device's object.
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

  private:
    // The object of device with the request counted on it, or nullptr and
    // the status the request fails with.
    static KPnpDevice* Admit(PDEVICE_OBJECT device, UCHAR major, NTSTATUS* refused);

    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    WCHAR link_[kKernelNameChars] = {};
    std::atomic<LONG> outstanding_{0};
    KEVENT idle_;           // set while no request is outstanding
    KSPIN_LOCK countLock_;  // the count's changes and idle_'s, one step each
};
