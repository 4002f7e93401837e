/*
 * Corrects the endpoint descriptors in the raw bytes of a configuration descriptor and prints
 * descriptors to the driver channel. PatchEndpoints writes into the caller's buffer, so a
 * configuration selected from that same buffer carries the corrected values. The three dump
 * functions change nothing: each asks the caller's channel whether to print at all, then sends its
 * lines through Field.
 */
#include "drivers/jxusbvip/device/usb_descriptors.h"

#include <algorithm>

#include "drivers/jxusbvip/base/trace.h"

ULONG PatchEndpoints(USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG bytesRead, PVOID first,
                     ULONG count) {
    if (configuration == nullptr || first == nullptr) return 0;
    auto* base = reinterpret_cast<UCHAR*>(configuration);
    // The smaller length bounds the walk: with 32 bytes read of a wTotalLength of 39, nothing from
    // byte 32 on is touched.
    UCHAR* end = base + std::min<ULONG>(bytesRead, configuration->wTotalLength);
    auto* p = static_cast<UCHAR*>(first);
    ULONG seen = 0;
    while (seen < count) {
        // The length and type bytes must both lie inside before p[0] is read; a length of 0 would
        // keep the loop on the same descriptor for ever.
        if (p < base || p + 2 > end || p[0] == 0 || p + p[0] > end) {
            TRACE_CH(g_DriverChannel, 0, "Endpoint descriptors end early (%ld of %ld)",
                     static_cast<long>(seen), static_cast<long>(count));
            break;
        }
        // An endpoint descriptor shorter than the structure is stepped over uncounted, so the
        // fields changed below lie inside the descriptor.
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            auto* e = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(p);
            // Masking first lets the comparison below ignore the upper bits: 0x13 becomes 3, an
            // interrupt endpoint, and 0x0D becomes 1, an isochronous one.
            e->bmAttributes &= USB_ENDPOINT_TYPE_MASK;
            if (e->bmAttributes == USB_ENDPOINT_TYPE_INTERRUPT && e->wMaxPacketSize == 3) {
                TRACE_CH(g_DriverChannel, 0, "Patch 03.05.98 activated (%ld)", 3L);
                e->wMaxPacketSize = 4;
            }
            ++seen;
        }
        p += p[0];
    }
    // Less than count when the descriptors ended early; patches made until then stay in the
    // buffer.
    return seen;
}

namespace {

// Takes bytes and words alike, widened to ULONG. The digits are not padded, so 0x0483 prints as
// 0x483.
void Field(const char* name, ULONG value) {
    g_DriverChannel.Print("?%s = 0x%lX", name, static_cast<unsigned long>(value));
}

}  // namespace

void DumpDeviceDescriptor(cTraceChannel& gate, const USB_DEVICE_DESCRIPTOR* d) {
    if (!gate.On(0) || d == nullptr) return;
    g_DriverChannel.Print("?-----------------Device description----------");
    Field("bLength", d->bLength);
    Field("bDescriptorType", d->bDescriptorType);
    Field("bcdUSB", d->bcdUSB);
    Field("bDeviceClass", d->bDeviceClass);
    Field("bDeviceSubClass", d->bDeviceSubClass);
    Field("bDeviceProtocol", d->bDeviceProtocol);
    Field("bMaxPacketSize0", d->bMaxPacketSize0);
    Field("idVendor", d->idVendor);
    Field("idProduct", d->idProduct);
    Field("bcdDevice", d->bcdDevice);
    Field("iManufacturer", d->iManufacturer);
    Field("iProduct", d->iProduct);
    Field("iSerialNumber", d->iSerialNumber);
    Field("bNumConfigurations", d->bNumConfigurations);
    g_DriverChannel.Print("?---------------End of Device description----");
}

void DumpConfiguration(cTraceChannel& gate, const USB_CONFIGURATION_DESCRIPTOR* c) {
    if (!gate.On(0) || c == nullptr) return;
    // Only the low 32 bits of the address are printed, also on a 64-bit system.
    g_DriverChannel.Print("?-------<<Configuration at %lX>>-----------",
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c) & 0xFFFFFFFFu));
    Field("bLength", c->bLength);
    Field("bDescriptorType", c->bDescriptorType);
    Field("wTotalLength", c->wTotalLength);
    Field("bNumInterfaces", c->bNumInterfaces);
    Field("bConfigurationValue", c->bConfigurationValue);
    Field("iConfiguration", c->iConfiguration);
    Field("bmAttributes", c->bmAttributes);
    Field("MaxPower", c->MaxPower);
    g_DriverChannel.Print("?--------------- End of configuration ----");
}

void DumpInterface(cTraceChannel& gate, const USB_INTERFACE_DESCRIPTOR* i) {
    if (!gate.On(0) || i == nullptr) return;
    g_DriverChannel.Print("?-----------<<Interface %ld>>-----------",
                          static_cast<long>(i->bInterfaceNumber));
    Field("bLength", i->bLength);
    Field("bDescriptorType", i->bDescriptorType);
    Field("bAlternateSetting", i->bAlternateSetting);
    Field("bNumEndpoints", i->bNumEndpoints);
    Field("bInterfaceClass", i->bInterfaceClass);
    Field("bInterfaceSubClass", i->bInterfaceSubClass);
    Field("bInterfaceProtocol", i->bInterfaceProtocol);
    Field("iInterface", i->iInterface);
    g_DriverChannel.Print("?--------------- End of interface ------");
}
