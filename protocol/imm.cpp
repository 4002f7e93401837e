/*
 * Moves an IMM between its struct and its 620 wire bytes, and builds the cleared records that
 * senders fill in.
 */
#include "protocol/imm.h"

#include <cstring>

#include "protocol/le.h"

namespace mirel::protocol {

void ImmEncode(const IMM& imm, uint8_t out[kImmSize]) {
    le::Put32(out + kImmOffType, imm.Type);
    le::Put32(out + kImmOffMessage, imm.Message);
    le::Put32(out + kImmOffInfo, imm.Info);
    // The text fields are copied at their full 32 bytes, not as C strings, so bytes behind a
    // terminator travel too and a full field carries no terminator.
    std::memcpy(out + kImmOffStr1, imm.Str1, kImmStrSize);
    std::memcpy(out + kImmOffStr2, imm.Str2, kImmStrSize);
    std::memcpy(out + kImmOffStr3, imm.Str3, kImmStrSize);
    std::memcpy(out + kImmOffData, imm.Data, kImmDataSize);
}

bool ImmDecode(const uint8_t* in, size_t len, IMM& imm) {
    imm = ImmZero();
    // The length must match exactly: the record has a fixed size, so a longer buffer is refused as
    // well.
    if (in == nullptr || len != kImmSize) return false;
    imm.Type = le::Get32(in + kImmOffType);
    imm.Message = le::Get32(in + kImmOffMessage);
    imm.Info = le::Get32(in + kImmOffInfo);
    std::memcpy(imm.Str1, in + kImmOffStr1, kImmStrSize);
    std::memcpy(imm.Str2, in + kImmOffStr2, kImmStrSize);
    std::memcpy(imm.Str3, in + kImmOffStr3, kImmStrSize);
    std::memcpy(imm.Data, in + kImmOffData, kImmDataSize);
    return true;
}

IMM ImmZero() {
    IMM imm;
    std::memset(&imm, 0, sizeof(imm));
    return imm;
}

IMM ImmEvent(uint32_t type, uint32_t message, uint32_t info) {
    IMM imm = ImmZero();
    imm.Type = type;
    imm.Message = message;
    imm.Info = info;
    return imm;
}

}  // namespace mirel::protocol
