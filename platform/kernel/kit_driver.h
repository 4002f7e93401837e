// The driver kit's driver object: one per driver, a C++ object behind the
// kernel's DRIVER_OBJECT. Load makes the driver object, routes AddDevice and
// Unload to the object's virtual operations and sends every major function
// to the KPnpDevice the device object belongs to (kit_pnp_device.h).
#pragma once

#include "platform/kernel/device.h"
#include "platform/kernel/ntdef.h"

class KDriver {
  public:
    KDriver() = default;
    virtual ~KDriver();
    KDriver(const KDriver&) = delete;
    KDriver& operator=(const KDriver&) = delete;

    // PASSIVE_LEVEL. Makes the driver object name ("\Driver\X") for driver
    // and runs its DriverEntry with registry_path. On failure the driver
    // object is gone again and DriverEntry's status is returned.
    static NTSTATUS Load(KDriver* driver, PCWSTR name, PCWSTR registry_path);
    // Unloads the driver (its Unload runs; see mirel::kernel::UnloadDriver).
    NTSTATUS UnloadDriver();

    virtual NTSTATUS DriverEntry(PUNICODE_STRING registry_path) = 0;
    virtual NTSTATUS AddDevice(PDEVICE_OBJECT physical_device) = 0;
    virtual void Unload() {}

    PDRIVER_OBJECT DriverObject() const { return driver_; }
    // The KDriver of a driver object (nullptr for one the kit did not load).
    static KDriver* Of(PDRIVER_OBJECT driver);

  private:
    static NTSTATUS EntryThunk(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
    static NTSTATUS AddDeviceThunk(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);
    static void UnloadThunk(PDRIVER_OBJECT driver);

    PDRIVER_OBJECT driver_ = nullptr;
};
