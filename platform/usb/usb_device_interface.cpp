/*
 * Asks the system for the device's link name, enables the interface under it, and frees the name's
 * buffer whether or not enabling worked.
 */
#include "platform/usb/usb_device_interface.h"

#include "platform/kernel/pool.h"

namespace mirel::usb {

NTSTATUS EnableUsbDeviceInterface(PDEVICE_OBJECT pdo) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_USB_DEVICE, nullptr, &link);
    if (!NT_SUCCESS(status)) return status;
    status = IoSetDeviceInterfaceState(&link, TRUE);
    ExFreePool(link.Buffer);
    return status;
}

}  // namespace mirel::usb
