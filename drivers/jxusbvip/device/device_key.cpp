/*
 * Opens a device's registry keys in two ways. DeviceKey takes the driver key handle from the PnP
 * manager and reads DWORD values through a table query, whose callback copies a value only when
 * type and length fit. ClassKey builds the full path of the key as text and opens it by that name.
 * A failed DeviceKey keeps a null handle and its status, which later queries return, so callers
 * can use the object without checking it first.
 */
#include "drivers/jxusbvip/device/device_key.h"

#include <cstring>
#include <string>

#include "platform/kernel/pnp.h"
#include "platform/kernel/unicode_string.h"

namespace {

// Narrow text of a wide name for the trace lines.
std::string Narrow(PCWSTR text) {
    std::string out;
    // A null name gives an empty text, and the cap bounds the work on a name with no end in sight.
    for (size_t i = 0; text != nullptr && text[i] != 0 && i < kTraceLineMax; ++i)
        out.push_back(static_cast<char>(text[i] & 0xFF));
    return out;
}

}  // namespace

DeviceKey::DeviceKey(PDEVICE_OBJECT physical_device) : m_Trace("DRK") {
    if (physical_device == nullptr) {
        m_Status = STATUS_INVALID_DEVICE_OBJECT_PARAMETER;
        return;
    }
    m_Status =
        IoOpenDeviceRegistryKey(physical_device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &m_Key);
    // The handle is forced back to null because the destructor and QueryDword test only the
    // handle, not the status.
    if (!NT_SUCCESS(m_Status)) m_Key = nullptr;
}

DeviceKey::~DeviceKey() {
    if (m_Key != nullptr) ZwClose(m_Key);
}

NTSTATUS DeviceKey::OnQuery(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                            PVOID entry) {
    // The callback is static: the object comes through the query's context and the target variable
    // through the table entry.
    auto* self = static_cast<DeviceKey*>(context);
    TRACE_CH(self->m_Trace, 2, "OnQuery %s, type %lXh, length %ld", Narrow(name).c_str(),
             static_cast<unsigned long>(type), static_cast<long>(length));
    if (type == REG_DWORD && length == sizeof(ULONG)) {
        std::memcpy(entry, data, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    if (type == REG_SZ) TRACE_CH(self->m_Trace, 0, "Query REG_SZ is not implemented");
    // The refusal becomes the status of the whole query, and the target variable has not been
    // touched.
    return STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS DeviceKey::QueryDword(PCWSTR subkey, PCWSTR name, ULONG* value) {
    if (m_Key == nullptr) {
        TRACE_CH(m_Trace, 0, "Query failed");
        return m_Status;
    }
    // The table is the query's own: the worker's reads and every request's
    // run at once, and each value goes only to the variable that asked.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // The first entry only steps into the subkey, the second reads the value, and the zeroed third
    // ends the table.
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(subkey);
    table[1].QueryRoutine = OnQuery;
    table[1].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[1].Name = const_cast<PWSTR>(name);
    table[1].EntryContext = value;
    table[1].DefaultType = REG_DWORD;
    table[1].DefaultData = value;
    table[1].DefaultLength = sizeof(ULONG);
    // Without a subkey the query starts at the second entry, so the name is looked up in the key
    // itself.
    const NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(m_Key),
                               subkey != nullptr ? &table[0] : &table[1], this, nullptr);
    TRACE_CH(m_Trace, 1, "Query %s\\%s = %lXh, status %lX", Narrow(subkey).c_str(),
             Narrow(name).c_str(), static_cast<unsigned long>(*value),
             static_cast<unsigned long>(static_cast<ULONG>(status)));
    return status;
}

ULONG DeviceKey::ReadDword(const char* name, ULONG def) {
    WCHAR wide[64] = {};
    // The bound keeps the last of the 64 characters zero, so a name is cut after 63.
    for (size_t i = 0; name != nullptr && name[i] != '\0' && i + 1 < std::size(wide); ++i)
        wide[i] = static_cast<unsigned char>(name[i]);
    ULONG value = def;
    if (!NT_SUCCESS(QueryDword(nullptr, wide, &value))) return def;
    return value;
}

bool ClassKey::Open(PDEVICE_OBJECT physical_device, cTraceChannel& channel) {
    // Opening again starts from a closed key and an empty path, as the appends below add to
    // whatever is there.
    Close();
    m_Path.Length = 0;
    m_PathBuffer[0] = 0;
    WCHAR name[kDriverKeyNameBytes / sizeof(WCHAR)] = {};
    ULONG length = 0;
    // The size given is one character short of the buffer, so the name stays terminated.
    NTSTATUS status = IoGetDeviceProperty(physical_device, DevicePropertyDriverKeyName,
                                          sizeof name - sizeof(WCHAR), name, &length);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(channel, 0, "Registry Error %lX",
                 static_cast<unsigned long>(static_cast<ULONG>(status)));
        return false;
    }
    const PCWSTR root = g_bWin98 ? u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"
                                 : u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    status = RtlAppendUnicodeToString(&m_Path, root);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&m_Path, u"\\Class\\");
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&m_Path, name);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(channel, 0, "Class path does not fit %ld characters",
                 static_cast<long>(kPathChars));
        m_Path.Length = 0;
        m_PathBuffer[0] = 0;
        return false;
    }
    // The path's maximum length leaves out the last element, so a full path of 256 characters puts
    // the zero at index 256, still inside the buffer.
    m_PathBuffer[m_Path.Length / sizeof(WCHAR)] = 0;
    status = Initialize(&m_Path, KEY_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(channel, 0, "Registry Error %lX",
                 static_cast<unsigned long>(static_cast<ULONG>(status)));
        return false;
    }
    return true;
}
