// An isochronous input URB as the bus completes it, for benchmarks of the
// driver's input parse: packets packets in slots of slotSize bytes of one
// buffer (every byte fill), each with its length and success.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"

namespace mirel::bench {

class CompletedIsoUrb {
  public:
    CompletedIsoUrb(ULONG packets, ULONG slotSize, uint8_t fill)
        : packets_(packets),
          slot_(slotSize),
          data_(packets * slotSize, fill),
          storage_(GetIsoUrbSize(packets)) {}

    // The URB completed anew with lengths (packets entries), as the parse
    // marks the packets it has seen.
    PURB Complete(const ULONG* lengths) {
        auto* urb = reinterpret_cast<PURB>(storage_.data());
        auto& t = urb->UrbIsochronousTransfer;
        t.Hdr.Length = static_cast<USHORT>(storage_.size());
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.TransferBuffer = data_.data();
        t.TransferBufferLength = static_cast<ULONG>(data_.size());
        t.NumberOfPackets = packets_;
        for (ULONG i = 0; i < packets_; ++i) {
            t.IsoPacket[i].Offset = i * slot_;
            t.IsoPacket[i].Length = lengths[i];
            t.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
        return urb;
    }

  private:
    ULONG packets_;
    ULONG slot_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> storage_;
};

}  // namespace mirel::bench
