// The kernel layer and the recorder-agent link: a send with no recorder at
// DISPATCH_LEVEL (what every tick's timing probe and trace tap costs when no
// recorder runs), a send into a recorder that only counts (the link's
// per-send reference on the recorder's device included), and a spin lock
// acquire and release from PASSIVE_LEVEL and at DISPATCH_LEVEL.
#include <benchmark/benchmark.h>

#include <cstring>

#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/unicode_string.h"

namespace {

void BM_RecAgentSend_NoRecorder_Dispatch(benchmark::State& state) {
    // Drops a link that an earlier benchmark in this process may have left, so the sends below
    // find no recorder.
    RecAgentDisconnect();
    mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
    uint32_t elapsed = 3;
    // The 4 is the size of elapsed in bytes.
    for (auto _ : state) benchmark::DoNotOptimize(RecAgentSend("DATTIME", &elapsed, 4));
}
BENCHMARK(BM_RecAgentSend_NoRecorder_Dispatch);

// A recorder that takes every record and counts it.
class CountingRecorder final : public RecAgentInterface {
  public:
    int Send(RecAgentRecordHeader* r) override {
        bytes += r->DataLength;
        return 1;
    }
    int Post(RecAgentRecordHeader* r) override { return Send(r); }
    int RegisterCallback(RecAgentCallback, void*) override { return 1; }
    int UnregisterCallback(RecAgentCallback) override { return 1; }
    void SetHighIrqlSend(uint32_t) override {}
    uint64_t bytes = 0;
};

// Sets up a driver whose one named device carries the recorder in its extension. The link gets at
// it by an internal device control request, which hands back a pointer to the interface.
NTSTATUS RecorderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kRecAgentDeviceName);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CountingRecorder), &name, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // The extension is raw storage of the size asked for above, so the object has to be
    // constructed in place before a virtual call can go through it.
    new (device->DeviceExtension) CountingRecorder;
    driver->MajorFunction[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) {
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    };
    driver->MajorFunction[IRP_MJ_CLOSE] = driver->MajorFunction[IRP_MJ_CREATE];
    driver->MajorFunction[IRP_MJ_CLEANUP] = driver->MajorFunction[IRP_MJ_CREATE];
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT d, PIRP irp) {
        // The cast goes to the type that was constructed there, and the assignment then converts
        // to the base. What is copied out is the pointer (8 bytes on a 64-bit build), not the
        // object, so it holds only as long as the device does.
        RecAgentInterface* iface = static_cast<CountingRecorder*>(d->DeviceExtension);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &iface, sizeof(iface));
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, sizeof(iface));
    };
    // The link is told before the device is deleted, because the interface lives in the device's
    // extension.
    driver->DriverUnload = [](PDRIVER_OBJECT d) {
        RecAgentOnDisconnect(nullptr);
        IoDeleteDevice(d->DeviceObject);
    };
    return STATUS_SUCCESS;
}

void BM_RecAgentSend_CountingRecorder_Dispatch(benchmark::State& state) {
    PDRIVER_OBJECT driver;
    // Connecting is tried only once the driver has loaded, since its device must exist to be
    // opened.
    if (!NT_SUCCESS(mirel::kernel::LoadDriver(u"\\Driver\\BenchRecorder", RecorderEntry, nullptr,
                                              &driver)) ||
        !RecAgentConnect()) {
        state.SkipWithError("no recorder");
        return;
    }
    {
        // This scope ends before the disconnect and unload, which then run at the caller's IRQL
        // again.
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        uint32_t elapsed = 3;
        for (auto _ : state) benchmark::DoNotOptimize(RecAgentSend("DATTIME", &elapsed, 4));
    }
    RecAgentDisconnect();
    mirel::kernel::UnloadDriver(driver);
}
BENCHMARK(BM_RecAgentSend_CountingRecorder_Dispatch);

// Each pass also pays for raising the IRQL to DISPATCH_LEVEL and restoring it from old. The lock
// is local, so there is no contention.
void BM_SpinLock_AcquireRelease_FromPassive(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_SpinLock_AcquireRelease_FromPassive);

void BM_SpinLock_AcquireRelease_AtDpcLevel(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The AtDpcLevel calls leave the IRQL alone and require DISPATCH_LEVEL already, so it is
    // raised once, outside the timed loop.
    mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
    for (auto _ : state) {
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
}
BENCHMARK(BM_SpinLock_AcquireRelease_AtDpcLevel);

}  // namespace

BENCHMARK_MAIN();
