// The driver's base layer: its memory pool, its millisecond clock and the
// printf-style trace entry of the signal-processing and state-machine code.
//
// Every allocation of the driver goes through SDAllocMemory/SDFreeMemory. The
// pool is one Main Pool of 1,500,000 bytes taken at driver entry, served
// first fit, each block behind a 48-byte header and followed by an 8-byte
// guard tail; when it is full a 10,240-byte emergency buffer serves, and when
// that is full too the system allocator does. Driver classes get the pool
// through SDPoolObject (their own allocation operators); the process-wide
// operator new is left alone.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/kernel/ntdef.h"

constexpr ULONG SD_ALIGNMENT = 8;
constexpr ULONG SD_MAIN_POOL_SIZE = 1500000;
constexpr ULONG SD_EMERGENCY_BUFFER_SIZE = 10240;
constexpr ULONG SD_BLOCK_HEADER_SIZE = 48;
constexpr ULONG SD_OS_BLOCK_HEADER_SIZE = 16;
constexpr ULONG SD_GUARD_LENGTH = 8;

// Header in front of every pool block; the caller's pointer is header + 48.
// Every field is 32 bits: Next is the offset of the next header from the
// start of the region (0 for the last block), the callers are return
// addresses cut to their low 32 bits.
struct SDBlockHeader {
    ULONG Size;  // requested size rounded up to 8, plus the guard length
    ULONG C1;    // caller of SDAllocMemory
    ULONG C2;    // caller of the allocation operator, else 0
    ULONG C3;
    ULONG C4;
    ULONG Flags;
    ULONG UserSize;    // the size asked for
    ULONG TailLength;  // guard length
    ULONG Reserved[3];
    ULONG Next;
};
static_assert(sizeof(SDBlockHeader) == SD_BLOCK_HEADER_SIZE);

// Header of a block of the system fallback; the caller's pointer is
// header + 16. The list of these blocks is linked through a native pointer
// kept just in front of the header; Next holds its low 32 bits.
struct SDOsBlockHeader {
    ULONG Tag;      // 0
    ULONG Size;     // as a pool block's Size
    ULONG Padding;  // bytes from the start of the system block to this header
    ULONG Next;
};
static_assert(sizeof(SDOsBlockHeader) == SD_OS_BLOCK_HEADER_SIZE);

// Driver entry: takes the Main Pool; TRUE when it exists afterwards.
BOOLEAN SDAllocMainPool();
// Unload: gives the Main Pool back (after the unfreed-blocks report).
void SDFreeMainPool();
// size bytes, 8-aligned, or nullptr (size 0, or the system refuses too).
void* SDAllocMemory(size_t size);
// Releases a pointer of SDAllocMemory from any region; nullptr is ignored.
void SDFreeMemory(void* pointer);
void SDPrintMemoryInfo(const char* title);
// Blocks linked in the Main Pool and the emergency buffer.
ULONG SDCountUnfreedBlocks();
void SDReportUnfreedBlocks();
// FALSE when a region's headers are not in ascending address order.
BOOLEAN SDCheckBlockOrder();
void SDFillTailGuard(SDBlockHeader* header);
// 0 when the guard tail is intact, else the 1-based position of the furthest
// guard byte that lost its value.
ULONG SDCheckTailGuard(const SDBlockHeader* header);

// Current use and peak use of a pool region in bytes (0 Main Pool, 1
// emergency buffer); a block counts Size + 48.
ULONG SDPoolUse(int region);
ULONG SDPoolPeak(int region);

// The layer's counters, for reports and tests.
struct SDPoolCounters {
    ULONG Blocks;      // blocks in the two pool regions
    ULONG AllocCalls;  // allocations past the size check
    ULONG FreeCalls;
    ULONG OsBlocks;  // blocks of the system fallback
};
SDPoolCounters SDGetPoolCounters();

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

// A float for a "%c%d.%06d" trace line, without floating-point formatting:
// '+' above 0, else '-', the whole part of the magnitude and its first six
// decimals, truncated. A magnitude beyond what an int holds (or infinite)
// saturates to INT_MAX.999999; NaN prints as -0.000000.
struct SDTraceFloat {
    explicit SDTraceFloat(float v) {
        sign = v > 0.0f ? '+' : '-';
        const double m = std::fabs(static_cast<double>(v));
        if (std::isnan(m)) {
            whole = 0;
            micro = 0;
        } else if (m >= 2147483648.0) {
            whole = 2147483647;
            micro = 999999;
        } else {
            whole = static_cast<int>(m);
            micro = static_cast<int>((m - whole) * 1000000.0);
        }
    }
    char sign;
    int whole;
    int micro;
};

// A trace line at level n whose format holds one "%c%d.%06d" float.
#define SD_TRACE_FLOAT(n, format, value)                  \
    do {                                                  \
        if (g_DspTraceLevel >= (n)) {                     \
            const SDTraceFloat f_(value);                 \
            SDPrint(format, f_.sign, f_.whole, f_.micro); \
        }                                                 \
    } while (0)

// The largest magnitude a float setting or threshold of the driver takes
// (levels in dB, energies, ratios); larger, infinite and NaN values are
// refused where they come in, and the previous value stays.
constexpr float kSDFloatSettingLimit = 1.0e6f;
inline bool SDFloatSettingOk(float v) {
    return std::isfinite(v) && std::fabs(v) <= kSDFloatSettingLimit;
}

// Allocation operators of the driver's classes: all memory from the pool,
// with the operator's caller recorded (C2) in the block header. As in the
// kernel nothing throws: a new-expression gives nullptr when the pool and the
// system refuse, and the object is not constructed.
struct SDPoolObject {
    static void* operator new(size_t size) noexcept;
    static void* operator new[](size_t size) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete[](void* p) noexcept;
    // Placement form stays available.
    static void* operator new(size_t, void* where) noexcept { return where; }
};

// Construct a T in pool memory (for types that do not derive from
// SDPoolObject); nullptr when the pool refuses.
template <class T, class... Args>
T* SDNew(Args&&... args) {
    static_assert(alignof(T) <= SD_ALIGNMENT, "pool blocks are 8-aligned");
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
