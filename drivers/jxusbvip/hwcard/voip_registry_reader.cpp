/*
 * Builds registry paths, opens keys for reading and converts a value's data into a 32-bit field or
 * narrow text. OpenBelow takes its path from VoipBuildKeyPath and opens it. The typed reads go
 * through Query, which fills the object's one buffer m_Data, and they turn status, length and type
 * into a VoipRegResult. The next read overwrites that buffer, so the reads copy their result out
 * before returning.
 */
#include "drivers/jxusbvip/hwcard/voip_registry_reader.h"

#include <cstddef>
#include <cstring>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/unicode_string.h"
#include "protocol/le.h"

namespace {

constexpr size_t kMaxValueName = 64;

}  // namespace

// path ends up pointing into buffer, so buffer must outlive it. chars must stay below 32768
// because the byte size is held in a USHORT: 256 characters give 512.
NTSTATUS VoipBuildKeyPath(PCUNICODE_STRING root, const char* sub, WCHAR* buffer, USHORT chars,
                          UNICODE_STRING* path) {
    path->Buffer = buffer;
    path->Length = 0;
    path->MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
    WCHAR wideSub[64];
    size_t n = 0;
    for (; sub[n] != 0 && n + 1 < sizeof(wideSub) / sizeof(wideSub[0]); ++n)
        wideSub[n] = static_cast<WCHAR>(static_cast<unsigned char>(sub[n]));
    wideSub[n] = 0;
    // RtlCopyUnicodeString cuts a source that is too long without reporting it, so the length is
    // checked first.
    if (root == nullptr || root->Length > path->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyUnicodeString(path, root);
    NTSTATUS status = STATUS_SUCCESS;
    if (sub[0] != 0) {
        status = RtlAppendUnicodeToString(path, u"\\");
        if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(path, wideSub);
    }
    return status;
}

bool VoipRegKey::OpenBelow(PCUNICODE_STRING root, const char* sub, WCHAR* buffer, USHORT chars) {
    UNICODE_STRING path;
    NTSTATUS status = VoipBuildKeyPath(root, sub, buffer, chars, &path);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(g_CardChannel, 0, "ERROR: registry path of %s does not fit; group skipped",
                 sub[0] ? sub : "the root");
        return false;
    }
    if (g_CardChannel.On(0)) {
        char narrow[kVoipPathChars + 1];
        const size_t n = path.Length / sizeof(WCHAR);
        for (size_t i = 0; i < n && i < kVoipPathChars; ++i)
            narrow[i] = static_cast<char>(path.Buffer[i] & 0xFF);
        narrow[n < kVoipPathChars ? n : kVoipPathChars] = 0;
        g_CardChannel.Print("RegPath: %s", narrow);
    }
    status = Open(&path);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(g_CardChannel, 0, "RegKey->LastError() - %x", static_cast<unsigned>(status));
        return false;
    }
    return true;
}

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
    // STATUS_BUFFER_OVERFLOW is a warning code that NT_SUCCESS rejects, so it is tested before the
    // failure check, which would call the value missing.
    if (*status == STATUS_BUFFER_OVERFLOW || (NT_SUCCESS(*status) && length > 4))
        return VoipRegResult::kTooLong;
    if (!NT_SUCCESS(*status)) return VoipRegResult::kMissing;
    // The value's bytes replace the low bytes of the field.
    uint8_t bytes[4];
    // Starting from the field's own bytes lets a short value replace just the low ones: the single
    // byte 05 over 0x11223344 gives 0x11223305.
    mirel::le::Put32(bytes, *field);
    std::memcpy(bytes, m_Data, length);
    *field = mirel::le::Get32(bytes);
    return VoipRegResult::kOk;
}

VoipRegResult VoipRegKey::ReadDword(const char* name, ULONG* field, NTSTATUS* status) {
    ULONG type;
    const VoipRegResult result = ReadUpTo4(name, field, status, &type);
    // The field already holds the copied bytes here, so kWrongType does not mean that the old
    // value is still in place.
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
    // An odd last byte is ignored.
    for (ULONG at = 0; at + 2 <= length; at += 2) {
        const uint16_t unit = mirel::le::Get16(m_Data + at);
        if (unit == 0) break;
        // One byte is held back for the NUL; text that does not fit is emptied rather than cut.
        if (n + 1 >= outSize) {
            out[0] = 0;
            return VoipRegResult::kTooLong;
        }
        out[n++] = static_cast<char>(unit & 0xFF);
    }
    out[n] = 0;
    return VoipRegResult::kOk;
}
