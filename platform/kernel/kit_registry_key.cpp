/*
 * Keeps one registry key open and moves values in and out of it through the Zw registry calls.
 * Opening by path, from a constructor or later, ends in the UNICODE_STRING overload of Initialize,
 * which closes the key held before and records the outcome in status_. While no key is open the
 * value methods return that stored status without a kernel call, so a caller who skipped checking
 * the open still learns why it failed. The typed overloads convert their data and then go through
 * the raw QueryValue and WriteValue.
 */
#include "platform/kernel/kit_registry_key.h"

#include <cstring>
#include <vector>

#include "platform/kernel/object.h"
#include "platform/kernel/unicode_string.h"
#include "platform/winbase/code_page.h"

KRegistryKey::KRegistryKey(PCWSTR path, ACCESS_MASK access, bool create) {
    // A constructor cannot return the result, so it stays in status_ for LastError().
    Initialize(path, access, create);
}

KRegistryKey::KRegistryKey(PCUNICODE_STRING path, ACCESS_MASK access, bool create) {
    Initialize(path, access, create);
}

KRegistryKey::KRegistryKey(HANDLE handle)
    : handle_(handle), status_(handle ? STATUS_SUCCESS : STATUS_INVALID_HANDLE) {}

KRegistryKey::~KRegistryKey() {
    Close();
}

void KRegistryKey::Close() {
    if (handle_ != nullptr) ZwClose(handle_);
    // Reset, so that a second Close, or the destructor after a Close, does not close the same
    // handle again.
    handle_ = nullptr;
    status_ = STATUS_INVALID_HANDLE;
}

NTSTATUS KRegistryKey::Initialize(PCWSTR path, ACCESS_MASK access, bool create) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    return Initialize(&name, access, create);
}

NTSTATUS KRegistryKey::Initialize(PCUNICODE_STRING path, ACCESS_MASK access, bool create) {
    // Must come before the open, which overwrites handle_: the old handle would be lost and never
    // closed.
    Close();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status_ = create ? ZwCreateKey(&handle_, access, &attributes, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, nullptr)
                     : ZwOpenKey(&handle_, access, &attributes);
    // IsValid() and the value methods test handle_ alone, so a failed open has to leave it null.
    if (!NT_SUCCESS(status_)) handle_ = nullptr;
    return status_;
}

NTSTATUS KRegistryKey::QueryValue(PCWSTR name, PULONG type, PVOID data, PULONG length) {
    if (handle_ == nullptr) return status_;
    // Null data with *length 0 is allowed: it asks for the type and length only.
    if (length == nullptr || (data == nullptr && *length != 0)) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    constexpr ULONG kFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // Room for the fixed part, the caller's length and one byte more: for *length 4 that is 12 + 4
    // + 1 = 17 bytes.
    std::vector<uint8_t> buffer(kFixed + *length + 1);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(handle_, &value_name, KeyValuePartialInformation,
                                      buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    // An overflow still fills in the fixed part, so type and full length can be reported below.
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (type) *type = info->Type;
    // Compared before *length is overwritten. The test is needed even on success: because of the
    // spare byte, a 5-byte value fits the 17-byte buffer but not the caller's 4 bytes.
    bool fits = info->DataLength <= *length;
    *length = info->DataLength;
    if (!fits) return STATUS_BUFFER_OVERFLOW;
    // An empty value skips the copy, as data may be null then.
    if (info->DataLength) std::memcpy(data, info->Data, info->DataLength);
    return STATUS_SUCCESS;
}

NTSTATUS KRegistryKey::QueryValue(PCWSTR name, ULONG& value) {
    ULONG type = REG_NONE;
    ULONG data = 0;
    ULONG length = sizeof data;
    NTSTATUS status = QueryValue(name, &type, &data, &length);
    // The value is longer than 4 bytes, so it cannot be the REG_DWORD asked for.
    if (status == STATUS_BUFFER_OVERFLOW) return STATUS_OBJECT_TYPE_MISMATCH;
    if (!NT_SUCCESS(status)) return status;
    if (type != REG_DWORD || length != sizeof data) return STATUS_OBJECT_TYPE_MISMATCH;
    value = data;
    return STATUS_SUCCESS;
}

NTSTATUS KRegistryKey::WriteValue(PCWSTR name, ULONG type, const void* data, ULONG size) {
    if (handle_ == nullptr) return status_;
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    return ZwSetValueKey(handle_, &value_name, 0, type, const_cast<void*>(data), size);
}

NTSTATUS KRegistryKey::WriteValue(PCWSTR name, ULONG value) {
    // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return WriteValue(name, REG_DWORD, bytes, sizeof bytes);
}

NTSTATUS KRegistryKey::WriteValue(PCWSTR name, PCWSTR text) {
    // The + 1 takes in the terminator, so an empty text still writes one character; a null text
    // writes a value of no bytes.
    size_t chars = text ? mirel::kernel::WideLength(text) + 1 : 0;
    std::vector<uint8_t> bytes = mirel::win32::Utf16ToLeBytes(std::u16string_view(text, chars));
    return WriteValue(name, REG_SZ, bytes.data(), static_cast<ULONG>(bytes.size()));
}

NTSTATUS KRegistryKey::DeleteValue(PCWSTR name) {
    if (handle_ == nullptr) return status_;
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    return ZwDeleteValueKey(handle_, &value_name);
}
