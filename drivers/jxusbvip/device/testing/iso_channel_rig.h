// For benchmarks, probes and fuzzing (not for the driver): the simulated
// adapter plugged into a USB bus on the virtual clock, a function device of
// a driver of its own attached to it, the audio interface selected, the
// modem codec powered and an audio channel in the XP transfer mode on its
// pipes, with a tick DPC that runs the card host's tick loop. The caller
// chooses the virtual clock before making one.
#pragma once

#include <atomic>
#include <memory>

#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/testing/rig_driver.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe_array.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

struct IsoChannelRig {
    explicit IsoChannelRig(int32_t ppm = 0) {
        adapter.SetIds(0x0483, 0x7557);  // no driver claims it: the rig attaches its own device
        adapter.SetPpm(ppm);
        bus = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-R");
        bus->AttachToClock();
        const int port = bus->Plug(&adapter);
        mirel::kernel::PnpWaitIdle();
        device = std::make_unique<KPnpDevice>(LoadedRigDriver().DriverObject(),
                                              bus->PhysicalDevice(port), nullptr,
                                              FILE_DEVICE_UNKNOWN, nullptr);
        if (lower.Initialize(device.get()) != STATUS_SUCCESS ||
            lower.ReadConfigurationDescriptor(512) != STATUS_SUCCESS)
            return;
        auto* alt1 = static_cast<USB_INTERFACE_DESCRIPTOR*>(USBD_ParseConfigurationDescriptorEx(
            lower.ConfigurationDescriptor(), nullptr, 0, 1, -1, -1, -1));
        if (alt1 == nullptr || lower.AddInterface(alt1) != STATUS_SUCCESS ||
            lower.ActivateConfiguration() != STATUS_SUCCESS ||
            !pipes.Initialize(lower.ConfiguredInterface(0)) || pipes.Count() < 3)
            return;
        queue = std::make_unique<IOQueue>(&lower);
        codec = std::make_unique<K7550CodecInterface>(queue.get(), CODEC_PORT_MODEM);
        queue->Out(SGS7554_FIFO_CTRL_LOW, 0x8000);
        queue->Out(SGS7554_FIFO_CTRL_HI, 0x2828);
        codec->Power(TRUE);
        queue->Complete();
        channel.reset(new KIsoBidiChannel(&lower, "IsoModem", &restart, true));
        channel->Initialize(pipes[2], pipes[1], codec.get());
        KeInitializeDpc(&tick, &IsoChannelRig::OnTick, this);
        channel->SetTickDpc(&tick);
    }
    ~IsoChannelRig() {
        if (channel) channel->Disable(FALSE);
        KeFlushQueuedDpcs();
        channel.reset();
        codec.reset();
        queue.reset();
        pipes.Release();
        lower.Release();
        device.reset();
        bus.reset();
        mirel::kernel::PnpWaitIdle();
    }
    IsoChannelRig(const IsoChannelRig&) = delete;
    IsoChannelRig& operator=(const IsoChannelRig&) = delete;

    bool Ready() const { return channel != nullptr && channel->IsValid(); }

    // The card host's tick loop: one tick per delivered block, again while
    // more than one waits.
    void RunTicks(ULONG raw) {
        for (;;) {
            ULONG flags = 0;
            const ULONG n = channel->OnInterrupt(raw, &flags);
            if (n != 0) ++ticks;
            if (n < 2) break;
        }
    }
    static void OnTick(PKDPC, PVOID context, PVOID, PVOID value) {
        static_cast<IsoChannelRig*>(context)->RunTicks(
            static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)));
    }

    mirel::sim::SimAdapter adapter;
    std::unique_ptr<mirel::usb::UsbBus> bus;
    std::unique_ptr<KPnpDevice> device;
    USBLowerDevice lower;
    KUsbPipeArray pipes{&lower};
    std::unique_ptr<IOQueue> queue;
    std::unique_ptr<K7550CodecInterface> codec;
    std::unique_ptr<KIsoBidiChannel> channel;
    std::atomic<LONG> restart{0};
    KDPC tick{};
    uint64_t ticks = 0;
};
