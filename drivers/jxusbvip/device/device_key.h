// The adapter's registry keys: the device key object ("DRK"), through which
// the device reads its DWORD options from its driver (software) key, and the
// class-key object, the same key opened by its full path under the class
// branch, whose path is the device's registry path and through which the
// device writes its status values ("Version.SW", "Version.HW", ...).
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/device.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/zw_registry.h"

class DeviceKey {
  public:
    // Opens the driver key of physical_device (none: 0xC000025E).
    explicit DeviceKey(PDEVICE_OBJECT physical_device);
    ~DeviceKey();
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;

    // One REG_DWORD of exactly 4 bytes relative to the key (below subkey when
    // given) into *value; *value is the default and stays when the value is
    // missing or has another type or length (refused: 0xC0000024). Any thread
    // at PASSIVE_LEVEL, several at once: each query has its own table.
    NTSTATUS QueryDword(PCWSTR subkey, PCWSTR name, ULONG* value);
    // The value, or def when it is missing or unreadable.
    ULONG ReadDword(const char* name, ULONG def);

    NTSTATUS Status() const { return m_Status; }
    HANDLE Handle() const { return m_Key; }

    cTraceChannel m_Trace;

  private:
    static NTSTATUS OnQuery(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                            PVOID entry);

    NTSTATUS m_Status;
    HANDLE m_Key = nullptr;
};

class ClassKey : public KRegistryKey {
  public:
    static constexpr ULONG kPathChars = 256;
    static constexpr ULONG kDriverKeyNameBytes = 512;

    ClassKey() { m_Path.Buffer = m_PathBuffer; }
    ClassKey(const ClassKey&) = delete;
    ClassKey& operator=(const ClassKey&) = delete;

    // Opens ...\Control\Class\<driver key name> of physical_device (the
    // Services branch on the Windows 98 family). A path that would not fit
    // its 256 characters fails with a trace on channel.
    bool Open(PDEVICE_OBJECT physical_device, cTraceChannel& channel);
    // The key's full path ("\Registry\Machine\System\...\Class\{...}\0000"),
    // empty while not open.
    PCUNICODE_STRING Path() const { return &m_Path; }
    PCWSTR PathText() const { return m_PathBuffer; }

  private:
    UNICODE_STRING m_Path{0, sizeof m_PathBuffer - sizeof(WCHAR), nullptr};
    WCHAR m_PathBuffer[kPathChars + 1] = {};
};
