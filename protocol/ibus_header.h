// iBusMessageHeader: the 28-byte header of every bus message, and the frame
// header on the adapter service's I/O manager pipe (followed by Size - 28
// data bytes). Encoded field by field, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

struct iBusMessageHeader {
    uint32_t Size;     // 28 + data bytes that follow
    uint32_t Address;  // routing value
    uint32_t Id;       // message kind
    uint32_t Param0;
    uint32_t Param1;
    uint32_t Param2;
    uint32_t Param3;
};

namespace mirel::protocol {

constexpr size_t kIBusHeaderSize = 28;
static_assert(sizeof(iBusMessageHeader) == kIBusHeaderSize);

void IBusHeaderEncode(const iBusMessageHeader& header, uint8_t out[kIBusHeaderSize]);
// False (header cleared) when fewer than 28 bytes are given.
bool IBusHeaderDecode(const uint8_t* in, size_t len, iBusMessageHeader& header);

}  // namespace mirel::protocol
