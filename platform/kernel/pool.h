// Pool allocation and the kernel debugger's print.
//
// Every block carries its tag and size, so tests can ask what a tag still
// holds and a double free or a free with the wrong tag is reported at once.
// Paged pool may be asked for only up to APC_LEVEL, non-paged pool up to
// DISPATCH_LEVEL.
#pragma once

#include <cstdarg>
#include <cstring>

#include "platform/kernel/ntdef.h"

// A pool tag from its four characters as written, e.g. PoolTag("Ddk ").
constexpr ULONG PoolTag(const char (&t)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}

// nullptr when the pool refuses (see mirel::kernel::FailPoolAllocations).
PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T size);
void ExFreePool(PVOID block);
void ExFreePoolWithTag(PVOID block, ULONG tag);

// Prints to the kernel debugger (see mirel::kernel::SetDbgPrintSink).
ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
// KdPrint((format, ...)): DbgPrint in debug builds, nothing otherwise.
#ifdef NDEBUG
#define KdPrint(args) ((void)0)
#else
#define KdPrint(args) DbgPrint args
#endif

inline void RtlZeroMemory(void* d, SIZE_T n) {
    std::memset(d, 0, n);
}
inline void RtlFillMemory(void* d, SIZE_T n, UCHAR v) {
    std::memset(d, v, n);
}
inline void RtlCopyMemory(void* d, const void* s, SIZE_T n) {
    std::memcpy(d, s, n);
}
inline void RtlMoveMemory(void* d, const void* s, SIZE_T n) {
    std::memmove(d, s, n);
}
// Number of leading bytes that are equal.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
    auto pa = static_cast<const UCHAR*>(a);
    auto pb = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && pa[i] == pb[i]) ++i;
    return i;
}

namespace mirel::kernel {

// Blocks still allocated with tag (any tag when tag is 0).
ULONG PoolBlocksOutstanding(ULONG tag = 0);
// Makes the next count allocations fail (0 ends it); for failure tests.
void FailPoolAllocations(ULONG count);

// Where DbgPrint's text goes (one formatted text per call, at most 511
// characters); nullptr restores the default, standard error.
using DbgPrintSink = void (*)(const char* text);
DbgPrintSink SetDbgPrintSink(DbgPrintSink sink);

}  // namespace mirel::kernel
