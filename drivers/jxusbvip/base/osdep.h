// The driver's base layer: its memory pool, its millisecond clock and the
// printf-style trace entry of the signal-processing and state-machine code.
//
// Every allocation of the driver goes through SDAllocMemory/SDFreeMemory.
// Driver classes get the pool through SDPoolObject (their own allocation
// operators); the process-wide operator new is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/kernel/ntdef.h"

BOOLEAN SDAllocMainPool();
void SDFreeMainPool();
void* SDAllocMemory(size_t size);
void SDFreeMemory(void* pointer);
void SDPrintMemoryInfo(const char* title);
ULONG SDCountUnfreedBlocks();
void SDReportUnfreedBlocks();
BOOLEAN SDCheckBlockOrder();

// Current use of a pool region in bytes (0 Main Pool, 1 emergency buffer).
ULONG SDPoolUse(int region);
ULONG SDPoolPeak(int region);

// The driver's millisecond clock (platform/clock's performance counter).
int64_t GetTimeInMs();

// Trace entry of the DSP and state-machine code; callers test
// g_DspTraceLevel first (see SD_TRACE).
void SDPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The level that the DSP and state-machine code test before SDPrint.
extern LONG g_DspTraceLevel;

// A trace line of the DSP and state-machine code at level n: formatted only
// when the DSP trace level is n or more.
#define SD_TRACE(n, ...)                                  \
    do {                                                  \
        if (g_DspTraceLevel >= (n)) SDPrint(__VA_ARGS__); \
    } while (0)

// Allocation operators of the driver's classes: all memory from the pool,
// with the operator's caller recorded in the block header.
struct SDPoolObject {
    static void* operator new(size_t size);
    static void* operator new[](size_t size);
    static void operator delete(void* p) noexcept;
    static void operator delete[](void* p) noexcept;
    // Placement form stays available.
    static void* operator new(size_t, void* where) noexcept { return where; }
};

// Construct a T in pool memory (for types that do not derive from
// SDPoolObject); nullptr when the pool refuses.
template <class T, class... Args>
T* SDNew(Args&&... args) {
    void* p = SDAllocMemory(sizeof(T));
    if (p == nullptr) return nullptr;
    return ::new (p) T(std::forward<Args>(args)...);
}

template <class T>
void SDDelete(T* object) {
    if (object == nullptr) return;
    object->~T();
    SDFreeMemory(object);
}
