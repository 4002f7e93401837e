/*
 * Exercises the driver's pool allocator through its public calls, then its millisecond clock and
 * float splitter. The pool tests share a fixture that rebuilds the Main Pool and captures the
 * printed lines, so a test can compare counters, block headers and exact message text. Requests
 * move from the Main Pool to the emergency buffer and then to the system, and many tests fill the
 * Main Pool first to force the later stages. A pool test must release what it took, because the
 * fixture refuses to start while blocks remain.
 */
#include "drivers/jxusbvip/base/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/clock/clock.h"
#include "platform/kernel/irql.h"

namespace {

// A pool block's header ends exactly where the caller's bytes begin, so stepping back by the
// header size finds it. Blocks from the system fallback carry an SDOsBlockHeader instead and must
// not be passed here.
SDBlockHeader* HeaderOf(void* p) {
    return reinterpret_cast<SDBlockHeader*>(static_cast<uint8_t*>(p) - SD_BLOCK_HEADER_SIZE);
}
uintptr_t Addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Rebuilds the line the layer prints for one block, with the address cut to 32 bits. It reads the
// live header, so call it before the block is released.
std::string ReportLine(const char* region, void* p) {
    SDBlockHeader* h = HeaderOf(p);
    char line[200];
    std::snprintf(line, sizeof(line),
                  "%s Addr: %8X, Size: %6X, C1: %8X, C2: %8X, C3: %8X, C4: %8X\n", region,
                  static_cast<unsigned>(Addr(p)), h->Size, h->C1, h->C2, h->C3, h->C4);
    return line;
}

// Every test starts on a fresh, empty Main Pool and reads the layer's lines.
class PoolTest : public ::testing::Test {
  protected:
    // A failed assertion here skips the test body, so one leak does not blur the results of the
    // next test. The recording sink goes in only after the pool is rebuilt, which keeps the
    // messages of that step out of lines_.
    void SetUp() override {
        ASSERT_EQ(SDCountUnfreedBlocks(), 0u) << "an earlier test left blocks behind";
        ASSERT_EQ(SDGetPoolCounters().OsBlocks, 0u);
        mirel::trace::SetCaptureSink([](const char*) {});
        SDFreeMainPool();
        ASSERT_TRUE(SDAllocMainPool());
        mirel::trace::SetCaptureSink([this](const char* line) { lines_.emplace_back(line); });
    }
    // The recording sink holds a pointer to this fixture, so it has to go before the fixture is
    // destroyed.
    void TearDown() override { mirel::trace::SetCaptureSink({}); }

    // The lines printed since the last call, each with its line feed.
    std::vector<std::string> Take() { return std::exchange(lines_, {}); }

    // Fills the Main Pool to the last byte with one block.
    void* FillMainPool() {
        const ULONG use = SDPoolUse(0);
        void* p = SDAllocMemory(kWholePool);
        EXPECT_EQ(SDPoolUse(0) - use, kWholePool + SD_GUARD_LENGTH + SD_BLOCK_HEADER_SIZE);
        return p;
    }
    // The largest request the empty Main Pool holds: the sentinel and the
    // block's header take 96 bytes, the guard 8.
    static constexpr ULONG kWholePool = SD_MAIN_POOL_SIZE - 96 - 8;

