// For tests, benchmarks and probes: a driver of their own, loaded once per
// process, that adds no device (the simulated adapter's product id matches
// none of its ids), so that the caller attaches its own function device to
// the bus device.
#pragma once

#include "platform/kernel/kit_driver.h"

class RigDriver final : public KDriver {
  public:
    NTSTATUS DriverEntry(PUNICODE_STRING) override { return STATUS_SUCCESS; }
    NTSTATUS AddDevice(PDEVICE_OBJECT) override { return STATUS_UNSUCCESSFUL; }
};

// The driver, loaded at the first call; *status (when given) the load's result.
inline RigDriver& LoadedRigDriver(NTSTATUS* status = nullptr) {
    static RigDriver driver;
    static const NTSTATUS loaded = KDriver::Load(&driver, u"\\Driver\\rigdriver", nullptr);
    if (status != nullptr) *status = loaded;
    return driver;
}
