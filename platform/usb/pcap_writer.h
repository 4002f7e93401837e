// A usbmon-style capture file: pcap with link type 220 (the 64-byte Linux
// usbmon header), one record per URB submission ('S') and completion ('C'),
// time-stamped with the bus's virtual time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/usb/usb.h"

namespace mirel::usb {

class PcapWriter {
  public:
    static constexpr uint32_t kLinkType = 220;
    static constexpr uint32_t kHeaderSize = 64;
    static constexpr uint32_t kIsoDescriptorSize = 16;

    enum class Kind : uint8_t { Submit = 'S', Complete = 'C' };
    enum class Transfer : uint8_t { Iso = 0, Interrupt = 1, Control = 2, Bulk = 3 };

    // One record. setup is null for data transfers; iso lists the packets.
    struct Record {
        uint64_t id = 0;
        Kind kind = Kind::Submit;
        Transfer transfer = Transfer::Control;
        uint8_t endpoint = 0;  // with direction bit
        uint8_t device = 1;
        int32_t status = 0;
        uint32_t urbLength = 0;
        const USB_SETUP_PACKET* setup = nullptr;
        const uint8_t* data = nullptr;
        uint32_t dataLength = 0;
        int32_t startFrame = 0;
        const USBD_ISO_PACKET_DESCRIPTOR* iso = nullptr;
        uint32_t isoCount = 0;
        uint32_t transferFlags = 0;
        int32_t interval = 0;
    };

    PcapWriter() = default;
    ~PcapWriter() { Close(); }
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    // time_us: virtual time of the record in microseconds.
    void Write(const Record& record, int64_t time_us);

    // The 64-byte usbmon header of a record (for tests and fuzzing).
    static void EncodeHeader(uint8_t out[kHeaderSize], const Record& record, int64_t time_us,
                             uint32_t captured);

  private:
    std::FILE* file_ = nullptr;
};

}  // namespace mirel::usb
