// The driver kit's registry key: one open key, its values read and written
// through the kernel's registry calls. The key is closed with the object.
//
// Drivers read values with QueryValue (type, length and data, the partial
// information of the kernel call) and decide themselves what a value of the
// wrong type or length means; LastError() keeps the status of the open.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/zw_registry.h"

class KRegistryKey {
  public:
    // Not open: LastError() is STATUS_INVALID_HANDLE.
    KRegistryKey() = default;
    // Opens (create: creates when missing) the key of a full name,
    // "\Registry\Machine\...", without regard to case.
    explicit KRegistryKey(PCWSTR path, ACCESS_MASK access = KEY_READ, bool create = false);
    explicit KRegistryKey(PCUNICODE_STRING path, ACCESS_MASK access = KEY_READ,
                          bool create = false);
    // Takes over a key handle opened elsewhere; the object closes it.
    explicit KRegistryKey(HANDLE handle);
    ~KRegistryKey();
    KRegistryKey(const KRegistryKey&) = delete;
    KRegistryKey& operator=(const KRegistryKey&) = delete;

    NTSTATUS Initialize(PCWSTR path, ACCESS_MASK access = KEY_READ, bool create = false);
    NTSTATUS Initialize(PCUNICODE_STRING path, ACCESS_MASK access = KEY_READ, bool create = false);
    void Close();

    bool IsValid() const { return handle_ != nullptr; }
    HANDLE Handle() const { return handle_; }
    // Status of the last open (STATUS_SUCCESS while the key is open).
    NTSTATUS LastError() const { return status_; }

    // A value's type and data: *length is the buffer's size on entry and the
    // data's length on return. A value longer than the buffer gives
    // STATUS_BUFFER_OVERFLOW with type and length set and nothing copied; a
    // missing one STATUS_OBJECT_NAME_NOT_FOUND.
    NTSTATUS QueryValue(PCWSTR name, PULONG type, PVOID data, PULONG length);
    // A REG_DWORD of exactly 4 bytes; another type or length gives
    // STATUS_OBJECT_TYPE_MISMATCH and leaves value as it was.
    NTSTATUS QueryValue(PCWSTR name, ULONG& value);

    NTSTATUS WriteValue(PCWSTR name, ULONG value);  // REG_DWORD
    NTSTATUS WriteValue(PCWSTR name, PCWSTR text);  // REG_SZ with its terminator
    NTSTATUS WriteValue(PCWSTR name, ULONG type, const void* data, ULONG size);
    NTSTATUS DeleteValue(PCWSTR name);

  private:
    HANDLE handle_ = nullptr;
    NTSTATUS status_ = STATUS_INVALID_HANDLE;
};