    std::vector<std::string> lines_;
};

// A block is the request plus the 8-byte guard, rounded up to a multiple of 8. For 9 bytes that is
// 17, so 24; for 100 it is 108, so 112.
TEST_F(PoolTest, BlockSizeUseAndGuardTail) {
    struct Case {
        size_t size;
        ULONG block;
    } cases[] = {{1, 16}, {7, 16}, {8, 16}, {9, 24}, {100, 112}};
    for (const Case& c : cases) {
        const ULONG use = SDPoolUse(0);
        auto* p = static_cast<uint8_t*>(SDAllocMemory(c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Addr(p) % 8, 0u);
        SDBlockHeader* h = HeaderOf(p);
        EXPECT_EQ(h->Size, c.block) << c.size;
        EXPECT_EQ(h->UserSize, c.size);
        EXPECT_EQ(h->TailLength, SD_GUARD_LENGTH);
        EXPECT_EQ(h->C3 | h->C4 | h->Flags, 0u);
        // The guard starts right behind the requested bytes, not at the end of the block. With a
        // size of 1 it fills p[1] to p[8], and the rest up to byte 15 is padding.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(p[c.size + i], 0xAB + i);
        EXPECT_EQ(SDPoolUse(0) - use, c.block + 48) << c.size;
        SDFreeMemory(p);
        EXPECT_EQ(SDPoolUse(0), use);
    }
    EXPECT_TRUE(Take().empty());
}

// The gap is 72 + 48 = 120 bytes. A request of 57 needs 65, rounded to 72, and still fits; 65
// needs 73, rounded to 80, and goes behind the third block.
TEST_F(PoolTest, FirstFitReusesTheFirstGapThatHolds) {
    // Three blocks of 72 bytes back to back; freeing the second leaves a gap
    // of exactly one 72-byte block with its header.
    struct Case {
        size_t size;
        bool intoGap;
    } cases[] = {{64, true}, {57, true}, {1, true}, {65, false}, {200, false}};
    for (const Case& c : cases) {
        auto* a = static_cast<uint8_t*>(SDAllocMemory(64));
        auto* b = static_cast<uint8_t*>(SDAllocMemory(64));
        auto* d = static_cast<uint8_t*>(SDAllocMemory(64));
        ASSERT_EQ(b - a, 72 + 48);
        ASSERT_EQ(d - b, 72 + 48);
        SDFreeMemory(b);
        auto* n = static_cast<uint8_t*>(SDAllocMemory(c.size));
        EXPECT_EQ(n, c.intoGap ? b : d + 72 + 48) << c.size;
        EXPECT_TRUE(SDCheckBlockOrder());
        // Emptying the pool here gives the next case the same back-to-back layout that the
        // distance checks rely on.
        for (void* p : {a, d, static_cast<uint8_t*>(n)}) SDFreeMemory(p);
    }
}

TEST_F(PoolTest, RegionEndIsUsedToTheLastByte) {
    void* whole = FillMainPool();
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(Take().empty()) << "the whole pool served the block";
    SDFreeMemory(whole);
    void* first = SDAllocMemory(1);
    EXPECT_EQ(first, whole) << "the freed pool starts over at its beginning";
    SDFreeMemory(first);

    // One byte more needs 1499897 + 8 = 1499905, rounded up to 1499912. Neither the Main Pool nor
    // the 10240-byte emergency buffer can hold that, so the system serves it.
    void* tooBig = SDAllocMemory(kWholePool + 1);
    ASSERT_NE(tooBig, nullptr);
    auto lines = Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OSDEP: 1499912 bytes allocated by OS!\n");
    SDFreeMemory(tooBig);
}

TEST_F(PoolTest, EmergencyBufferServesWhenTheMainPoolIsFull) {
    void* whole = FillMainPool();
    const ULONG e0 = SDPoolUse(1);
    ASSERT_EQ(e0, 0u);
    void* p = SDAllocMemory(100);
    void* q = SDAllocMemory(8);
    // The requests cost 112 + 48 = 160 and 16 + 48 = 64 bytes, and the messages below name these
    // full costs, header included.
    EXPECT_EQ(SDPoolUse(1), 160u + 64u);
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "OSDEP: Allocating memory (160 bytes) from emergency pool!\n",
                          "OSDEP: Allocating memory (64 bytes) from emergency pool!\n"}));
    SDFreeMemory(p);
    SDFreeMemory(q);
    EXPECT_EQ(Take(),
              (std::vector<std::string>{"OSDEP: Freeing memory (160 bytes) from emergency pool!\n",
                                        "OSDEP: Freeing memory (64 bytes) from emergency pool!\n",
                                        "OSDEP: No memory allocated in Emergency Buffer!\n"}));
    EXPECT_GE(SDPoolPeak(1), 224u);

    // The emergency buffer holds up to its own size less two headers.
    void* e = SDAllocMemory(SD_EMERGENCY_BUFFER_SIZE - 96 - 8);
    ASSERT_NE(e, nullptr);
    // The one block uses everything but the sentinel's 48 bytes, 10240 - 48 = 10192, so even a
    // 1-byte request has to go to the system.
    EXPECT_EQ(SDPoolUse(1), SD_EMERGENCY_BUFFER_SIZE - 48);
    void* os = SDAllocMemory(1);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(SDGetPoolCounters().OsBlocks, 1u);
    SDFreeMemory(os);
    SDFreeMemory(e);
    SDFreeMemory(whole);
}

