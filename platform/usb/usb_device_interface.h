// The device interface the bus gives each device it reports, as a hub does:
// registered under the USB device class when the device starts, so that a
// driver or a program finds the device by class (IoGetDeviceInterfaces).
// Plug and Play disables it when the device is removed; its registration
// stays and is enabled again at the device's next start.
#pragma once

#include "platform/kernel/device.h"
#include "platform/kernel/pnp.h"

namespace mirel::usb {

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Registers pdo's interface of the USB device class and enables it; the
// status of the first step that failed. PASSIVE_LEVEL.
NTSTATUS EnableUsbDeviceInterface(PDEVICE_OBJECT pdo);

}  // namespace mirel::usb
