#include "drivers/jxusbvip/hwcard/voip_registry_reader.h"

#include <cstddef>
#include <cstring>

#include "protocol/le.h"

namespace {

constexpr size_t kMaxValueName = 64;

}  // namespace

NTSTATUS VoipRegKey::Query(const char* name, ULONG maxData, ULONG* type, ULONG* length) {
    *type = REG_NONE;
    *length = 0;
    WCHAR wide[kMaxValueName];
    size_t n = 0;
    for (; name[n] != 0 && n + 1 < kMaxValueName; ++n)
        wide[n] = static_cast<WCHAR>(static_cast<unsigned char>(name[n]));
    wide[n] = 0;
    *length = maxData < kVoipRegMaxData ? maxData : kVoipRegMaxData;
    return m_Key.QueryValue(wide, type, m_Data, length);
}

VoipRegResult VoipRegKey::ReadUpTo4(const char* name, ULONG* field, NTSTATUS* status, ULONG* type) {
    ULONG length;
    *status = Query(name, 4, type, &length);
    if (*status == STATUS_BUFFER_OVERFLOW || (NT_SUCCESS(*status) && length > 4))
        return VoipRegResult::kTooLong;
    if (!NT_SUCCESS(*status)) return VoipRegResult::kMissing;
    // The value's bytes replace the low bytes of the field.
    uint8_t bytes[4];
    mirel::le::Put32(bytes, *field);
    std::memcpy(bytes, m_Data, length);
    *field = mirel::le::Get32(bytes);
    return VoipRegResult::kOk;
}

VoipRegResult VoipRegKey::ReadDword(const char* name, ULONG* field, NTSTATUS* status) {
    ULONG type;
    const VoipRegResult result = ReadUpTo4(name, field, status, &type);
    if (result == VoipRegResult::kOk && type != REG_DWORD) return VoipRegResult::kWrongType;
    return result;
}

VoipRegResult VoipRegKey::Read4(const char* name, ULONG* field, NTSTATUS* status) {
    ULONG type;
    return ReadUpTo4(name, field, status, &type);
}

VoipRegResult VoipRegKey::ReadString(const char* name, ULONG maxBytes, char* out, size_t outSize,
                                     NTSTATUS* status) {
    if (outSize == 0) return VoipRegResult::kTooLong;
    out[0] = 0;
    ULONG type;
    ULONG length;
    *status = Query(name, maxBytes, &type, &length);
    if (*status == STATUS_BUFFER_OVERFLOW || (NT_SUCCESS(*status) && length > maxBytes))
        return VoipRegResult::kTooLong;
    if (!NT_SUCCESS(*status)) return VoipRegResult::kMissing;
    if (type != REG_SZ) return VoipRegResult::kWrongType;
    size_t n = 0;
    for (ULONG at = 0; at + 2 <= length; at += 2) {
        const uint16_t unit = mirel::le::Get16(m_Data + at);
        if (unit == 0) break;
        if (n + 1 >= outSize) {
            out[0] = 0;
            return VoipRegResult::kTooLong;
        }
        out[n++] = static_cast<char>(unit & 0xFF);
    }
    out[n] = 0;
    return VoipRegResult::kOk;
}
