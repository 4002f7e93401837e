// The whole adapter driver on the simulated adapter, as a multiple of real
// time (x_realtime, by the CPU time of the whole process: the driver's DPCs,
// its worker and the bus run on threads of their own; on a loaded machine the
// wall time is mostly those threads waiting for a core):
// - usb_driver/whole_stack: the driver with its state machine, the bus, the
//   adapter and the telephone at its jacks, streaming at 9600 samples per
//   second; 100 ms of virtual time per iteration;
// - usb_driver/frames_echo_machine: the same frames with the echo state
//   machine below instead of the telephony;
// - usb_driver/tick_echo_machine: the driver's own work per tick with a state
//   machine that only echoes the capture into the playback: one input URB of
//   ten packets (96 samples) parsed as its completion does it, then the tick
//   body (the channel's block into the capture ring, positions, the wrapper,
//   the state machine, the running streams), 10 ms of audio each, CPU time
//   of the bench's thread (the frames between the ticks are not timed).
// The frame alone (channel, bus and adapter, no state machine) is
// bench_iso_channel; the register queue's round trip bench_io_queue.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/private_dir.h"
#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/completed_iso_urb.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "drivers/jxusbvip/statemachine/hw_card_interface.h"
#include "drivers/jxusbvip/statemachine/state_machine_ops.h"
#include "platform/clock/clock.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/wdm_version.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"
#include "sim/phone/usb_world.h"

namespace {

constexpr ULONG kBlockBytes = 192;  // one tick: 96 samples of 16 bits

// Copies each captured block into the playback ring, the state machine's gap
// ahead: the driver's tick with no telephony in it.
struct EchoMachine final : StateMachineOps {
    explicit EchoMachine(const HWCardInterface* card) : hw(card) {}
    void SM_OnInterrupt(ULONG, ULONG) override {
        if (hw->pDMACaptureBuffer == nullptr || hw->pDMAPlaybackBuffer == nullptr) return;
        const auto* in = static_cast<const UCHAR*>(hw->pDMACaptureBuffer);
        auto* out = static_cast<UCHAR*>(hw->pDMAPlaybackBuffer);
        const ULONG inSize = hw->dwDMACaptureBufferSize / kBlockBytes * kBlockBytes;
        const ULONG outSize = hw->dwDMAPlaybackBufferSize / kBlockBytes * kBlockBytes;
        if (inSize == 0 || outSize == 0) return;
        std::memcpy(out + (captured + hw->dwGapSize) % outSize, in + captured % inSize,
                    kBlockBytes);
        captured += kBlockBytes;
    }
    ULONG SM_GetIncomingEvent(IMM*, ULONG) override { return 1; }
    void SM_DestroyFinally() override { delete this; }
    const HWCardInterface* hw;
    ULONG captured = 0;
};

StateMachineOps* CreateEcho(const HWCardInterface* hw) {
    return new EchoMachine(hw);
}

// The driver loaded on the virtual clock with the adapter plugged in and
// streaming; the telephone and the line at its jacks.
class DriverOnAdapter {
  public:
    explicit DriverOnAdapter(SmCreateFn create) : driver_(create) {
        mirel::bench::PrivateDir("usb-driver");
        mirel::clock::UseVirtual(0);
        mirel::kernel::SetWdmVersion(1, 0x20);
        world_.PlugInto(adapter_);
        {
            // The codec's pipes (alternate setting 1), as the shipped settings have it.
            KRegistryKey key(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                u"{55280429-413E-460F-A31A-E19314823119}\\0000",
                KEY_ALL_ACCESS, true);
            key.WriteValue(u"Alt", ULONG{1});
        }
        bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-B");
        bus_->AttachToClock();
        loaded_ = NT_SUCCESS(KDriver::Load(&driver_, kUsbDriverName, u"\\Registry\\Jxusbvip"));
        if (!loaded_) return;
        mirel::kernel::PnpRegisterDriver(kUsbDriverHardwareId, driver_.DriverObject(),
                                         kUsbDriverClass);
        bus_->Plug(&adapter_);
        mirel::kernel::PnpWaitIdle();
        PDEVICE_OBJECT d = mirel::kernel::FindDevice(u"\\Device\\BrennoUsb0");
        device_ = d != nullptr ? dynamic_cast<BasicUsbDevice*>(KPnpDevice::Of(d)) : nullptr;
        for (int ms = 0; device_ != nullptr && ms < 5000 && device_->m_Ticks.Ticks() < 10; ++ms)
            mirel::clock::Advance(1'000'000);
    }
    ~DriverOnAdapter() {
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        if (loaded_) {
            mirel::kernel::PnpUnregisterDriver(driver_.DriverObject());
            driver_.UnloadDriver();
        }
        SDAllocMainPool();  // the unload gave the pool back
        mirel::clock::UseReal();
    }
    // Streaming, with ticks coming.
    BasicUsbDevice* Device() const {
        return device_ != nullptr && device_->m_Ticks.Ticks() >= 10 ? device_ : nullptr;
    }

  private:
    mirel::sim::SimAdapter adapter_;
    mirel::sim::UsbWorld world_;
    std::unique_ptr<mirel::usb::UsbBus> bus_;
    UsbDriver driver_;
    bool loaded_ = false;
    BasicUsbDevice* device_ = nullptr;
};

void BM_UsbDriver_Frames(benchmark::State& state, SmCreateFn create) {
    DriverOnAdapter rig(create);
    if (rig.Device() == nullptr) return state.SkipWithError("the driver did not stream");
    const uint64_t before = rig.Device()->m_Ticks.Ticks();
    uint64_t ms = 0;
    for (auto _ : state) {
        mirel::clock::Advance(100'000'000);
        ms += 100;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(ms) / 1000.0, benchmark::Counter::kIsRate);
    state.counters["ticks"] = static_cast<double>(rig.Device()->m_Ticks.Ticks() - before);
}
BENCHMARK_CAPTURE(BM_UsbDriver_Frames, whole_stack, &VoipCreateStateMachine)
    ->Name("usb_driver/whole_stack")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UsbDriver_Frames, frames_echo_machine, &CreateEcho)
    ->Name("usb_driver/frames_echo_machine")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_UsbDriver_TickEchoMachine(benchmark::State& state) {
    DriverOnAdapter rig(&CreateEcho);
    BasicUsbDevice* device = rig.Device();
    if (device == nullptr || device->IsoModem == nullptr)
        return state.SkipWithError("the driver did not stream");
    const ULONG lengths[10] = {20, 20, 20, 18, 18, 20, 20, 20, 18, 18};  // 192 bytes
    CompletedIsoUrb urb(10, 64, 0x11);
    uint64_t timed = 0;
    for (auto _ : state) {
        // Between ticks the bus carries the register reads a tick queues
        // (and the adapter's own blocks make ticks of their own): not timed.
        state.PauseTiming();
        mirel::clock::Advance(10'000'000);
        state.ResumeTiming();
        const uint64_t before = device->m_Ticks.Ticks();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // as the DPCs run
        device->IsoModem->ParseInputUrb(urb.Complete(lengths));
        device->OnHardwareInterrupt(ISO_SYNTHETIC_INTERRUPT);
        KeLowerIrql(old);
        timed += device->m_Ticks.Ticks() - before;
    }
    state.counters["ticks_per_iteration"] =
        static_cast<double>(timed) / static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UsbDriver_TickEchoMachine)->Name("usb_driver/tick_echo_machine");

}  // namespace

BENCHMARK_MAIN();
