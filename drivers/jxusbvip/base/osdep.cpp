/*
 * Serves memory first fit from the main region, then from a static emergency buffer, then from
 * malloc, and on release finds out from the address which of them owns the block. Each region is
 * one list of headers kept inside the memory itself; free space is not recorded but follows from
 * the gaps between neighbouring blocks. The lists, counters and the list of system blocks live in
 * one shared state that is reached through PoolLock. Until SDAllocMainPool has succeeded, and
 * again after SDFreeMainPool, requests start at the emergency buffer. The allocation operators
 * hand their caller's address to SDAllocMemory through a thread-local slot.
 */
#include "drivers/jxusbvip/base/osdep.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/clock/clock.h"
#include "platform/kernel/irql.h"

LONG g_DspTraceLevel = 0;

namespace {

// A pool region: a list of headers in address order starting at its sentinel
// (start), with free space wherever one block's end and the next header (or
// the region's end) leave room.
struct Region {
    uint8_t* start = nullptr;
    uint8_t* end = nullptr;
    explicit operator bool() const { return start != nullptr; }
};

// The pool numbers index the use and peak arrays and the region list of the report, so they must
// stay 0 and 1.
constexpr int kMainPool = 0;
constexpr int kEmergency = 1;
constexpr uintptr_t kAlign = SD_ALIGNMENT;
// A gap is measured from the start of a header, so it must hold that header as well as the new
// one.
constexpr ULONG kTwoHeaders = 2 * SD_BLOCK_HEADER_SIZE;
constexpr uint8_t kGuardFirstByte = 0xAB;

alignas(SD_ALIGNMENT) uint8_t g_emergencyBuffer[SD_EMERGENCY_BUFFER_SIZE];

struct PoolState {
    // The pointer malloc returned, kept for std::free because the region's start may have been
    // aligned upwards.
    uint8_t* mainRaw = nullptr;
    Region main;
    Region emergency;  // start null until first used
    SDOsBlockHeader* osHead = nullptr;
    ULONG osCount = 0;
    ULONG blocks = 0;
    ULONG allocCalls = 0;
    ULONG freeCalls = 0;
    ULONG use[2] = {0, 0};
    ULONG peak[2] = {0, 0};
    // The IRQL the lock holder came from. It is shared, so it is written after the lock is taken
    // and read before the lock is released.
    KIRQL lockIrql = PASSIVE_LEVEL;
};
PoolState g;

// The pool lock: a spin lock taken at DISPATCH_LEVEL, and a count of callers
// at or below DISPATCH_LEVEL that are inside or waiting. Callers above
// DISPATCH_LEVEL never take the lock: they give up while anyone is busy.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
std::atomic<int> g_busy{0};

// Set by the allocation operators around their call of SDAllocMemory: the
// operator's caller, recorded as C2.
thread_local uintptr_t t_operatorCaller = 0;

// Rounds up to the next multiple of 8: 0x1003 becomes 0x1008, and 0x1008 stays as it is.
uint8_t* Aligned(uint8_t* p) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kAlign - 1) &
                                      ~(kAlign - 1));
}
ULONG Truncated(const void* address) {
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(address));
}

SDBlockHeader* Sentinel(const Region& r) {
    return reinterpret_cast<SDBlockHeader*>(r.start);
}
ULONG OffsetOf(const Region& r, const SDBlockHeader* h) {
    return static_cast<ULONG>(reinterpret_cast<const uint8_t*>(h) - r.start);
}
// The next header, or null after the last one. A damaged link (one that
// points backwards or outside the region) also ends the list, so that no
// walk leaves the region or runs in circles.
SDBlockHeader* NextOf(const Region& r, const SDBlockHeader* h) {
    // The regular end mark 0 is caught here too, since no header has an offset below 0.
    if (h->Next <= OffsetOf(r, h)) return nullptr;
    // A whole header must fit between the link's target and the region's end, or reading its
    // fields would leave the region.
    if (h->Next > static_cast<size_t>(r.end - r.start) - SD_BLOCK_HEADER_SIZE) return nullptr;
    return reinterpret_cast<SDBlockHeader*>(r.start + h->Next);
}
uint8_t* UserPointer(SDBlockHeader* h) {
    return reinterpret_cast<uint8_t*>(h) + SD_BLOCK_HEADER_SIZE;
}

