// For the driver's tests: the adapter driver loaded on the virtual clock with
// a private registry, a USB bus and simulated adapters to plug into it.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/usb_driver.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/clock/clock.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/wdm_version.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/registry_test_support.h"
#include "sim/adapter/sim_adapter.h"

// Runs the adapter driver in a simulated machine, so that a test controls the clock, the registry,
// the bus and the plugging in. A test loads the driver first, which also registers it with PnP for
// its hardware ids, and then plugs adapters into the bus; each plug returns after PnP has gone
// idle. Driver options go into the numbered class keys before plugging, and results are read back
// from the same keys. The fixture unloads a driver that the test left loaded.
class UsbDriverWorld : public ::testing::Test {
  protected:
    static constexpr const char16_t* kClassRoot =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
        u"{55280429-413E-460F-A31A-E19314823119}\\";

    // The clock turns virtual before the bus exists, because the bus attaches itself to the clock.
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        mirel::kernel::SetWdmVersion(1, 0x20);
        bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-D");
        bus_->AttachToClock();
    }
    void TearDown() override {
        // The driver goes before the bus, and the idle wait comes after both, so PnP work they
        // caused ends while the clock is still virtual.
        if (loaded_) Unload();
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        g_DriverChannel.m_Level = 0;
        mirel::kernel::SetWdmVersion(1, 0x20);
        mirel::clock::UseReal();
    }

    NTSTATUS Load(bool registerIds = true) {
        const NTSTATUS s = KDriver::Load(&driver_, kUsbDriverName, u"\\Registry\\Jxusbvip");
        loaded_ = NT_SUCCESS(s);
        // With registerIds false the driver is loaded but PnP gets no hardware id for it from
        // here.
        if (loaded_ && registerIds) {
            mirel::kernel::PnpRegisterDriver(kUsbDriverHardwareId, driver_.DriverObject(),
                                             kUsbDriverClass);
            mirel::kernel::PnpRegisterDriver(u"USB\\VID_0483&PID_7555", driver_.DriverObject(),
                                             kUsbDriverClass);
        }
        return s;
    }
    void Unload() {
        // PnP must drop the driver object before UnloadDriver takes the driver down.
        mirel::kernel::PnpUnregisterDriver(driver_.DriverObject());
        EXPECT_EQ(driver_.UnloadDriver(), STATUS_SUCCESS);
        loaded_ = false;
    }

    // A DWORD of the adapter's driver key number n (0000, 0001, ...).
    static void SetOption(int n, const char16_t* name, ULONG value) {
        KRegistryKey key(KeyPath(n).c_str(), KEY_ALL_ACCESS, true);
        ASSERT_EQ(key.WriteValue(name, value), STATUS_SUCCESS);
    }
    static ULONG Dword(int n, const char16_t* name, ULONG def = 0xDEADBEEF) {
        KRegistryKey key(KeyPath(n).c_str());
        ULONG value = def;
        key.QueryValue(name, value);
        return value;
    }
    static std::string Text(int n, const char16_t* name) {
        KRegistryKey key(KeyPath(n).c_str());
        char16_t buffer[64] = {};
        ULONG type = 0;
        // The last element is held back, so the zeroed buffer stays terminated even when a value
        // fills the rest.
        ULONG length = sizeof buffer - sizeof(char16_t);
        if (!NT_SUCCESS(key.QueryValue(name, &type, buffer, &length))) return "<missing>";
        std::string out;
        for (ULONG i = 0; i < length / 2 && buffer[i] != 0; ++i)
            out.push_back(static_cast<char>(buffer[i]));
        return out;
    }
    static std::u16string KeyPath(int n) {
        char number[8];
        // Four digits with leading zeros: n = 3 gives the subkey 0003.
        std::snprintf(number, sizeof number, "%04d", n);
        std::u16string path(kClassRoot);
        for (const char* c = number; *c != '\0'; ++c) path.push_back(static_cast<char16_t>(*c));
        return path;
    }

    // An adapter that lives until the driver is unloaded and the bus gone.
    mirel::sim::SimAdapter& NewAdapter() { return adapters_.emplace_back(); }

    int Plug(mirel::sim::SimAdapter* adapter) {
        const int port = bus_->Plug(adapter);
        mirel::kernel::PnpWaitIdle();
        return port;
    }

    mirel::registry::TempRegistry registry_;
    // A list, because its elements keep their addresses when more adapters are added, and Plug
    // hands those addresses to the bus.
    std::list<mirel::sim::SimAdapter> adapters_;
    UsbDriver driver_;
    bool loaded_ = false;
    std::unique_ptr<mirel::usb::UsbBus> bus_;
};
