#include "drivers/jxusbvip/device/usb_lower_device.h"

#include <cstddef>
#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"

USB_INTERFACE_DESCRIPTOR* USBLowerDevice::NextInterface(PVOID position, PVOID* next) {
    USB_CONFIGURATION_DESCRIPTOR* config = ConfigurationDescriptor();
    auto* found = static_cast<USB_INTERFACE_DESCRIPTOR*>(USBD_ParseConfigurationDescriptorEx(
        config, position ? position : config, -1, -1, -1, -1, -1));
    if (next != nullptr) *next = found ? reinterpret_cast<UCHAR*>(found) + found->bLength : nullptr;
    return found;
}

NTSTATUS USBLowerDevice::AddInterface(USB_INTERFACE_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG pipes = descriptor->bNumEndpoints;
    const USHORT length = GetInterfaceInformationSize(pipes);
    auto* info = static_cast<USBD_INTERFACE_INFORMATION*>(SDAllocMemory(length));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(info, 0, length);
    info->Length = length;
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    auto* first = reinterpret_cast<UCHAR*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    for (ULONG i = 0; i < pipes; ++i) {
        USBD_PIPE_INFORMATION pipe{};
        pipe.MaximumTransferSize = 8192;
        std::memcpy(first + i * sizeof pipe, &pipe, sizeof pipe);
    }
    AppendInterface({info, descriptor});
    return STATUS_SUCCESS;
}

void USBLowerDevice::ClearInterfaceList() {
    for (const InterfaceEntry& e : TakeInterfaces()) SDFreeMemory(e.info);
}

NTSTATUS USBLowerDevice::Unconfigure() {
    cTraceChannel trace("KUsbLowerDevice");
    const NTSTATUS status = DeconfigureDevice();
    TRACE_CH(trace, 0, "Clean up interfaces list...");
    ClearInterfaceList();
    TRACE_CH(trace, 0, "Clean configured interfaces array...");
    TRACE_CH(trace, 0, "Done.");
    return status;
}

void USBLowerDevice::Release() {
    ClearInterfaceList();
    ReleaseLower();
}
