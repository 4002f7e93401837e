// The register queue's cost per request, against the 1 ms frame in which
// the bus carries one control request:
// - io_queue/write_own_cost: a forced write without read-back to a device
//   below that completes every URB at once (the queue's own work: the
//   request, its IRP, the completion and the next submission);
// - io_queue/write_and_read_own_cost: a write with its read-back, the same way;
// - io_queue/write_on_bus: the whole round trip through the simulated bus and
//   adapter, one frame per request (the bus's and the adapter's work
//   included, an upper bound).
// frame_fraction is CPU time per request over 1 ms (416u: 0.0416 %).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "platform/clock/clock.h"
#include "platform/kernel/kit_driver.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

namespace {

class BenchDriver final : public KDriver {
  public:
    NTSTATUS DriverEntry(PUNICODE_STRING) override { return STATUS_SUCCESS; }
    NTSTATUS AddDevice(PDEVICE_OBJECT) override { return STATUS_UNSUCCESSFUL; }
};

BenchDriver& Driver() {
    static BenchDriver driver;
    static const NTSTATUS loaded = KDriver::Load(&driver, u"\\Driver\\ioqbench", nullptr);
    (void)loaded;
    return driver;
}

// A device below that answers every URB at once: reads give 0x1234.
class InstantDevice final : public KPnpDevice {
  public:
    InstantDevice()
        : KPnpDevice(Driver().DriverObject(), nullptr, nullptr, FILE_DEVICE_UNKNOWN, nullptr) {}
    NTSTATUS InternalDeviceControl(PIRP irp) override {
        auto* urb = static_cast<_URB_CONTROL_REQUEST*>(
            IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        urb->Hdr.Status = USBD_STATUS_SUCCESS;
        if (urb->TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            auto* data = static_cast<uint8_t*>(urb->TransferBuffer);
            data[0] = 0x34;
            data[1] = 0x12;
            urb->TransferBufferLength = 2;
        }
        return Complete(irp, STATUS_SUCCESS);
    }
};

void FrameShare(benchmark::State& state) {
    state.counters["frame_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void OwnCost(benchmark::State& state, ULONG flags) {
    InstantDevice below;
    KPnpDevice above(Driver().DriverObject(), below.DeviceObject(), nullptr, FILE_DEVICE_UNKNOWN,
                     nullptr);
    USBLowerDevice lower;
    if (!NT_SUCCESS(lower.Initialize(&above))) {
        state.SkipWithError("no lower device");
        return;
    }
    {
        IOQueue queue(&lower);
        queue.m_Trace.m_Level = -1;
        USHORT v = 0;
        for (auto _ : state) queue.Out(SGS7554_GPIO_OUT, ++v, IOQ_FORCE | flags);
        benchmark::DoNotOptimize(queue.Mirror(SGS7554_GPIO_OUT));
    }
    above.DetachFromStack();
    FrameShare(state);
}

void OnBus(benchmark::State& state) {
    mirel::clock::UseVirtual(0);
    mirel::sim::SimAdapter adapter;
    adapter.SetIds(0x0483, 0x7557);  // no driver takes it: the benchmark attaches its own device
    {
        mirel::usb::UsbBus bus(u"\\Device\\USBFDO-B");
        bus.AttachToClock();
        const int port = bus.Plug(&adapter);
        mirel::kernel::PnpWaitIdle();
        KPnpDevice above(Driver().DriverObject(), bus.PhysicalDevice(port), nullptr,
                         FILE_DEVICE_UNKNOWN, nullptr);
        USBLowerDevice lower;
        if (NT_SUCCESS(lower.Initialize(&above))) {
            IOQueue queue(&lower);
            queue.m_Trace.m_Level = -1;
            USHORT v = 0;
            for (auto _ : state) {
                queue.Out(SGS7554_GPIO_OUT, ++v, IOQ_FORCE | IOQ_NO_READBACK);
                queue.Complete();
            }
        } else {
            state.SkipWithError("no lower device");
        }
        above.DetachFromStack();
        bus.Unplug(port);
        mirel::kernel::PnpWaitIdle();
    }
    mirel::clock::UseReal();
    FrameShare(state);
}

}  // namespace

BENCHMARK_CAPTURE(OwnCost, write_own_cost, IOQ_NO_READBACK)->Name("io_queue/write_own_cost");
BENCHMARK_CAPTURE(OwnCost, write_and_read_own_cost, 0)->Name("io_queue/write_and_read_own_cost");
BENCHMARK(OnBus)->Name("io_queue/write_on_bus");
BENCHMARK_MAIN();