// The sentinel is a header of Size 0, so the first block goes directly behind its 48 bytes and the
// searches need no special case for an empty list.
void WriteSentinel(const Region& r) {
    SDBlockHeader* s = Sentinel(r);
    *s = SDBlockHeader{};
}

// Sets the buffer up on first use. It changes shared state, so the caller must hold the pool lock.
Region& EmergencyRegion() {
    if (!g.emergency) {
        g.emergency.start = Aligned(g_emergencyBuffer);
        g.emergency.end = g_emergencyBuffer + SD_EMERGENCY_BUFFER_SIZE;
        WriteSentinel(g.emergency);
    }
    return g.emergency;
}

class PoolLock {
  public:
    PoolLock() {
        high_ = KeGetCurrentIrql() > DISPATCH_LEVEL;
        if (high_) {
            // A caller this high may have interrupted the lock holder on the same processor, where
            // spinning would never end; it looks at the count and does not wait.
            usable_ = g_busy.load(std::memory_order_acquire) == 0;
            return;
        }
        // The count rises before the IRQL and the lock are touched, so that a caller above
        // DISPATCH_LEVEL also sees those still waiting.
        g_busy.fetch_add(1, std::memory_order_acq_rel);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        while (g_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        g.lockIrql = old;
    }
    ~PoolLock() {
        if (high_) return;
        // Copied out first, because the next holder overwrites the shared value as soon as the
        // flag is clear.
        KIRQL old = g.lockIrql;
        g_lock.clear(std::memory_order_release);
        KeLowerIrql(old);
        g_busy.fetch_sub(1, std::memory_order_acq_rel);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    // False above DISPATCH_LEVEL while another caller is busy.
    bool Usable() const { return usable_; }

  private:
    bool high_ = false;
    bool usable_ = true;
};

// First header h of the region with room behind its block for a new header
// and need bytes; null when there is none.
SDBlockHeader* FindFirstFit(const Region& r, ULONG need) {
    SDBlockHeader* next;
    for (SDBlockHeader* h = Sentinel(r); h != nullptr; h = next) {
        next = NextOf(r, h);
        const uint8_t* limit = next ? reinterpret_cast<const uint8_t*>(next) : r.end;
        const ptrdiff_t gap = limit - reinterpret_cast<const uint8_t*>(h);
        // A request of 10 bytes has need 24. Behind the empty sentinel that takes a gap of 0 + 24
        // + 96 = 120 bytes: sentinel to 48, new header to 96, block to 120. The sum is 64-bit so
        // that a need close to 4 GB cannot wrap and seem to fit.
        if (gap >= static_cast<ptrdiff_t>(uint64_t{h->Size} + need + kTwoHeaders)) return h;
    }
    return nullptr;
}

void* PlaceBlock(int pool, const Region& r, SDBlockHeader* h, ULONG need, size_t size, uintptr_t c1,
                 uintptr_t c2) {
    auto* b = reinterpret_cast<SDBlockHeader*>(UserPointer(h) + h->Size);
    b->Size = need;
    b->UserSize = static_cast<ULONG>(size);
    b->TailLength = SD_GUARD_LENGTH;
    // The guard is placed from UserSize and TailLength, so both must be set before this call.
    SDFillTailGuard(b);
    // The new block takes over h's link before h is pointed at it; the other way round the rest of
    // the list would be lost.
    b->Next = h->Next;
    h->Next = OffsetOf(r, b);
    b->C1 = static_cast<ULONG>(c1);
    b->C2 = static_cast<ULONG>(c2);
    b->C3 = 0;
    b->C4 = 0;
    b->Flags = 0;
    ++g.blocks;
    if (pool == kEmergency) {
        DspTrace("OSDEP: Allocating memory (%d bytes) from emergency pool!",
                 static_cast<int>(need + SD_BLOCK_HEADER_SIZE));
    }
    // The release subtracts the same sum, Size plus header, so use returns to 0 once a region is
    // empty.
    g.use[pool] += need + SD_BLOCK_HEADER_SIZE;
    if (g.use[pool] > g.peak[pool]) g.peak[pool] = g.use[pool];
    return UserPointer(b);
}

void* AllocateFromSystem(uint64_t need) {
    DspTrace("OSDEP: ************************************************************");
    DspTrace("OSDEP: ******* OUT OF MEMORY! CALLING OS ALLOCATION ROUTINE *******");
    DspTrace("OSDEP: ************************************************************");
    // Room for the alignment, the native list link and the header.
    const uint64_t total = need + kAlign + sizeof(SDOsBlockHeader*) + SD_OS_BLOCK_HEADER_SIZE;
    // The header's Size has 32 bits, so a larger need is refused without asking malloc.
    uint8_t* raw = need <= UINT32_MAX ? static_cast<uint8_t*>(std::malloc(total)) : nullptr;
    if (raw == nullptr) {
        DspTrace("OSDEP: FATAL ERROR: OS cannot allocate %d bytes!", static_cast<int>(need));
        return nullptr;
    }
    // Leaves room for the list link, then aligns. With 8-byte pointers and a raw address that is a
    // multiple of 8, the header lies at raw + 8 and Padding is 8.
    uint8_t* at = Aligned(raw + sizeof(SDOsBlockHeader*));
    auto* h = reinterpret_cast<SDOsBlockHeader*>(at);
    auto** link = reinterpret_cast<SDOsBlockHeader**>(at - sizeof(SDOsBlockHeader*));
    *link = g.osHead;
    h->Tag = 0;
    h->Size = static_cast<ULONG>(need);
    h->Padding = static_cast<ULONG>(at - raw);
    h->Next = Truncated(g.osHead);
    g.osHead = h;
    ++g.osCount;
    DspTrace("OSDEP: %d bytes allocated by OS!", static_cast<int>(need));
    return at + SD_OS_BLOCK_HEADER_SIZE;
}

SDOsBlockHeader** LinkOf(SDOsBlockHeader* h) {
    return reinterpret_cast<SDOsBlockHeader**>(reinterpret_cast<uint8_t*>(h) -
                                               sizeof(SDOsBlockHeader*));
}

void FreeToSystem(void* pointer) {
    if (g.osCount == 0) {
        DspTrace("OSDEP: FATAL ERROR! SDFreeMemory(...) FOR OS ALLOCATION: NO BLOCKS REGISTRED!!!");
        return;
    }
    SDOsBlockHeader** prev = &g.osHead;
    // prev is the address of the link that leads to h, first the list head and then the link in
    // front of the previous block, so unlinking needs no case for the first block.
    for (SDOsBlockHeader* h = g.osHead; h != nullptr; prev = LinkOf(h), h = *LinkOf(h)) {
        // The pointer is compared and not read through, so an address that belongs to no listed
        // block ends in the trace message below.
        if (reinterpret_cast<uint8_t*>(h) + SD_OS_BLOCK_HEADER_SIZE != pointer) continue;
        DspTrace("OSDEP: WARNING! SDFreeMemory(...) FOR OS ALLOCATION: block of %d bytes released!",
                 static_cast<int>(h->Size));
        if (--g.osCount == 0) DspTrace("OSDEP: ALL OS ALLOCATIONS RELEASED!");
        *prev = *LinkOf(h);
        // Padding leads back from the header to the address malloc returned, the one std::free
        // accepts.
        std::free(reinterpret_cast<uint8_t*>(h) - h->Padding);
        return;
    }
    DspTrace("OSDEP: FATAL ERROR! SDFreeMemory(...) FOR OS ALLOCATION: CANNOT FIND BLOCK!!!");
}

void ReportBlock(const char* region, SDBlockHeader* h) {
    DspTrace("%s Addr: %8X, Size: %6X, C1: %8X, C2: %8X, C3: %8X, C4: %8X", region,
             Truncated(UserPointer(h)), h->Size, h->C1, h->C2, h->C3, h->C4);
}

const char* RegionLetter(int pool) {
    return pool == kMainPool ? "R" : "E";
}

// Unlinks the block whose caller pointer is pointer from region r; false
// when no block of the region has it.
bool FreeFromRegion(int pool, const Region& r, void* pointer) {
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    const auto start = reinterpret_cast<uintptr_t>(r.start);
    const auto end = reinterpret_cast<uintptr_t>(r.end);
    // Checked before the subtraction below, which would wrap for an address under the first
    // header's end.
    if (p < start + SD_BLOCK_HEADER_SIZE || p >= end) return false;
    const ULONG target = static_cast<ULONG>(p - SD_BLOCK_HEADER_SIZE - start);
    for (SDBlockHeader* h = Sentinel(r); h != nullptr; h = NextOf(r, h)) {
        // The search looks for the link that leads to the block, since that link has to change. An
        // address inside a block, or one already released, matches no link and gives false.
        if (h->Next != target) continue;
        SDBlockHeader* b = NextOf(r, h);
        // A pointer just behind the sentinel gives target 0, which equals the end mark of the last
        // block; NextOf returns null for it, and nothing is unlinked.
        if (b == nullptr) return false;
        h->Next = b->Next;
        // A damaged tail is reported, but the block is released all the same. Its header and tail
        // can still be read here, because unlinking leaves the bytes alone and the lock keeps
        // others from reusing them.
        if (ULONG destroyed = SDCheckTailGuard(b)) {
            DspTrace("Corrupted tail in memory block. %d tail bytes destroyed!!!",
                     static_cast<int>(destroyed));
            ReportBlock(RegionLetter(pool), b);
        }
        --g.blocks;
        g.use[pool] -= b->Size + SD_BLOCK_HEADER_SIZE;
        if (pool == kEmergency) {
            DspTrace("OSDEP: Freeing memory (%d bytes) from emergency pool!",
                     static_cast<int>(b->Size + SD_BLOCK_HEADER_SIZE));
            if (g.use[kEmergency] == 0) DspTrace("OSDEP: No memory allocated in Emergency Buffer!");
        }
        return true;
    }
    return false;
}

ULONG CountBlocks(const Region& r) {
    ULONG n = 0;
    if (r) {
        for (SDBlockHeader* h = NextOf(r, Sentinel(r)); h != nullptr; h = NextOf(r, h)) ++n;
    }
    return n;
}

bool InOrder(const Region& r) {
    if (!r) return true;
    for (SDBlockHeader* h = NextOf(r, Sentinel(r)); h != nullptr; h = NextOf(r, h)) {
        // NextOf would take a backward link for the end of the list, so the raw value is tested
        // before the walk moves on.
        if (h->Next != 0 && h->Next <= OffsetOf(r, h)) return false;
    }
    return true;
}

void* Allocate(size_t size, uintptr_t c1, uintptr_t c2) {
    // Leaves before the lock and the counters, so empty requests do not show up in AllocCalls.
    if (size == 0) {
        DspTrace("ZERO MEMORY BLOCK REQUESTED !!!!!");
        return nullptr;
    }
    PoolLock lock;
    if (!lock.Usable()) return nullptr;
    // Rounds up to 8 and adds the guard: 10 bytes give 16 + 8 = 24. The guard starts right after
    // byte 10, and the rounding bytes left over lie behind it.
    const uint64_t need64 =
        ((uint64_t{size} + kAlign - 1) & ~uint64_t{kAlign - 1}) + SD_GUARD_LENGTH;
    ++g.allocCalls;
    // Block headers store 32-bit sizes, so a larger need skips both regions.
    if (need64 <= UINT32_MAX) {
        const auto need = static_cast<ULONG>(need64);
        if (g.main) {
            if (SDBlockHeader* h = FindFirstFit(g.main, need))
                return PlaceBlock(kMainPool, g.main, h, need, size, c1, c2);
        }
        Region& e = EmergencyRegion();
        if (SDBlockHeader* h = FindFirstFit(e, need))
            return PlaceBlock(kEmergency, e, h, need, size, c1, c2);
    }
    return AllocateFromSystem(need64);
}

}  // namespace

BOOLEAN SDAllocMainPool() {
    PoolLock lock;
    if (g.main) {
        DspTrace("OSDEP: WARNING: Second Main Pool allocation (%d bytes) attempt detected!!!",
                 static_cast<int>(SD_MAIN_POOL_SIZE));
        return TRUE;
    }
    // The extra header's worth of bytes is slack for the alignment; the region still ends at the
    // pool size counted from the raw address, and its sentinel takes the first 48 bytes.
    g.mainRaw = static_cast<uint8_t*>(std::malloc(SD_MAIN_POOL_SIZE + SD_BLOCK_HEADER_SIZE));
    if (g.mainRaw != nullptr) {
        g.main.start = Aligned(g.mainRaw);
        g.main.end = g.mainRaw + SD_MAIN_POOL_SIZE;
        WriteSentinel(g.main);
        // The call counters start again, while use, peaks and block count carry on, with any
        // emergency blocks placed before this call.
        g.allocCalls = 0;
        g.freeCalls = 0;
    }
    DspTrace("OSDEP: Main Pool allocation (%d bytes) %s!!!", static_cast<int>(SD_MAIN_POOL_SIZE),
             g.mainRaw ? "SUCCEDED" : "FAILED");
    return g.mainRaw ? TRUE : FALSE;
}

void SDFreeMainPool() {
    PoolLock lock;
    if (!g.main) {
        DspTrace("OSDEP: WARNING: Second Main Pool deallocation attempt detected!!!");
        return;
    }
    // The sentinel's link is 0 exactly when the list is empty. Blocks still linked are given back
    // with the pool, so pointers to them are dead afterwards.
    if (Sentinel(g.main)->Next != 0) {
        DspTrace("OSDEP: Main pool is freed while there are still unfreed blocks in it!");
    }
    std::free(g.mainRaw);
    g.mainRaw = nullptr;
    g.main = Region{};
    DspTrace("OSDEP: Main Pool utilization peak %d bytes.", static_cast<int>(g.peak[kMainPool]));
}

// Kept out of line so that the return address is that of the calling code; inlined, it would name
// the caller's caller.
__attribute__((noinline)) void* SDAllocMemory(size_t size) {
    const uintptr_t c2 = t_operatorCaller;
    // Cleared as soon as it is read, so that a later direct call on this thread does not record an
    // old operator caller as C2.
    t_operatorCaller = 0;
    return Allocate(size, reinterpret_cast<uintptr_t>(__builtin_return_address(0)), c2);
}

void SDFreeMemory(void* pointer) {
    if (pointer == nullptr) return;
    PoolLock lock;
    if (!lock.Usable()) return;
    ++g.freeCalls;
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    int pool = kMainPool;
    Region r = g.main;
    // The address alone decides the region. One that lies in neither stays with the main pool,
    // fails the range check there and is then looked up among the system blocks.
    if (g.emergency && p > reinterpret_cast<uintptr_t>(g.emergency.start) &&
        p < reinterpret_cast<uintptr_t>(g.emergency.end)) {
        pool = kEmergency;
        r = g.emergency;
    }
    // The region's start is the sentinel and not a block, so it is turned away before any search.
    if (r && pointer == r.start) {
        DspTrace("OSDEP: WARNING: Deallocation of Pool No.%d attempted!", pool);
        return;
    }
    if (r && FreeFromRegion(pool, r, pointer)) return;
    FreeToSystem(pointer);
}

void SDPrintMemoryInfo(const char* title) {
    // The figures are copied under the lock and traced after it is released, so they belong to one
    // moment and the lock is not held for the output.
    ULONG use[2], peak[2];
    bool allocated;
    {
        PoolLock lock;
        use[0] = g.use[0], use[1] = g.use[1], peak[0] = g.peak[0], peak[1] = g.peak[1];
        allocated = static_cast<bool>(g.main);
    }
    DspTrace("OSDEP: ******* %s Memory Utilization Info *******", title);
    DspTrace("OSDEP: Alignment:                   %d", static_cast<int>(SD_ALIGNMENT));
    DspTrace("OSDEP: Em. buffer size:             %d", static_cast<int>(SD_EMERGENCY_BUFFER_SIZE));
    DspTrace("OSDEP: Em. buffer utilization:      %d", static_cast<int>(use[kEmergency]));
    DspTrace("OSDEP: Em. buffer utilization peak: %d", static_cast<int>(peak[kEmergency]));
    DspTrace("OSDEP: Main pool size:              %d", static_cast<int>(SD_MAIN_POOL_SIZE));
    DspTrace("OSDEP: Main pool allocated:         %s", allocated ? "YES" : "NO");
    DspTrace("OSDEP: Main pool utilization:       %d", static_cast<int>(use[kMainPool]));
    DspTrace("OSDEP: Main pool utilization peak:  %d", static_cast<int>(peak[kMainPool]));
    DspTrace("OSDEP: **** End of %s Memory Utilization Info ***", title);
}

ULONG SDCountUnfreedBlocks() {
    PoolLock lock;
    return CountBlocks(g.main) + CountBlocks(g.emergency);
}

void SDReportUnfreedBlocks() {
    // Held for the whole report, so no block can be linked or released during the walk.
    PoolLock lock;
    DspTrace("Unfreed blocks report:");
    const Region* regions[2] = {&g.main, &g.emergency};
    for (int pool = kMainPool; pool <= kEmergency; ++pool) {
        const Region& r = *regions[pool];
        if (!r) continue;
        for (SDBlockHeader* h = NextOf(r, Sentinel(r)); h != nullptr; h = NextOf(r, h))
            ReportBlock(RegionLetter(pool), h);
    }
}

BOOLEAN SDCheckBlockOrder() {
    PoolLock lock;
    return InOrder(g.main) && InOrder(g.emergency) ? TRUE : FALSE;
}

void SDFillTailGuard(SDBlockHeader* header) {
    // The guard starts at the first byte past the requested size, not past the rounded one, so an
    // overrun by one byte already hits it. Its eight bytes run from 0xAB to 0xB2.
    uint8_t* tail = UserPointer(header) + header->UserSize;
    for (ULONG i = 0; i < header->TailLength; ++i)
        tail[i] = static_cast<uint8_t>(kGuardFirstByte + i);
}

ULONG SDCheckTailGuard(const SDBlockHeader* header) {
    const uint8_t* tail =
        reinterpret_cast<const uint8_t*>(header) + SD_BLOCK_HEADER_SIZE + header->UserSize;
    ULONG furthest = 0;
    // Runs to the end instead of stopping at the first mismatch: with the second and fifth bytes
    // changed the result is 5. A byte overwritten with its own guard value goes unnoticed.
    for (ULONG i = 0; i < header->TailLength; ++i) {
        if (tail[i] != static_cast<uint8_t>(kGuardFirstByte + i)) furthest = i + 1;
    }
    return furthest;
}

ULONG SDPoolUse(int region) {
    PoolLock lock;
    // Any other region number gives 0 instead of indexing past the array.
    return region == kMainPool || region == kEmergency ? g.use[region] : 0;
}

ULONG SDPoolPeak(int region) {
    PoolLock lock;
    return region == kMainPool || region == kEmergency ? g.peak[region] : 0;
}

SDPoolCounters SDGetPoolCounters() {
    PoolLock lock;
    return SDPoolCounters{g.blocks, g.allocCalls, g.freeCalls, g.osCount};
}

int64_t GetTimeInMs() {
    // Ticks per millisecond, a whole number: at 10,000,000 ticks a second it is 10,000, and a
    // count of 25,000 gives 2 ms. The frequency must be at least 1000, or the division below would
    // be by zero.
    const int64_t per_ms = mirel::clock::PerformanceFrequency() / 1000;
    return mirel::clock::PerformanceCounter() / per_ms;
}

// Prints whatever the trace level is; the level test sits in the SD_TRACE macros, and a direct
// call goes past it.
void SDPrint(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    DspTraceV(format, ap);
    va_end(ap);
}

__attribute__((noinline)) void* SDPoolObject::operator new(size_t size) noexcept {
    // The return address here is the new-expression's place in the code. SDAllocMemory would
    // otherwise see just this operator, which it records as C1.
    t_operatorCaller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    void* p = SDAllocMemory(size);
    t_operatorCaller = 0;
    return p;
}

__attribute__((noinline)) void* SDPoolObject::operator new[](size_t size) noexcept {
    t_operatorCaller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    void* p = SDAllocMemory(size);
    t_operatorCaller = 0;
    return p;
}

// A null pointer needs no test here, since SDFreeMemory returns at once for it.
void SDPoolObject::operator delete(void* p) noexcept {
    SDFreeMemory(p);
}
void SDPoolObject::operator delete[](void* p) noexcept {
    SDFreeMemory(p);
}