// A request of 20000 bytes is larger than the whole emergency buffer, so with the Main Pool full
// it reaches the system without filling the buffer first.
TEST_F(PoolTest, SystemFallbackWhenBothRegionsAreFull) {
    void* whole = FillMainPool();
    const SDPoolCounters before = SDGetPoolCounters();
    auto* p = static_cast<uint8_t*>(SDAllocMemory(20000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Addr(p) % 8, 0u);
    std::memset(p, 0x5A, 20000);
    const auto* os = reinterpret_cast<SDOsBlockHeader*>(p - SD_OS_BLOCK_HEADER_SIZE);
    EXPECT_EQ(os->Tag, 0u);
    EXPECT_EQ(os->Size, 20008u);
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "OSDEP: ************************************************************\n",
                          "OSDEP: ******* OUT OF MEMORY! CALLING OS ALLOCATION ROUTINE *******\n",
                          "OSDEP: ************************************************************\n",
                          "OSDEP: 20008 bytes allocated by OS!\n"}));
    const SDPoolCounters after = SDGetPoolCounters();
    EXPECT_EQ(after.OsBlocks, 1u);
    EXPECT_EQ(after.Blocks, before.Blocks) << "fallback blocks are not pool blocks";

    // A second system block stays live while the first is released, which shows that the
    // all-released message waits for the last one.
    void* p2 = SDAllocMemory(30000);
    Take();
    SDFreeMemory(p);
    EXPECT_EQ(Take(), (std::vector<std::string>{"OSDEP: WARNING! SDFreeMemory(...) FOR OS "
                                                "ALLOCATION: block of 20008 bytes released!\n"}));
    SDFreeMemory(p2);
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "OSDEP: WARNING! SDFreeMemory(...) FOR OS ALLOCATION: block of 30008 "
                          "bytes released!\n",
                          "OSDEP: ALL OS ALLOCATIONS RELEASED!\n"}));
    SDFreeMemory(whole);
}

// The reported count is the position of the last damaged guard byte plus one, not the number of
// changed bytes: overwriting only byte 5 gives 6. Writing zero always counts as damage because the
// pattern runs from 0xAB to 0xB2.
TEST_F(PoolTest, DamagedGuardTailIsReportedAtRelease) {
    struct Case {
        std::vector<int> overwritten;  // tail bytes written, 0-based
        int destroyed;
    } cases[] = {{{}, 0}, {{0}, 1}, {{0, 1, 2}, 3}, {{5}, 6}, {{0, 1, 2, 3, 4, 5, 6, 7}, 8}};
    for (const Case& c : cases) {
        auto* p = static_cast<uint8_t*>(SDAllocMemory(13));
        for (int i : c.overwritten) p[13 + i] = 0;
        EXPECT_EQ(SDCheckTailGuard(HeaderOf(p)), static_cast<ULONG>(c.destroyed));
        const std::string report = ReportLine("R", p);
        const ULONG use = SDPoolUse(0);
        SDFreeMemory(p);
        // A 13-byte request takes 21 bytes with its guard, rounded to 24, plus the 48-byte header,
        // so 72 bytes return even from a damaged block.
        EXPECT_EQ(SDPoolUse(0), use - 72) << "released all the same";
        std::vector<std::string> expect;
        if (c.destroyed) {
            expect.push_back("Corrupted tail in memory block. " + std::to_string(c.destroyed) +
                             " tail bytes destroyed!!!\n");
            expect.push_back(report);
        }
        EXPECT_EQ(Take(), expect) << c.destroyed;
    }
}

