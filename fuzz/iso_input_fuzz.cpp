// The adapter driver's audio channel parsing an input URB as the bus hands it
// back: packet statuses, lengths and offsets as the adapter and the bus left
// them, and the captured bytes.
//
// Input: byte 0 picks the packet count (1-80); then per packet three bytes:
// the status (0 done, 1 an error, 2 pending, 3 done and parsed), the length
// and an offset shift (0: the packet's own slot of 64 bytes); the rest of the
// input fills the URB's data. After the parse two ticks take blocks out.
// Property: the input FIFO never holds more than its queue size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/jxusbvip/device/completed_iso_urb.h"
#include "drivers/jxusbvip/device/testing/iso_channel_rig.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"

namespace {

IsoChannelRig& Rig() {
    static IsoChannelRig* rig = [] {
        mirel::clock::UseVirtual(0);
        auto* r = new IsoChannelRig();
        r->channel->m_Trace.m_Level = -1;
        r->channel->Setup(9600, 96, 20);
        return r;
    }();
    return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    IsoChannelRig& rig = Rig();
    const ULONG packets = data[0] % 80 + 1;
    size_t at = 1;
    constexpr ULONG kSlot = 64;
    CompletedIsoUrb completed(packets, kSlot, 0);
    static const USBD_STATUS kStatus[4] = {USBD_STATUS_SUCCESS, USBD_STATUS_XACT_ERROR,
                                           USBD_STATUS_PENDING, USBD_STATUS_PENDING};
    PURB urb = completed.Complete([&](ULONG i, USBD_ISO_PACKET_DESCRIPTOR& p) {
        uint8_t s = 0, length = 0, shift = 0;
        if (at + 3 <= size) {
            s = data[at], length = data[at + 1], shift = data[at + 2];
            at += 3;
        }
        p.Status = kStatus[s % 4];
        p.Length = length;
        p.Offset = i * kSlot + shift * 37u;
    });
    for (size_t i = 0; i < completed.Size() && at < size; ++i) completed.Data()[i] = data[at++];
    const ULONG held = rig.channel->ParseInputUrb(urb);
    MIREL_FUZZ_CHECK(held <= rig.channel->QueueSize());
    for (int i = 0; i < 2; ++i) {
        ULONG flags = 0;
        rig.channel->OnInterrupt(ISO_SYNTHETIC_INTERRUPT, &flags);
    }
    return 0;
}
