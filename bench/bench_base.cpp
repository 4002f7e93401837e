// The driver base layer: pool allocation and release with about 1,000 live
// blocks (the first-fit walk's working size), and the cost of trace statements
// whose level is off.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drivers/jxusbvip/base/fpu_guard.h"
#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"

namespace {

// Sizes like the driver's objects and buffers: small records to a few hundred
// bytes.
constexpr size_t kSizes[] = {16, 24, 40, 64, 96, 128, 200, 256, 384, 512};
constexpr size_t kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);

struct Lcg {
    uint32_t state = 12345;
    uint32_t Next() { return state = state * 1664525u + 1013904223u; }
};

// One release of a random live block and one allocation in its place, with
// state.range(0) blocks live throughout.
void BM_SDAllocFree_Live(benchmark::State& state) {
    SDAllocMainPool();
    const size_t live = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(live);
    Lcg rng;
    for (size_t i = 0; i < live; ++i) blocks[i] = SDAllocMemory(kSizes[i % kSizeCount]);
    for (auto _ : state) {
        const size_t i = rng.Next() % live;
        SDFreeMemory(blocks[i]);
        blocks[i] = SDAllocMemory(kSizes[rng.Next() % kSizeCount]);
        benchmark::DoNotOptimize(blocks[i]);
    }
    state.counters["pool_use_bytes"] = SDPoolUse(0);
    for (void* p : blocks) SDFreeMemory(p);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SDAllocFree_Live)->Arg(1)->Arg(1000);

cTraceChannel g_benchChannel("Bench");

// A trace statement above its channel's level: only the level test runs.
void BM_SilentTraceCh(benchmark::State& state) {
    g_benchChannel.m_Level = 0;
    int n = 0;
    for (auto _ : state) {
        benchmark::ClobberMemory();  // the level is read again each time
        TRACE_CH(g_benchChannel, 3, "packet %d of %d", n, 1000);
        ++n;
    }
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SilentTraceCh);

// The DSP and state-machine form, gated on g_DspTraceLevel.
void BM_SilentSdTrace(benchmark::State& state) {
    g_DspTraceLevel = 0;
    int n = 0;
    for (auto _ : state) {
        benchmark::ClobberMemory();
        SD_TRACE(1, "STATE_MACHINE: tick %d", n);
        ++n;
    }
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SilentSdTrace);

// For scale: a statement that is on, formatted and handed to the sinks (all
// of them off or absent, so nothing is written).
void BM_PrintedTraceLine(benchmark::State& state) {
    g_benchChannel.m_Level = 3;
    int n = 0;
    for (auto _ : state) {
        TRACE_CH(g_benchChannel, 3, "packet %d of %d", n, 1000);
        ++n;
    }
    g_benchChannel.m_Level = 0;
}
BENCHMARK(BM_PrintedTraceLine);

// One floating-point guard around an (empty) state-machine entry.
void BM_FpuGuard(benchmark::State& state) {
    alignas(16) unsigned char area[kFpuSaveAreaSize];
    for (auto _ : state) {
        ULONG mask = SaveFpuState(area);
        benchmark::ClobberMemory();
        RestoreFpuState(mask, area);
    }
}
BENCHMARK(BM_FpuGuard);

}  // namespace

BENCHMARK_MAIN();
