/*
 * Writes USB traffic to a pcap file, laying out all multi-byte fields low byte first whatever the
 * host's order. Open writes the file header, after which Write appends one self-contained record
 * per call; without an open file it does nothing. EncodeHeader uses no object state, so it also
 * works alone.
 */
#include "platform/usb/pcap_writer.h"

#include <cstring>
#include <vector>

namespace mirel::usb {

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool PcapWriter::Open(const std::string& path) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    uint8_t h[24];
    // The pcap magic number: readers tell the file's byte order from it, and this value also means
    // microsecond time stamps.
    Put32(h, 0xA1B2C3D4);
    Put16(h + 4, 2);
    Put16(h + 6, 4);
    Put32(h + 8, 0);
    Put32(h + 12, 0);
    Put32(h + 16, 65535);
    Put32(h + 20, kLinkType);
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
        // Leaves the writer closed, so later Write calls are ignored rather than adding records
        // after a broken header.
        Close();
        return false;
    }
    return true;
}

void PcapWriter::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void PcapWriter::EncodeHeader(uint8_t out[kHeaderSize], const Record& r, int64_t time_us,
                              uint32_t captured) {
    std::memset(out, 0, kHeaderSize);
    Put64(out, r.id);
    out[8] = static_cast<uint8_t>(r.kind);
    out[9] = static_cast<uint8_t>(r.transfer);
    out[10] = r.endpoint;
    out[11] = r.device;
    Put16(out + 12, 1);                      // bus number
    out[14] = r.setup != nullptr ? 0 : '-';  // setup present
    // Zero says data follow; otherwise a character gives the direction: endpoint 0x81 yields '<',
    // 0x02 yields '>'.
    out[15] = r.dataLength != 0 ? 0 : (r.endpoint & 0x80 ? '<' : '>');
    Put64(out + 16, static_cast<uint64_t>(time_us / 1'000'000));
    Put32(out + 24, static_cast<uint32_t>(time_us % 1'000'000));
    Put32(out + 28, static_cast<uint32_t>(r.status));
    Put32(out + 32, r.urbLength);
    Put32(out + 36, captured);
    // Bytes 40 to 47 serve either the setup packet or the isochronous counts; a setup packet takes
    // precedence.
    if (r.setup != nullptr) {
        out[40] = r.setup->bmRequestType;
        out[41] = r.setup->bRequest;
        Put16(out + 42, r.setup->wValue);
        Put16(out + 44, r.setup->wIndex);
        Put16(out + 46, r.setup->wLength);
    } else if (r.transfer == Transfer::Iso) {
        uint32_t errors = 0;
        for (uint32_t i = 0; i < r.isoCount; ++i)
            if (r.iso[i].Status < 0) ++errors;
        Put32(out + 40, errors);
        Put32(out + 44, r.isoCount);
    }
    Put32(out + 48, static_cast<uint32_t>(r.interval));
    Put32(out + 52, static_cast<uint32_t>(r.startFrame));
    Put32(out + 56, r.transferFlags);
    Put32(out + 60, r.transfer == Transfer::Iso ? r.isoCount : 0);
}

void PcapWriter::Write(const Record& r, int64_t time_us) {
    if (file_ == nullptr) return;
    const uint32_t isoBytes = r.transfer == Transfer::Iso ? r.isoCount * kIsoDescriptorSize : 0;
    // Packet descriptors count as captured data. Three isochronous packets with 100 data bytes
    // give 48 + 100 = 148; the record's length fields then say 212, and 228 bytes are written with
    // the 16-byte record header.
    const uint32_t captured = isoBytes + r.dataLength;
    std::vector<uint8_t> rec(16 + kHeaderSize + captured);
    Put32(rec.data(), static_cast<uint32_t>(time_us / 1'000'000));
    Put32(rec.data() + 4, static_cast<uint32_t>(time_us % 1'000'000));
    Put32(rec.data() + 8, kHeaderSize + captured);
    Put32(rec.data() + 12, kHeaderSize + captured);
    EncodeHeader(rec.data() + 16, r, time_us, captured);
    uint8_t* p = rec.data() + 16 + kHeaderSize;
    // Fills 12 of each descriptor's 16 bytes; the last 4 stay zero from the vector. Afterwards p
    // stands where the data begin.
    for (uint32_t i = 0; i < isoBytes / kIsoDescriptorSize; ++i, p += kIsoDescriptorSize) {
        Put32(p, static_cast<uint32_t>(r.iso[i].Status));
        Put32(p + 4, r.iso[i].Offset);
        Put32(p + 8, r.iso[i].Length);
    }
    if (r.dataLength) std::memcpy(p, r.data, r.dataLength);
    std::fwrite(rec.data(), 1, rec.size(), file_);
}

}  // namespace mirel::usb