// The answer to an unknown pointer depends on whether a system block is live: with none there is
// nothing to search, otherwise the search fails. Both a repeated release and the address of a
// local variable take this path and leave the block counts alone.
TEST_F(PoolTest, UnknownPointersChangeNothing) {
    struct Case {
        bool osBlockLive;
        const char* line;
    } cases[] = {
        {false,
         "OSDEP: FATAL ERROR! SDFreeMemory(...) FOR OS ALLOCATION: NO BLOCKS REGISTRED!!!\n"},
        {true, "OSDEP: FATAL ERROR! SDFreeMemory(...) FOR OS ALLOCATION: CANNOT FIND BLOCK!!!\n"},
    };
    for (const Case& c : cases) {
        void* whole = c.osBlockLive ? FillMainPool() : nullptr;
        void* os = c.osBlockLive ? SDAllocMemory(20000) : nullptr;
        void* keep = SDAllocMemory(c.osBlockLive ? 1 : 16);
        void* p = SDAllocMemory(24);
        SDFreeMemory(p);
        Take();
        const SDPoolCounters before = SDGetPoolCounters();
        SDFreeMemory(p);  // twice
        int local = 0;
        SDFreeMemory(&local);  // never allocated
        EXPECT_EQ(Take(), (std::vector<std::string>{c.line, c.line}));
        EXPECT_EQ(SDGetPoolCounters().Blocks, before.Blocks);
        EXPECT_EQ(SDGetPoolCounters().OsBlocks, before.OsBlocks);
        for (void* q : {keep, os, whole}) SDFreeMemory(q);
    }
}

TEST_F(PoolTest, ZeroSizeAndPoolSentinel) {
    const SDPoolCounters before = SDGetPoolCounters();
    EXPECT_EQ(SDAllocMemory(0), nullptr);
    EXPECT_EQ(Take(), (std::vector<std::string>{"ZERO MEMORY BLOCK REQUESTED !!!!!\n"}));
    const SDPoolCounters after = SDGetPoolCounters();
    EXPECT_EQ(after.AllocCalls, before.AllocCalls);
    EXPECT_EQ(after.Blocks, before.Blocks);

    auto* first = static_cast<uint8_t*>(SDAllocMemory(1));
    // The first block's data starts 96 bytes into the pool, behind two 48-byte headers, so this
    // address is the pool's own beginning. The release is refused and the first block stays.
    SDFreeMemory(first - 96);  // the Main Pool's sentinel
    EXPECT_EQ(Take(),
              (std::vector<std::string>{"OSDEP: WARNING: Deallocation of Pool No.0 attempted!\n"}));
    EXPECT_EQ(SDCountUnfreedBlocks(), 1u);
    SDFreeMemory(nullptr);
    EXPECT_EQ(SDGetPoolCounters().FreeCalls, after.FreeCalls + 1);
    SDFreeMemory(first);
}

TEST_F(PoolTest, MainPoolLifecycleMessages) {
    EXPECT_TRUE(SDAllocMainPool());
    void* p = SDAllocMemory(10);
    SDFreeMainPool();
    SDFreeMainPool();
    const std::string peak =
        "OSDEP: Main Pool utilization peak " + std::to_string(SDPoolPeak(0)) + " bytes.\n";
    EXPECT_EQ(
        Take(),
        (std::vector<std::string>{
            "OSDEP: WARNING: Second Main Pool allocation (1500000 bytes) attempt detected!!!\n",
            "OSDEP: Main pool is freed while there are still unfreed blocks in it!\n", peak,
            "OSDEP: WARNING: Second Main Pool deallocation attempt detected!!!\n"}));
    EXPECT_EQ(SDCountUnfreedBlocks(), 0u);
    (void)p;  // went with the pool

    // Without a Main Pool the emergency buffer serves.
    void* e = SDAllocMemory(8);
    EXPECT_EQ(
        Take(),
        (std::vector<std::string>{"OSDEP: Allocating memory (64 bytes) from emergency pool!\n"}));
    SDFreeMemory(e);
    ASSERT_TRUE(SDAllocMainPool());
    EXPECT_EQ(Take().back(), "OSDEP: Main Pool allocation (1500000 bytes) SUCCEDED!!!\n");
    // Requests were made since SetUp, so a zero shows that a new Main Pool starts the call counter
    // afresh.
    EXPECT_EQ(SDGetPoolCounters().AllocCalls, 0u);
}

