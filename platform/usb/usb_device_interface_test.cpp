// Each device the bus reports has its interface of the USB device class,
// found by class and device: enabled while the device runs, still
// registered (not active) after it is gone, and enabled for the device that
// comes back on the same port.
#include "platform/usb/usb_device_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_bus.h"

namespace mirel::usb {
namespace {

// The class the function driver is registered under; it is a different GUID from the interface
// class that Links searches.
constexpr GUID kClass = {
    0x6D1C5E20, 0x4A7B, 0x4F31, {0x8C, 0x55, 0x19, 0xE2, 0x0B, 0x77, 0x3A, 0x41}};

// A device that answers its descriptor and nothing else.
class Descriptor final : public UsbBackEnd {
  public:
    // The vendor and product numbers become the device ID USB\VID_1234&PID_5678, the text the test
    // registers its driver for; with other numbers the driver would not match.
    std::vector<uint8_t> DeviceDescriptor() const override {
        USB_DEVICE_DESCRIPTOR d{};
        d.bLength = sizeof d;
        d.bDescriptorType = 1;
        d.idVendor = 0x1234;
        d.idProduct = 0x5678;
        d.bNumConfigurations = 1;
        std::vector<uint8_t> out(sizeof d);
        std::memcpy(out.data(), &d, sizeof d);
        return out;
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override { return {}; }
    void BeginFrame(uint32_t) override {}
    void EndFrame(uint32_t) override {}
    Handshake Control(const USB_SETUP_PACKET&, uint8_t*, uint32_t*) override {
        return Handshake::Stall;
    }
    Handshake SetConfiguration(uint8_t) override { return Handshake::Stall; }
    Handshake SetInterface(uint8_t, uint8_t) override { return Handshake::Stall; }
    Handshake In(uint8_t, uint8_t*, uint32_t, uint32_t*) override { return Handshake::Stall; }
    Handshake Out(uint8_t, const uint8_t*, uint32_t) override { return Handshake::Stall; }
    void IsoMissed(uint8_t) override {}
    bool TakeRemoteWakeup() override { return false; }
};

// A function driver that passes every request down to the bus device.
PDEVICE_OBJECT g_lower = nullptr;

NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    // Minor code and lower device are read before the call, because the IRP may be completed and
    // gone once IoCallDriver returns.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    PDEVICE_OBJECT lower = g_lower;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    // Removal goes down the stack first; only then does this driver detach and delete its own
    // device.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        g_lower = nullptr;
    }
    return status;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT device = nullptr;
        const NTSTATUS s = IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(s)) return s;
        // One global holds the lower device, so the test can run only one device at a time and
        // must let a removal finish before the next plug.
        g_lower = IoAttachDeviceToDeviceStack(device, pdo);
        // The I/O manager clears this flag only for devices created in DriverEntry, so a device
        // made in AddDevice clears it itself.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    };
    return STATUS_SUCCESS;
}

// Returns the links of the interface class as separate strings; a null pdo searches all devices.
std::vector<std::u16string> Links(PDEVICE_OBJECT pdo, ULONG flags) {
    PWSTR list = nullptr;
    EXPECT_EQ(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_USB_DEVICE, pdo, flags, &list),
              STATUS_SUCCESS);
    std::vector<std::u16string> out;
    if (list == nullptr) return out;
    // The list is strings ending in NUL, closed by an empty one: for "ab", "cd" the pointer stands
    // at 0, 3 and 6, where it reads NUL and stops.
    for (PWSTR p = list; *p != 0; p += out.back().size() + 1) out.emplace_back(p);
    ExFreePool(list);
    return out;
}

TEST(UsbDeviceInterface, EnabledWhileTheDeviceRunsAndKeptForItsReturn) {
    mirel::clock::UseVirtual(0);
    PDRIVER_OBJECT function = nullptr;
    ASSERT_EQ(
        mirel::kernel::LoadDriver(u"\\Driver\\UsbInterfaceTest", FunctionEntry, nullptr, &function),
        STATUS_SUCCESS);
    // Registered before the plug, so that the driver is already known when the device is
    // enumerated.
    mirel::kernel::PnpRegisterDriver(u"USB\\VID_1234&PID_5678", function, kClass);
    // The third part, 1, is the instance ID, which Port::QueryId makes from the port number; that
    // is why the same port gives the same link again.
    const std::u16string link =
        u"\\??\\USB#VID_1234&PID_5678#1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
    {
        // The inner scope destroys the bus before the driver is unregistered and unloaded.
        UsbBus bus(u"\\Device\\USBFDO-I");
        Descriptor device;
        const int port = bus.Plug(&device);
        mirel::kernel::PnpWaitIdle();
        PDEVICE_OBJECT pdo = bus.PhysicalDevice(port);
        ASSERT_TRUE(mirel::kernel::PnpIsStarted(pdo));
        EXPECT_EQ(Links(pdo, 0), std::vector<std::u16string>{link});

        bus.Unplug(port);
        mirel::kernel::PnpWaitIdle();
        // Searched without a device, since the unplugged one's object can no longer be used as a
        // filter.
        EXPECT_EQ(Links(nullptr, 0), std::vector<std::u16string>{});
        EXPECT_EQ(Links(nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
                  std::vector<std::u16string>{link});

        // Back on the same port: the same interface, the new device's.
        ASSERT_EQ(bus.Plug(&device), port);
        mirel::kernel::PnpWaitIdle();
        // Read again, because the returned device has its own device object.
        pdo = bus.PhysicalDevice(port);
        EXPECT_EQ(Links(pdo, 0), std::vector<std::u16string>{link});
        bus.Unplug(port);
        mirel::kernel::PnpWaitIdle();
    }
    mirel::kernel::PnpUnregisterDriver(function);
    EXPECT_EQ(mirel::kernel::UnloadDriver(function), STATUS_SUCCESS);
    mirel::clock::UseReal();
}

}  // namespace
}  // namespace mirel::usb
