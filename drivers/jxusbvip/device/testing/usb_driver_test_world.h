// For the driver's tests: the adapter driver loaded on the virtual clock with
// a private registry, a USB bus and simulated adapters to plug into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/clock/clock.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/wdm_version.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/registry_test_support.h"
#include "sim/adapter/sim_adapter.h"

class UsbDriverWorld : public ::testing::Test {
  protected:
    static constexpr const char16_t* kClassRoot =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
        u"{55280429-413E-460F-A31A-E19314823119}\\";

    void SetUp() override {
        mirel::clock::UseVirtual(0);
        mirel::kernel::SetWdmVersion(1, 0x20);
        bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-D");
        bus_->AttachToClock();
    }
    void TearDown() override {
        // The bus goes first, as adapters are unplugged before their driver
        // unloads: Plug and Play removes each stack while it still knows it.
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        if (loaded_) Unload();
        g_DriverChannel.m_Level = 0;
        mirel::kernel::SetWdmVersion(1, 0x20);
        mirel::clock::UseReal();
    }

    NTSTATUS Load(bool registerIds = true) {
        const NTSTATUS s = KDriver::Load(&driver_, kUsbDriverName, u"\\Registry\\Jxusbvip");
        loaded_ = NT_SUCCESS(s);
        if (loaded_ && registerIds) {
            mirel::kernel::PnpRegisterDriver(kUsbDriverHardwareId, driver_.DriverObject(),
                                             kUsbDriverClass);
            mirel::kernel::PnpRegisterDriver(u"USB\\VID_0483&PID_7555", driver_.DriverObject(),
                                             kUsbDriverClass);
        }
        return s;
    }
    void Unload() {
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
        ULONG length = sizeof buffer - sizeof(char16_t);
        if (!NT_SUCCESS(key.QueryValue(name, &type, buffer, &length))) return "<missing>";
        std::string out;
        for (ULONG i = 0; i < length / 2 && buffer[i] != 0; ++i)
            out.push_back(static_cast<char>(buffer[i]));
        return out;
    }
    static std::u16string KeyPath(int n) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", n);
        std::u16string path(kClassRoot);
        for (const char* c = number; *c != '\0'; ++c) path.push_back(static_cast<char16_t>(*c));
        return path;
    }

    // The standard and vendor requests of a capture, as tshark decodes them:
    // "W<register>=<value>" for a register write, "R<register>" for a read,
    // "SET_FEATURE <value>" and "CLEAR_FEATURE <value>".
    static std::vector<std::string> Requests(const std::string& pcap) {
        const std::string cmd =
            "tshark -r " + pcap +
            " -Y \"usb.urb_type == 'S' && usb.transfer_type == 2\""
            " -T fields -E separator=, -e usb.bmRequestType"
            " -e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wFeatureSelector 2>&1";
        std::FILE* p = popen(cmd.c_str(), "r");
        std::vector<std::string> out;
        if (p == nullptr) return out;
        char line[256];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            unsigned type = 0, request = 0, value = 0;
            if (std::sscanf(line, "0x%x,%u,0x%x", &type, &request, &value) != 3 &&
                std::sscanf(line, "0x%x,%u,,%u", &type, &request, &value) != 3)
                continue;
            char text[48];
            if (type == 0x40)
                std::snprintf(text, sizeof text, "W%u=%X", request, value);
            else if (type == 0xC0)
                std::snprintf(text, sizeof text, "R%u", request & 0x7F);
            else if (type == 0x00 && request == 3)
                std::snprintf(text, sizeof text, "SET_FEATURE %u", value);
            else if (type == 0x00 && request == 1)
                std::snprintf(text, sizeof text, "CLEAR_FEATURE %u", value);
            else
                continue;
            out.emplace_back(text);
        }
        pclose(p);
        return out;
    }

    // Moves the virtual clock ms milliseconds, one at a time (kernel timers
    // fire once per advance).
    static void RunMs(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) mirel::clock::Advance(1'000'000);
    }
    // Runs until done() holds, at most budget ms; whether it held.
    template <class Done>
    static bool RunUntil(Done done, int64_t budget) {
        for (int64_t t = 0; t < budget && !done(); t += 10) RunMs(10);
        return done();
    }

    // The adapter device of a unit, or nullptr.
    static BasicUsbDevice* Device(int unit) {
        std::u16string name = u"\\Device\\BrennoUsb";
        name.push_back(static_cast<char16_t>(u'0' + unit));
        PDEVICE_OBJECT d = mirel::kernel::FindDevice(name.c_str());
        return d != nullptr ? dynamic_cast<BasicUsbDevice*>(KPnpDevice::Of(d)) : nullptr;
    }

    // Loads the driver with these DWORD options of the first adapter's key
    // and plugs one adapter (into *adapter); its device, or nullptr.
    BasicUsbDevice* LoadAndPlug(std::initializer_list<std::pair<const char16_t*, ULONG>> options,
                                mirel::sim::SimAdapter** adapter) {
        for (const auto& [name, value] : options) SetOption(0, name, value);
        if (Load() != STATUS_SUCCESS) return nullptr;
        *adapter = &NewAdapter();
        Plug(*adapter);
        return Device(0);
    }

    // An adapter that lives until the driver is unloaded and the bus gone.
    mirel::sim::SimAdapter& NewAdapter() { return adapters_.emplace_back(); }

    int Plug(mirel::sim::SimAdapter* adapter) {
        const int port = bus_->Plug(adapter);
        mirel::kernel::PnpWaitIdle();
        return port;
    }

    mirel::registry::TempRegistry registry_;
    std::list<mirel::sim::SimAdapter> adapters_;
    UsbDriver driver_;
    bool loaded_ = false;
    std::unique_ptr<mirel::usb::UsbBus> bus_;
};