TEST_F(PoolTest, UnloadReports) {
    void* whole = FillMainPool();
    void* e = SDAllocMemory(24);
    Take();
    EXPECT_EQ(SDCountUnfreedBlocks(), 2u);
    SDReportUnfreedBlocks();
    EXPECT_EQ(Take(), (std::vector<std::string>{"Unfreed blocks report:\n", ReportLine("R", whole),
                                                ReportLine("E", e)}));

    SDPrintMemoryInfo("HWDriver (Unload)");
    auto n = [](ULONG v) { return std::to_string(v); };
    // The emergency figure of 80 is the 24-byte block: 24 + 8 = 32, plus its 48-byte header.
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "OSDEP: ******* HWDriver (Unload) Memory Utilization Info *******\n",
                          "OSDEP: Alignment:                   8\n",
                          "OSDEP: Em. buffer size:             10240\n",
                          "OSDEP: Em. buffer utilization:      80\n",
                          "OSDEP: Em. buffer utilization peak: " + n(SDPoolPeak(1)) + "\n",
                          "OSDEP: Main pool size:              1500000\n",
                          "OSDEP: Main pool allocated:         YES\n",
                          "OSDEP: Main pool utilization:       " + n(SDPoolUse(0)) + "\n",
                          "OSDEP: Main pool utilization peak:  " + n(SDPoolPeak(0)) + "\n",
                          "OSDEP: **** End of HWDriver (Unload) Memory Utilization Info ***\n"}));
    SDFreeMemory(e);
    SDFreeMemory(whole);
}

TEST_F(PoolTest, BlockOrderCheckFindsABackwardLink) {
    void* a = SDAllocMemory(8);
    void* b = SDAllocMemory(8);
    EXPECT_TRUE(SDCheckBlockOrder());
    SDBlockHeader* hb = HeaderOf(b);
    // The link in a leads to b, 64 bytes further on, so a value 56 lower leads to a place before b
    // and breaks the ascending order.
    hb->Next = HeaderOf(a)->Next - 56;  // points back at a
    EXPECT_FALSE(SDCheckBlockOrder());
    hb->Next = 0;
    EXPECT_TRUE(SDCheckBlockOrder());
    SDFreeMemory(b);
    SDFreeMemory(a);
}

// Callers are recorded as return addresses cut to 32 bits: C1 the caller of
// SDAllocMemory, C2 the caller of a driver class's allocation operator.
struct PoolThing : SDPoolObject {
    int value = 7;
};
// Kept out of line so that the return address stored in C1 falls inside this function's own code,
// where Within looks for it.
__attribute__((noinline)) void* AllocDirect() {
    void* p = SDAllocMemory(4);
    asm volatile("" : : "r"(p) : "memory");  // keeps the call from becoming a jump
    return p;
}
__attribute__((noinline)) PoolThing* AllocThing() {
    return new PoolThing;
}

// Tells whether c lies less than 4096 bytes behind the start of function. The subtraction is
// unsigned, so an address in front of the function wraps to a huge number and fails as well. Entry
// 0x1000 with caller 0x1010 gives 16 and passes; caller 0xFF0 gives 0xFFFFFFF0.
bool Within(ULONG c, void* function) {
    const ULONG f = static_cast<ULONG>(Addr(function));
    return c - f < 4096;
}

TEST_F(PoolTest, CallersAreRecorded) {
    void* direct = AllocDirect();
    EXPECT_TRUE(Within(HeaderOf(direct)->C1, reinterpret_cast<void*>(&AllocDirect)));
    EXPECT_EQ(HeaderOf(direct)->C2, 0u);

    PoolThing* thing = AllocThing();
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing->value, 7);
    EXPECT_TRUE(Within(HeaderOf(thing)->C2, reinterpret_cast<void*>(&AllocThing)));
    EXPECT_NE(HeaderOf(thing)->C1, 0u);
    EXPECT_EQ(HeaderOf(thing)->UserSize, sizeof(PoolThing));

    auto* many = new PoolThing[3];
    // HeaderOf finds the header only while the array starts at the block's first data byte. A
    // class with a non-trivial destructor would get an element count in front, which shifts the
    // pointer.
    EXPECT_NE(HeaderOf(many)->C2, 0u);
    delete[] many;
    delete thing;
    SDFreeMemory(direct);

    struct Plain {
        explicit Plain(int v) : v(v) {}
        int v;
    };
    Plain* plain = SDNew<Plain>(5);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->v, 5);
    EXPECT_EQ(SDCountUnfreedBlocks(), 1u);
    SDDelete(plain);
    EXPECT_EQ(SDCountUnfreedBlocks(), 0u);
}

