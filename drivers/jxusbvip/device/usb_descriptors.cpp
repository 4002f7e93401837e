#include "drivers/jxusbvip/device/usb_descriptors.h"

#include <algorithm>

#include "drivers/jxusbvip/base/trace.h"

ULONG PatchEndpoints(USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG bytesRead, PVOID first,
                     ULONG count) {
    if (configuration == nullptr || first == nullptr) return 0;
    auto* base = reinterpret_cast<UCHAR*>(configuration);
    UCHAR* end = base + std::min<ULONG>(bytesRead, configuration->wTotalLength);
    auto* p = static_cast<UCHAR*>(first);
    ULONG seen = 0;
    while (seen < count) {
        if (p < base || p + 2 > end || p[0] == 0 || p + p[0] > end) {
            TRACE_CH(g_DriverChannel, 0, "Endpoint descriptors end early (%ld of %ld)",
                     static_cast<long>(seen), static_cast<long>(count));
            break;
        }
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            auto* e = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(p);
            e->bmAttributes &= USB_ENDPOINT_TYPE_MASK;
            if (e->bmAttributes == USB_ENDPOINT_TYPE_INTERRUPT && e->wMaxPacketSize == 3) {
                TRACE_CH(g_DriverChannel, 0, "Patch 03.05.98 activated (%ld)", 3L);
                e->wMaxPacketSize = 4;
            }
            ++seen;
        }
        p += p[0];
    }
    return seen;
}
