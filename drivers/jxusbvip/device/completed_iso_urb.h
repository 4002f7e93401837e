// For benchmarks and fuzzing (not for the driver): an isochronous input URB
// as the bus completes it, to hand to the audio channel's input parse:
// packets packets in slots of slotSize bytes of one buffer (every byte fill
// at first), each with its length and status.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"

class CompletedIsoUrb {
  public:
    CompletedIsoUrb(ULONG packets, ULONG slotSize, uint8_t fill)
        : packets_(packets),
          slot_(slotSize),
          data_(packets * slotSize, fill),
          storage_(GetIsoUrbSize(packets)) {}

    // The URB completed anew (as the parse marks the packets it has seen):
    // each packet at its slot, successful and empty, then fill(i, packet)
    // gives it its length (and may change the rest).
    template <class Fill>
    PURB Complete(Fill fill) {
        auto* urb = reinterpret_cast<PURB>(storage_.data());
        auto& t = urb->UrbIsochronousTransfer;
        t.Hdr.Length = static_cast<USHORT>(storage_.size());
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.TransferBuffer = data_.data();
        t.TransferBufferLength = static_cast<ULONG>(data_.size());
        t.NumberOfPackets = packets_;
        for (ULONG i = 0; i < packets_; ++i) {
            t.IsoPacket[i].Offset = i * slot_;
            t.IsoPacket[i].Length = 0;
            t.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            fill(i, t.IsoPacket[i]);
        }
        return urb;
    }
    // The same with the lengths of the packets (packets entries).
    PURB Complete(const ULONG* lengths) {
        return Complete(
            [lengths](ULONG i, USBD_ISO_PACKET_DESCRIPTOR& p) { p.Length = lengths[i]; });
    }

    uint8_t* Data() { return data_.data(); }
    size_t Size() const { return data_.size(); }

  private:
    ULONG packets_;
    ULONG slot_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> storage_;
};
