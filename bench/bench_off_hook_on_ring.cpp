// The off-hook-during-ring detector against the DTMF detector, one 96-sample
// block (10 ms at 9600 Hz) per call, on the same 60 s of audio: a 25 Hz
// ringing-like tone with a 1 kHz tone and noise on it. Reports time per block
// and the multiple of real time, and at the end the ratio of the two (above
// 1: the off-hook detector is faster).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/counter_reporter.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"

namespace {

constexpr int kRate = 9600;
constexpr size_t kBlock = 96;
constexpr double kSeconds = 60.0;

const std::vector<int16_t>& Audio() {
    static const std::vector<int16_t> audio = [] {
        std::vector<int16_t> x(static_cast<size_t>(kSeconds * kRate));
        uint32_t noise = 12345;
        for (size_t i = 0; i < x.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / kRate;
            const double v = 9000.0 * std::sin(2 * M_PI * 25 * t) +
                             2000.0 * std::sin(2 * M_PI * 1000 * t) +
                             static_cast<double>(static_cast<int32_t>(noise >> 20) - 2048);
            x[i] = static_cast<int16_t>(v);
        }
        return x;
    }();
    return audio;
}

void PerBlock(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
}

void OffHookOnRing(benchmark::State& state) {
    const std::vector<int16_t>& x = Audio();
    SwOffHookOnRingDet detector(kRate);
    int16_t block[kBlock];
    size_t at = 0;
    ULONG found = 0;
    for (auto _ : state) {
        // The detector filters its block in place: each call gets a fresh copy.
        for (size_t i = 0; i < kBlock; ++i) block[i] = x[at + i];
        found += detector.Process(block, kBlock);
        at = at + 2 * kBlock <= x.size() ? at + kBlock : 0;
        benchmark::DoNotOptimize(block);
    }
    benchmark::DoNotOptimize(found);
    PerBlock(state);
}

void Dtmf(benchmark::State& state) {
    const std::vector<int16_t>& x = Audio();
    DTMFDetectorEnvelope detector(40, kRate);
    int16_t block[kBlock];
    size_t at = 0;
    ULONG keys = 0;
    char digits[8];
    for (auto _ : state) {
        for (size_t i = 0; i < kBlock; ++i) block[i] = x[at + i];
        keys += detector.Process(block, kBlock, digits, 8);
        at = at + 2 * kBlock <= x.size() ? at + kBlock : 0;
        benchmark::DoNotOptimize(block);
    }
    benchmark::DoNotOptimize(keys);
    PerBlock(state);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("block96/off_hook_on_ring", OffHookOnRing);
    benchmark::RegisterBenchmark("block96/dtmf", Dtmf);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    Audio();
    CounterReporter reporter("x_realtime");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_DspTraceLevel = saved;
    const auto& rt = reporter.values;
    const auto ours = rt.find("block96/off_hook_on_ring");
    const auto dtmf = rt.find("block96/dtmf");
    if (ours != rt.end() && dtmf != rt.end())
        std::printf("off_hook_on_ring: %.0fx real time, dtmf: %.0fx, ratio %.2f\n", ours->second,
                    dtmf->second, ours->second / dtmf->second);
    benchmark::Shutdown();
    return 0;
}
