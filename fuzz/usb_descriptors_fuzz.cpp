// A configuration descriptor as an adapter returns it, walked as the USB
// driver's start walks it: the kept copy's wTotalLength cut to the bytes
// that came back, every interface found in turn and the endpoint
// descriptors behind it repaired.
//
// Input: the descriptor's bytes (at most 65535). Checked: the walk ends,
// each interface found lies inside the bytes and starts after the previous
// one, and the repair sees no more endpoints than the interface names.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/usb_descriptors.h"
#include "fuzz/fuzz_support.h"
#include "platform/usb/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) return 0;
    // The copy of exactly the bytes read, so a read past them is seen.
    std::vector<uint8_t> bytes(data, data + size);
    auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
    if (config->wTotalLength > size) config->wTotalLength = static_cast<USHORT>(size);
    g_DriverChannel.m_Level = -1;  // the walk's traces off
    const uint8_t* end = bytes.data() + config->wTotalLength;
    PVOID position = config;
    const uint8_t* previous = nullptr;
    for (;;) {
        auto* found = static_cast<USB_INTERFACE_DESCRIPTOR*>(
            USBD_ParseConfigurationDescriptorEx(config, position, -1, -1, -1, -1, -1));
        if (found == nullptr) break;
        const auto* at = reinterpret_cast<const uint8_t*>(found);
        MIREL_FUZZ_CHECK(at + sizeof *found <= end && at + found->bLength <= end);
        MIREL_FUZZ_CHECK(previous == nullptr || at > previous);
        previous = at;
        const ULONG seen =
            PatchEndpoints(config, static_cast<ULONG>(size),
                           reinterpret_cast<UCHAR*>(found) + found->bLength, found->bNumEndpoints);
        MIREL_FUZZ_CHECK(seen <= found->bNumEndpoints);
        position = reinterpret_cast<UCHAR*>(found) + found->bLength;
    }
    return 0;
}
