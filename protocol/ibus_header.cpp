/*
 * Converts the 28-byte bus header to and from little-endian bytes; both directions must keep the
 * same field order.
 */
#include "protocol/ibus_header.h"

#include "protocol/le.h"

namespace mirel::protocol {

void IBusHeaderEncode(const iBusMessageHeader& h, uint8_t out[kIBusHeaderSize]) {
    const uint32_t fields[7] = {h.Size, h.Address, h.Id, h.Param0, h.Param1, h.Param2, h.Param3};
    for (size_t i = 0; i < 7; ++i) le::Put32(out + 4 * i, fields[i]);
}

bool IBusHeaderDecode(const uint8_t* in, size_t len, iBusMessageHeader& h) {
    // Clearing comes before the length check, so a refused buffer leaves zeros instead of the
    // caller's earlier values.
    h = iBusMessageHeader{};
    if (in == nullptr || len < kIBusHeaderSize) return false;
    h.Size = le::Get32(in);
    h.Address = le::Get32(in + 4);
    h.Id = le::Get32(in + 8);
    h.Param0 = le::Get32(in + 12);
    h.Param1 = le::Get32(in + 16);
    h.Param2 = le::Get32(in + 20);
    h.Param3 = le::Get32(in + 24);
    return true;
}

}  // namespace mirel::protocol