// The Main Pool is filled so that later blocks come from the emergency buffer, whose message is
// printed with the lock held. The sink that receives this message is the test's way to run code in
// the middle of an allocation.
TEST_F(PoolTest, AboveDispatchLevelTheBusyPoolIsLeftAlone) {
    void* whole = FillMainPool();
    void* keep = SDAllocMemory(16);
    {
        mirel::kernel::ScopedIrql high(HIGH_LEVEL);
        void* p = SDAllocMemory(16);  // nobody busy: served without the lock
        ASSERT_NE(p, nullptr);
        SDFreeMemory(p);
    }
    // While an allocation holds the pool (its emergency message is printed
    // under the lock), calls from above DISPATCH_LEVEL give up silently.
    void* fromHigh = reinterpret_cast<void*>(1);
    bool ran = false;
    mirel::trace::SetCaptureSink([&](const char*) {
        if (ran) return;
        // Set before the nested calls, so that no further line can run the body a second time.
        ran = true;
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        mirel::kernel::ScopedIrql high(HIGH_LEVEL);
        fromHigh = SDAllocMemory(16);
        SDFreeMemory(keep);
    });
    void* e = SDAllocMemory(8);
    mirel::trace::SetCaptureSink({});
    EXPECT_TRUE(ran);
    EXPECT_EQ(fromHigh, nullptr);
    // The three are whole, keep and e; the refused release must leave keep alone.
    EXPECT_EQ(SDCountUnfreedBlocks(), 3u) << "keep is still allocated";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    for (void* p : {e, keep, whole}) SDFreeMemory(p);
}

// Each thread keeps at most 8 blocks, of at most 307 bytes each. That is 320 + 48 = 368 bytes a
// block and under 12 KB for all 32, so the Main Pool is enough and no emergency message disturbs
// the final check.
TEST_F(PoolTest, ThreadsShareThePoolUnderItsLock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            void* held[8] = {};
            for (int i = 0; i < kRounds; ++i) {
                void*& slot = held[i % 8];
                SDFreeMemory(slot);
                slot = SDAllocMemory(static_cast<size_t>(8 + (i * 7 + t) % 300));
                // The smallest request is 8 bytes, so this write never touches a guard.
                if (slot != nullptr) std::memset(slot, t, 8);
            }
            for (void* p : held) SDFreeMemory(p);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(SDCountUnfreedBlocks(), 0u);
    EXPECT_TRUE(SDCheckBlockOrder());
    EXPECT_TRUE(Take().empty()) << "no guard damage, no unknown pointer";
}

TEST(TimeBaseTest, MillisecondsFromThePerformanceCounter) {
    mirel::clock::UseVirtual(5'000'000'000);
    const int64_t t0 = GetTimeInMs();
    EXPECT_EQ(t0, 5000);
    mirel::clock::Advance(1'500'000);  // 1.5 ms
    EXPECT_EQ(GetTimeInMs(), 5001);
    mirel::clock::Advance(999'999'000);
    // The half millisecond left over before still counts: 1.5 + 999.999 = 1001.499 ms, cut to
    // 1001. Converting each step alone would give 1 + 999 = 1000.
    EXPECT_EQ(GetTimeInMs() - t0, 1001);
    mirel::clock::UseReal();
}

// The sign is kept apart from the magnitude, so whole and micro print without one. Only a value
// above zero gets a plus, which is why 0 and NaN show a minus. A magnitude of 2^31 or more becomes
// 2147483647 and 999999.
TEST(TraceFloatTest, SignWholePartAndSixTruncatedDecimals) {
    struct Case {
        float value;
        const char* printed;
    };
    const Case cases[] = {
        {4.0f, "+4.000000"},
        {-1.25f, "-1.250000"},
        {0.0f, "-0.000000"},
        {0.1f, "+0.100000"},
        {-0.1f, "-0.100000"},
        {50000.0f, "+50000.000000"},
        {2.999999f, "+2.999999"},
        // Beyond an int, infinite or NaN: saturated, never an out-of-range cast.
        {2.1e38f, "+2147483647.999999"},
        {-3.0e9f, "-2147483647.999999"},
        {std::numeric_limits<float>::infinity(), "+2147483647.999999"},
        {-std::numeric_limits<float>::infinity(), "-2147483647.999999"},
        {std::numeric_limits<float>::quiet_NaN(), "-0.000000"},
        {2147483520.0f, "+2147483520.000000"},  // the largest float below 2^31
    };
    for (const Case& c : cases) {
        const SDTraceFloat t(c.value);
        char text[32];
        std::snprintf(text, sizeof(text), "%c%d.%06d", t.sign, t.whole, t.micro);
        EXPECT_STREQ(text, c.printed) << c.value;
    }
}

}  // namespace
