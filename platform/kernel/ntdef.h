// Basic kernel types and status codes, at the widths the drivers expect.
#pragma once

#include <cstddef>
#include <cstdint>

using CHAR = char;
using CCHAR = char;
using UCHAR = uint8_t;
using SHORT = int16_t;
using CSHORT = int16_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using NTSTATUS = int32_t;
using KIRQL = uint8_t;
using PKIRQL = KIRQL*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PCHAR = CHAR*;
using PCSTR = const CHAR*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using HANDLE = void*;
using PHANDLE = HANDLE*;

// Wide characters are 16 bits, as the drivers' byte counts expect; write
// literals as u"...".
using WCHAR = char16_t;
using PWCH = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;

// Two views of the same 64 bits, low half first. The sign sits in HighPart: -5,000,000 has
// HighPart -1 and LowPart 0xFFB3B4C0.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// The unsigned counterpart: 0x100000002 has HighPart 1 and LowPart 2.
union ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// A counted wide string: Length and MaximumLength in bytes, Buffer not
// necessarily terminated.
struct UNICODE_STRING {
    // Excludes a terminator: u"AB" has Length 4. Being 16 bits wide, it limits a string to 32,767
    // characters.
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Names the object that an open or create call works on. It holds only a pointer to the name, so
// the string must live until that call is done.
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Single bits, combined with |: case-insensitive with a kernel handle is 0x240.
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

// Sets all six fields, so the structure may come in uninitialized.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security_descriptor) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->Attributes = attributes;
    p->ObjectName = name;
    p->SecurityDescriptor = security_descriptor;
    p->SecurityQualityOfService = nullptr;
}

// Processor mode of a request or a wait.
using KPROCESSOR_MODE = CCHAR;
// Unscoped, so its values convert to KPROCESSOR_MODE without a cast.
enum MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// The paged types are the odd values, 1 and 5. Paged memory may be touched only below
// DISPATCH_LEVEL; what a DPC or a spin lock holder uses has to come from a nonpaged type.
enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

// Access rights.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// The required rights together with SYNCHRONIZE: 0x000F0000 | 0x00100000.
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
// The generic rights take the top four bits and stand for a set of specific rights that depends on
// the object's type.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
// The low 16 bits mean something different for each object type: 0x0001 is FILE_READ_DATA on a
// file but EVENT_QUERY_STATE on an event.
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
// Comes to 0x001F01FF.
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
// Comes to 0x001FFFFF, with each of the 16 type-specific bits set.
constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// The same value as STATUS_SUCCESS: a wait on one object that is satisfied reports plain success.
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = 0x00000080;
constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
// Positive, like STATUS_PENDING, so NT_SUCCESS accepts both. Code that must know whether a wait
// was satisfied has to compare with STATUS_SUCCESS.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
// From 0x80000000 up the codes lie beyond the range of int32_t, hence the casts; they turn
// negative, so 0xC0000001 becomes -1073741823.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = static_cast<NTSTATUS>(0xC0000046);
constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = static_cast<NTSTATUS>(0xC0000047);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = static_cast<NTSTATUS>(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009D);
constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = static_cast<NTSTATUS>(0xC0000106);
constexpr NTSTATUS STATUS_INVALID_DEVICE_OBJECT_PARAMETER = static_cast<NTSTATUS>(0xC000025E);
constexpr NTSTATUS STATUS_IMAGE_ALREADY_LOADED = static_cast<NTSTATUS>(0xC000010E);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = static_cast<NTSTATUS>(0xC000014C);
constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = static_cast<NTSTATUS>(0xC000014D);
constexpr NTSTATUS STATUS_KEY_DELETED = static_cast<NTSTATUS>(0xC000017C);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
// A warning, not an error: a call may have delivered part of its data. NT_SUCCESS still rejects
// it, so callers who can use that part test for it by name.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);

// Tests the sign bit, which warnings (0x8...) and errors (0xC...) have set: 0x00000102 passes,
// 0x80000005 does not.
constexpr bool NT_SUCCESS(NTSTATUS s) {
    return s >= 0;
}

// The levels are ordered, so code may compare them with < and >.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 31;
