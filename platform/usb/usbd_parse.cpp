/*
 * Walks the packed descriptors of a USB configuration and returns the first interface descriptor
 * that meets the given criteria, where -1 accepts any value.
 */
#include "platform/usb/usb.h"

// The buffer must hold all wTotalLength bytes, since the bounds below come from that field. A
// start_position that points at a match returns the same match again, so a caller looking for the
// next one passes the address just past it.
PVOID USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                          PVOID start_position, LONG interface_number,
                                          LONG alternate_setting, LONG interface_class,
                                          LONG interface_sub_class, LONG interface_protocol) {
    if (configuration == nullptr) return nullptr;
    auto* base = reinterpret_cast<UCHAR*>(configuration);
    UCHAR* end = base + configuration->wTotalLength;
    auto* p = start_position ? static_cast<UCHAR*>(start_position) : base;
    if (p < base || p >= end) return nullptr;
    // Both the length and the type byte must lie before end to be read.
    while (p + 2 <= end) {
        const UCHAR length = p[0];
        // A length of 0 would keep p in place forever.
        if (length < 2 || p + length > end) return nullptr;  // malformed: stop
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* d = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(p);
            if ((interface_number == -1 || d->bInterfaceNumber == interface_number) &&
                (alternate_setting == -1 || d->bAlternateSetting == alternate_setting) &&
                (interface_class == -1 || d->bInterfaceClass == interface_class) &&
                (interface_sub_class == -1 || d->bInterfaceSubClass == interface_sub_class) &&
                (interface_protocol == -1 || d->bInterfaceProtocol == interface_protocol))
                return d;
        }
        p += length;
    }
    return nullptr;
}
