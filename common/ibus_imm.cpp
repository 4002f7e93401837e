/*
 * Turns the fixed-size IMM into the shorter bus form and back. Packing walks kParts, copies the
 * parts that hold a nonzero byte and records each one as a flag, which travels in Param3;
 * unpacking walks the same table and uses those flags to put the parts back. Unpacking checks that
 * the data covers all flagged parts before it copies the first. Posting is a conversion followed
 * by iBusPostMessage and the release of the local reference.
 */
#include "common/ibus_imm.h"

#include <cstring>

#include "common/log.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kIBusHeaderSize;
using mirel::protocol::kImmDataSize;
using mirel::protocol::kImmStrSize;

struct Part {
    uint32_t flag;
    size_t offset;  // in the IMM
    size_t size;
};

// The order here is the order of the parts in the data. Parts carry no offset or length of their
// own there, so packing and unpacking must both follow this table.
constexpr Part kParts[] = {
    {IMM_PART_STR1, offsetof(IMM, Str1), kImmStrSize},
    {IMM_PART_STR2, offsetof(IMM, Str2), kImmStrSize},
    {IMM_PART_STR3, offsetof(IMM, Str3), kImmStrSize},
    {IMM_PART_DATA, offsetof(IMM, Data), kImmDataSize},
};

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace

uint32_t iBusInterMessagePackIMM(const IMM* imm, const uint32_t* extra, uint8_t* data,
                                 uint32_t* flags) {
    uint32_t length = 0;
    *flags = 0;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(imm);
    for (const Part& part : kParts) {
        // The whole field is tested, so a nonzero byte behind a string's terminator also makes the
        // part travel.
        if (AllZero(raw + part.offset, part.size)) continue;
        std::memcpy(data + length, raw + part.offset, part.size);
        length += static_cast<uint32_t>(part.size);
        *flags |= part.flag;
    }
    if (extra != nullptr) {
        mirel::le::Put32(data + length, *extra);
        length += 4;
        *flags |= IMM_PART_EXTRA;
    }
    return length;
}

iBusMessage* iBusInterMessageConvertIMMToBus(iBus* bus, uint32_t address, uint32_t id,
                                             const uint32_t* extra, const IMM* imm) {
    if (imm == nullptr) return nullptr;
    // Room for 640 - 28 = 612 bytes: 3 * 32 + 512 + 4, which is every part plus the extra value.
    uint8_t data[kImmBusMaxSize - kIBusHeaderSize];
    uint32_t flags = 0;
    const uint32_t length = iBusInterMessagePackIMM(imm, extra, data, &flags);
    const uint32_t params[4] = {imm->Type, imm->Message, imm->Info, flags};
    iBusMessage* m = iBusMessageCreate(bus, address, id, params, 4, data, length);
    if (m == nullptr) return nullptr;
    if (length > 0) {
        LogMessage("NOTE: ConvertIMMToBus: IMM (%d bytes) => iBus (%d + %d = %d bytes)",
                   static_cast<int>(sizeof(IMM)), static_cast<int>(kIBusHeaderSize),
                   static_cast<int>(length), static_cast<int>(kIBusHeaderSize + length));
    } else {
        LOG_TRACE("iBusInterMessageConvertIMMToBus: IMM (%d bytes) => iBus with no Data (%d)",
                  static_cast<int>(sizeof(IMM)), static_cast<int>(kIBusHeaderSize));
    }
    return m;
}

int iBusInterMessageConvertBusToIMM(const iBusMessageHeader* header, const uint8_t* data,
                                    uint32_t data_length, IMM* imm, uint32_t* extra) {
    if (header == nullptr || imm == nullptr) return 0;
    *imm = mirel::protocol::ImmZero();
    imm->Type = header->Param0;
    imm->Message = header->Param1;
    imm->Info = header->Param2;
    if (header->Size == kIBusHeaderSize) return 1;
    // Only the bytes both the header and the caller vouch for are read.
    uint32_t available =
        header->Size > kIBusHeaderSize ? static_cast<uint32_t>(header->Size - kIBusHeaderSize) : 0;
    // The smaller of the two lengths counts, and null data counts as 0 bytes.
    if (data == nullptr || data_length < available) available = data == nullptr ? 0 : data_length;
    const uint32_t flags = header->Param3;
    size_t needed = (flags & IMM_PART_EXTRA) != 0 ? 4 : 0;
    for (const Part& part : kParts) {
        if ((flags & part.flag) != 0) needed += part.size;
    }
    // With Size 60 and Str1 and Str2 flagged, 64 bytes are needed but 32 available, so the result
    // is 0. By then imm has already been cleared and given its Type, Message and Info.
    if (header->Size < kIBusHeaderSize || needed > available) return 0;
    uint8_t* raw = reinterpret_cast<uint8_t*>(imm);
    size_t pos = 0;
    for (const Part& part : kParts) {
        if ((flags & part.flag) == 0) continue;
        std::memcpy(raw + part.offset, data + pos, part.size);
        pos += part.size;
    }
    // After the loop pos is just behind the last flagged part, where the extra value sits. Without
    // the flag *extra keeps the caller's value.
    if ((flags & IMM_PART_EXTRA) != 0 && extra != nullptr) *extra = mirel::le::Get32(data + pos);
    return 1;
}

int iBusInterMessageConvertBusToIMM(const iBusMessage* message, IMM* imm, uint32_t* extra) {
    if (message == nullptr) return 0;
    return iBusInterMessageConvertBusToIMM(&message->Header, iBusMessageGetData(message),
                                           iBusMessageGetDataLength(message), imm, extra);
}

int iBusPostIMM(iBus* bus, uint32_t address, uint32_t id, const uint32_t* extra, const IMM* imm) {
    iBusMessage* m = iBusInterMessageConvertIMMToBus(bus, address, id, extra, imm);
    if (m == nullptr) return 0;
    int r = iBusPostMessage(bus, m, nullptr);
    // Drops the reference from the conversion whether or not the post succeeded; r already holds
    // the result.
    iBusMessageRelease(bus, m);
    return r;
}
