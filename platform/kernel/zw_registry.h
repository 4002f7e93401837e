// The kernel's registry calls, over the same store as the programs' Win32
// calls (platform/winbase/registry_store.h).
//
// Key names are full object names: "\Registry\Machine\..." is
// HKEY_LOCAL_MACHINE, "\Registry\User\..." HKEY_USERS; or names relative to
// an open key (OBJECT_ATTRIBUTES::RootDirectory). Names ignore case. Key
// handles are kernel handles, closed with ZwClose. Every call runs at
// PASSIVE_LEVEL only.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"
#include "platform/winbase/registry_store.h"

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

// The fixed part is 12 bytes; the data follows at Data.
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes);
// Disposition (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition);
// Only KeyValuePartialInformation is kept. *ResultLength is always the size
// the full answer needs. A buffer shorter than the fixed part gives
// STATUS_BUFFER_TOO_SMALL; one that holds the fixed part but not the data
// gives STATUS_BUFFER_OVERFLOW with the fixed part filled and no data.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// Stores exactly DataSize bytes of Data with its type.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

// ---- RtlQueryRegistryValues ------------------------------------------------

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                 ULONG ValueLength, PVOID Context,
                                                 PVOID EntryContext);

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;

constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_SERVICES = 1;
constexpr ULONG RTL_REGISTRY_CONTROL = 2;
constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
constexpr ULONG RTL_REGISTRY_USER = 5;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

// Runs the table over the key named by RelativeTo and Path (with
// RTL_REGISTRY_HANDLE, Path is an open key handle). The table ends at an entry
// whose QueryRoutine and Name are both null. For each entry:
// - RTL_QUERY_REGISTRY_SUBKEY: the following entries read the key Name below
//   the starting key (STATUS_OBJECT_NAME_NOT_FOUND when it is missing);
//   RTL_QUERY_REGISTRY_TOPKEY goes back to the starting key.
// - a Name: the routine is called with the value (a REG_MULTI_SZ once per
//   string as REG_SZ, a REG_EXPAND_SZ as REG_SZ, unexpanded, unless
//   RTL_QUERY_REGISTRY_NOEXPAND). A missing value calls it with the default
//   when DefaultType is not REG_NONE; otherwise it is skipped, or the call
//   fails with STATUS_OBJECT_NAME_NOT_FOUND for RTL_QUERY_REGISTRY_REQUIRED.
//   RTL_QUERY_REGISTRY_DIRECT copies a value of at most 4 bytes into
//   EntryContext instead (longer ones give STATUS_NOT_IMPLEMENTED);
//   RTL_QUERY_REGISTRY_DELETE deletes the value once read.
// - no Name: the routine is called for every value of the key, or once
//   without a value for RTL_QUERY_REGISTRY_NOVALUE.
// The first failure of a routine ends the call with its status.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);

namespace mirel::kernel {

// NTSTATUS for a Win32 error of the registry store.
NTSTATUS RegistryStatus(DWORD win32_error);

}  // namespace mirel::kernel
