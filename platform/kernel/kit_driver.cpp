/*
 * Ties C++ driver objects to the kernel's driver objects through one locked map. The kernel's
 * callbacks carry only a PDRIVER_OBJECT, so Load leaves the KDriver in loading, EntryThunk picks
 * it up there and enters it in the map, and the later thunks find it again with Of. The entry goes
 * when the load fails, after Unload has run, or when the KDriver is destroyed.
 */
#include "platform/kernel/kit_driver.h"

#include <map>
#include <mutex>

#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/unicode_string.h"

namespace {

struct Drivers {
    std::mutex mutex;
    std::map<PDRIVER_OBJECT, KDriver*> by_object;
    KDriver* loading = nullptr;  // the driver whose entry runs now
};

Drivers& D() {
    static Drivers* d = new Drivers;  // lives as long as the process
    return *d;
}

}  // namespace

KDriver::~KDriver() {
    std::lock_guard<std::mutex> lock(D().mutex);
    if (driver_ != nullptr) D().by_object.erase(driver_);
}

NTSTATUS KDriver::Load(KDriver* driver, PCWSTR name, PCWSTR registry_path) {
    static std::mutex loads;  // one driver entry at a time
    // Held until the entry has returned, since loading has room for one driver; a DriverEntry that
    // called Load would wait for itself.
    std::lock_guard<std::mutex> one(loads);
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        D().loading = driver;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, registry_path ? registry_path : u"");
    PDRIVER_OBJECT object = nullptr;
    // The map's mutex is free during this call because EntryThunk takes it, and std::mutex is not
    // recursive.
    NTSTATUS s = mirel::kernel::LoadDriver(name, EntryThunk, &path, &object);
    std::lock_guard<std::mutex> lock(D().mutex);
    D().loading = nullptr;
    if (!NT_SUCCESS(s)) {
        // driver_ is still nullptr when the load failed before EntryThunk ran, and then there is
        // no entry to erase.
        if (driver->driver_ != nullptr) D().by_object.erase(driver->driver_);
        driver->driver_ = nullptr;
    }
    return s;
}

NTSTATUS KDriver::UnloadDriver() {
    if (driver_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    return mirel::kernel::UnloadDriver(driver_);
}

KDriver* KDriver::Of(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(D().mutex);
    auto it = D().by_object.find(driver);
    return it == D().by_object.end() ? nullptr : it->second;
}

NTSTATUS KDriver::EntryThunk(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    KDriver* self;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        self = D().loading;
        D().by_object[driver] = self;
    }
    // The object and its routes are set before DriverEntry, which can therefore use DriverObject()
    // and replace a route.
    self->driver_ = driver;
    for (auto& f : driver->MajorFunction) f = KPnpDevice::Dispatch;
    driver->DriverExtension->AddDevice = AddDeviceThunk;
    driver->DriverUnload = UnloadThunk;
    return self->DriverEntry(registry_path);
}

NTSTATUS KDriver::AddDeviceThunk(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device) {
    KDriver* self = Of(driver);
    return self ? self->AddDevice(physical_device) : STATUS_UNSUCCESSFUL;
}

void KDriver::UnloadThunk(PDRIVER_OBJECT driver) {
    KDriver* self = Of(driver);
    if (self == nullptr) return;
    // Runs while the map entry still exists, so Of works inside Unload, and without the mutex,
    // which Of takes.
    self->Unload();
    std::lock_guard<std::mutex> lock(D().mutex);
    D().by_object.erase(driver);
    self->driver_ = nullptr;
}
