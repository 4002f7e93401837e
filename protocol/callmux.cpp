/*
 * Packs and unpacks the fixed callmux header as little-endian 32-bit fields, gives the block size
 * for a property number, and tells whether a buffer holds the data its header announces. A
 * receiver decodes the header first, then asks for the payload check with the same buffer length,
 * because decoding does not look at DataLen.
 */
#include "protocol/callmux.h"

#include "protocol/le.h"

namespace mirel::protocol {

size_t CallmuxPropertyBlockSize(uint32_t property) {
    switch (property) {
        case 0:
            return 176;
        case 1:
            return kCallmuxNodeProperty1Size;
        case 2:
            return 72;
        case 3:
            return 244;
        case 4:
            return 24;
        // Zero means an unknown property, as no known one has an empty block.
        default:
            return 0;
    }
}

void CallmuxHeaderEncode(const CallmuxHeader& header, uint8_t out[kCallmuxHeaderSize]) {
    le::Put32(out + kCallmuxOffCmd, header.Cmd);
    le::Put32(out + kCallmuxOffHandle, header.Handle);
    le::Put32(out + kCallmuxOffKind, header.Kind);
    le::Put32(out + kCallmuxOffP1, header.P1);
    le::Put32(out + kCallmuxOffP2, header.P2);
    le::Put32(out + kCallmuxOffP3, header.P3);
    le::Put32(out + kCallmuxOffP4, header.P4);
    le::Put32(out + kCallmuxOffDataLen, header.DataLen);
}

bool CallmuxHeaderDecode(const uint8_t* in, size_t len, CallmuxHeader& header) {
    // Cleared before the length check, so a failed decode leaves zeros and not values from an
    // earlier message.
    header = CallmuxHeader{};
    if (in == nullptr || len < kCallmuxHeaderSize) return false;
    header.Cmd = le::Get32(in + kCallmuxOffCmd);
    header.Handle = le::Get32(in + kCallmuxOffHandle);
    header.Kind = le::Get32(in + kCallmuxOffKind);
    header.P1 = le::Get32(in + kCallmuxOffP1);
    header.P2 = le::Get32(in + kCallmuxOffP2);
    header.P3 = le::Get32(in + kCallmuxOffP3);
    header.P4 = le::Get32(in + kCallmuxOffP4);
    header.DataLen = le::Get32(in + kCallmuxOffDataLen);
    return true;
}

bool CallmuxPayloadFits(const CallmuxHeader& header, size_t len) {
    // The first test must come first: with a shorter len the unsigned subtraction would wrap to a
    // huge number. Subtracting also avoids adding to DataLen, which could overflow where size_t
    // has 32 bits. With 10 bytes after the header, a DataLen of 10 fits and 11 does not.
    return len >= kCallmuxHeaderSize && len - kCallmuxHeaderSize >= header.DataLen;
}

}  // namespace mirel::protocol
