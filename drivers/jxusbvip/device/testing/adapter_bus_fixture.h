// For tests: the simulated adapter on a USB bus on the virtual clock, a
// function device attached to its bus device through the driver's lower
// device, and the register queue on it. Every control request the adapter
// sees is written down ("W8=BEF8" for a register write, "R8" for a read);
// isochronous transactions too while recordIso is set.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/testing/rig_driver.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe_array.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

// The adapter, with every control request it sees written down.
class RecordingAdapter final : public mirel::usb::UsbBackEnd {
  public:
    explicit RecordingAdapter(mirel::sim::SimAdapter* a) : a_(a) {}
    std::vector<uint8_t> DeviceDescriptor() const override { return a_->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() const override {
        return a_->ConfigurationDescriptor();
    }
    void BeginFrame(uint32_t f) override {
        frame_ = f;
        a_->BeginFrame(f);
    }
    void EndFrame(uint32_t f) override { a_->EndFrame(f); }
    mirel::usb::Handshake Control(const USB_SETUP_PACKET& s, uint8_t* d, uint32_t* n) override {
        char text[32];
        if (s.bRequest & 0x80)
            std::snprintf(text, sizeof text, "R%u", s.bRequest & 0x7Fu);
        else
            std::snprintf(text, sizeof text, "W%u=%X", s.bRequest, s.wValue);
        wire.emplace_back(text);
        return a_->Control(s, d, n);
    }
    mirel::usb::Handshake SetConfiguration(uint8_t v) override { return a_->SetConfiguration(v); }
    mirel::usb::Handshake SetInterface(uint8_t i, uint8_t a) override {
        return a_->SetInterface(i, a);
    }
    mirel::usb::Handshake In(uint8_t e, uint8_t* d, uint32_t m, uint32_t* n) override {
        if (e == mirel::sim::ep::kInterruptIn && !interruptPackets.empty()) {
            const std::vector<uint8_t> p = interruptPackets.front();
            interruptPackets.pop_front();
            *n = static_cast<uint32_t>(std::min<size_t>(p.size(), m));
            std::copy(p.begin(), p.begin() + *n, d);
            return mirel::usb::Handshake::Ack;
        }
        const mirel::usb::Handshake h = a_->In(e, d, m, n);
        if (recordIso && e != mirel::sim::ep::kInterruptIn) iso.push_back({frame_, e, *n});
        return h;
    }
    mirel::usb::Handshake Out(uint8_t e, const uint8_t* d, uint32_t n) override {
        if (recordIso) iso.push_back({frame_, e, n});
        return a_->Out(e, d, n);
    }
    void IsoMissed(uint8_t e) override { a_->IsoMissed(e); }
    bool TakeRemoteWakeup() override { return a_->TakeRemoteWakeup(); }
    std::vector<std::string> wire;
    // Packets the interrupt endpoint sends before the adapter's own reports.
    std::deque<std::vector<uint8_t>> interruptPackets;
    // One isochronous transaction: its frame, endpoint and bytes.
    struct IsoPacket {
        uint32_t frame;
        uint8_t endpoint;
        uint32_t bytes;
    };
    bool recordIso = false;
    std::vector<IsoPacket> iso;

  private:
    mirel::sim::SimAdapter* a_;
    uint32_t frame_ = 0;
};

class AdapterOnBus : public ::testing::Test {
  protected:
    // The test's own driver: the test attaches its own device.
    static RigDriver& Driver() {
        NTSTATUS loaded = STATUS_UNSUCCESSFUL;
        RigDriver& driver = LoadedRigDriver(&loaded);
        EXPECT_EQ(loaded, STATUS_SUCCESS);
        return driver;
    }

    void SetUp() override {
        mirel::clock::UseVirtual(0);
        adapter_.SetIds(0x0483, 0x7557);
        bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-T");
        bus_->AttachToClock();
        port_ = bus_->Plug(&wire_);
        mirel::kernel::PnpWaitIdle();
        device_ = std::make_unique<KPnpDevice>(Driver().DriverObject(), bus_->PhysicalDevice(port_),
                                               nullptr, FILE_DEVICE_UNKNOWN, nullptr);
        ASSERT_EQ(lower_.Initialize(device_.get()), STATUS_SUCCESS);
        queue_ = std::make_unique<IOQueue>(&lower_);
    }
    void TearDown() override {
        pipes_.Release();
        queue_.reset();
        device_.reset();
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        mirel::clock::UseReal();
    }
    // Selects the configuration with interface 0 at alternate setting
    // alternate and fills the pipe array from it.
    void Configure(UCHAR alternate) {
        ASSERT_EQ(lower_.ReadConfigurationDescriptor(255), STATUS_SUCCESS);
        USB_INTERFACE_DESCRIPTOR* found = nullptr;
        PVOID at = nullptr;
        while (USB_INTERFACE_DESCRIPTOR* d = lower_.NextInterface(at, &at)) {
            if (d->bAlternateSetting == alternate) found = d;
            if (at == nullptr) break;
        }
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(lower_.AddInterface(found), STATUS_SUCCESS);
        ASSERT_EQ(lower_.ActivateConfiguration(), STATUS_SUCCESS);
        ASSERT_TRUE(pipes_.Initialize(lower_.ConfiguredInterface(0)));
    }
    // Waits for the queue to drain and hands over what went over the wire since the last call.
    std::vector<std::string> Drain() {
        EXPECT_TRUE(queue_->Complete());
        return TakeWire();
    }
    std::vector<std::string> TakeWire() {
        std::vector<std::string> out;
        out.swap(wire_.wire);
        return out;
    }

    mirel::sim::SimAdapter adapter_;
    RecordingAdapter wire_{&adapter_};
    std::unique_ptr<mirel::usb::UsbBus> bus_;
    int port_ = 0;
    std::unique_ptr<KPnpDevice> device_;
    USBLowerDevice lower_;
    KUsbPipeArray pipes_{&lower_};
    std::unique_ptr<IOQueue> queue_;
};
