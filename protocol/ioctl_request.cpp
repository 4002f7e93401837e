/*
 * Encodes and decodes the 32-byte device request header field by field, prepares one for sending,
 * and checks buffer lengths against it.
 */
#include "protocol/ioctl_request.h"

#include "protocol/le.h"

namespace mirel::protocol {

void IoctlHeaderEncode(const IoctlRequestHeader& header, uint8_t out[kIoctlHeaderSize]) {
    le::Put32(out + kIoctlOffCode, header.Code);
    le::Put32(out + kIoctlOffLength, header.Length);
    le::Put32(out + kIoctlOffReserved, header.Reserved);
    // The signed Status travels as its two's complement bits: -1 is sent as four 0xFF bytes, and
    // decoding casts it back.
    le::Put32(out + kIoctlOffStatus, static_cast<uint32_t>(header.Status));
    le::Put32(out + kIoctlOffParam1, header.Param1);
    le::Put32(out + kIoctlOffParam2, header.Param2);
    le::Put32(out + kIoctlOffParam3, header.Param3);
    le::Put32(out + kIoctlOffParam4, header.Param4);
}

bool IoctlHeaderDecode(const uint8_t* in, size_t len, IoctlRequestHeader& header) {
    header = IoctlRequestHeader{};
    if (in == nullptr || len < kIoctlHeaderSize) return false;
    header.Code = le::Get32(in + kIoctlOffCode);
    header.Length = le::Get32(in + kIoctlOffLength);
    header.Reserved = le::Get32(in + kIoctlOffReserved);
    header.Status = static_cast<int32_t>(le::Get32(in + kIoctlOffStatus));
    header.Param1 = le::Get32(in + kIoctlOffParam1);
    header.Param2 = le::Get32(in + kIoctlOffParam2);
    header.Param3 = le::Get32(in + kIoctlOffParam3);
    header.Param4 = le::Get32(in + kIoctlOffParam4);
    return true;
}

IoctlRequestHeader IoctlHeaderForSend(uint32_t code, uint32_t length, uint32_t param1,
                                      uint32_t param2, uint32_t param3, uint32_t param4) {
    // The values are matched to the fields by position, so this list must follow the struct's
    // declaration order.
    return IoctlRequestHeader{code, length, 0, -1, param1, param2, param3, param4};
}

bool IoctlLengthsMatch(const IoctlRequestHeader& header, size_t in_len, size_t out_len) {
    // Length is widened before the addition so that the sum cannot wrap: 0xFFFFFFFF + 32 stays
    // 4294967327 instead of becoming 31, which a 31-byte buffer would match.
    const uint64_t want = uint64_t{header.Length} + kIoctlHeaderSize;
    return in_len == want && out_len == want;
}

}  // namespace mirel::protocol
