// The line supervision's blocks per 10 ms block of 96 samples at 9600 Hz, as
// time per call and as a multiple of real time:
//  - BusyDetector: ProcessBusyDetector on a 425 Hz busy cadence;
//  - EnDetector: TestCaptureEnergy and TestPlaybackEnergy on a quiet call;
//  - DebugSignals: one injected playback block of each signal type;
//  - the hybrid test's measurements of one sweep (45 tones: two AC energies,
//    one 128-point THD each, and the silence's spectrum).
// Trace lines are off (level -1): their cost is not the blocks'.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/busy_detector.h"
#include "drivers/jxusbvip/dsp/debug_signals.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/en_detector.h"
#include "drivers/jxusbvip/dsp/fft.h"
#include "drivers/jxusbvip/dsp/hybrid_measurements.h"

namespace {

constexpr double kBlockSeconds = 0.010;
// One block is 96 / 9600 = 0.010 s, so this and kBlockSeconds must change together.
constexpr int kBlock = 96;

// The rate counter divides the seconds of audio handled by the measured time: 1000 iterations of
// 0.010 s done in 1 ms give 10 / 0.001 = 10000 times real time.
void RealTime(benchmark::State& state, double audioSecondsPerIteration) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * audioSecondsPerIteration,
                           benchmark::Counter::kIsRate);
}

// Holds the global trace level at -1 for its own lifetime and puts the saved level back on every
// way out of a benchmark, early returns included. Copying is deleted because each copy would
// restore the level again.
class QuietTrace {
  public:
    QuietTrace() : saved_(g_DspTraceLevel) { g_DspTraceLevel = -1; }
    ~QuietTrace() { g_DspTraceLevel = saved_; }
    QuietTrace(const QuietTrace&) = delete;
    QuietTrace& operator=(const QuietTrace&) = delete;

  private:
    LONG saved_;
};

// One second of 425 Hz, 500 ms on and 500 ms off, at peak 1000.
std::vector<int16_t> BusyCadence() {
    std::vector<int16_t> v(9600, 0);
    // Only the first 4800 samples are written; the rest keep the zeros of the constructor and form
    // the pause. The burst holds 425 * 0.5 = 212.5 cycles, so it ends near a zero crossing.
    for (int i = 0; i < 4800; ++i) {
        v[i] = static_cast<int16_t>(1000 * std::sin(2 * std::numbers::pi * 425 * i / 9600.0));
    }
    return v;
}

void BM_BusyDetectorBlock(benchmark::State& state) {
    SDAllocMainPool();
    const QuietTrace quiet;
    BusyDetector* det = CreateBusyDetector();
    if (det == nullptr) return state.SkipWithError("no detector");
    const std::vector<int16_t> signal = BusyCadence();
    size_t at = 0;
    for (auto _ : state) {
        ProcessBusyDetector(det, signal.data() + at, kBlock);
        benchmark::DoNotOptimize(getBusyDetectorBusyState(det));
        // 9600 is a multiple of 96, so the offset returns to exactly 0 after 100 blocks and a
        // block never reads past the end. A signal of another length must keep that property.
        at = (at + kBlock) % signal.size();
        if (at == 0) ResetBusyDetector(det);  // outside the steady run: once a second
    }
    RealTime(state, kBlockSeconds);
    DestroyBusyDetector(det);
}

void BM_EnDetectorBlock(benchmark::State& state) {
    SDAllocMainPool();
    const QuietTrace quiet;
    EnDetector* det = EnDetector_Create(9600);
    if (det == nullptr) return state.SkipWithError("no detector");
    std::vector<int16_t> block(kBlock);
    // A fixed pattern within -30 ... 30 (-30, 7, -17 for the first three samples), so every run
    // measures the same low-level input.
    for (int i = 0; i < kBlock; ++i) block[i] = static_cast<int16_t>((i * 37) % 61 - 30);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TestCaptureEnergy(det, block.data(), kBlock, 9600));
        benchmark::DoNotOptimize(TestPlaybackEnergy(det, block.data(), kBlock, 9600));
        // Part of the timed work; called in each iteration so that idle time does not build up
        // over the run.
        EnDetector_ClearIdleTime(det);
    }
    RealTime(state, kBlockSeconds);
    EnDetector_Destroy(det);
}

void BM_DebugSignalsBlock(benchmark::State& state) {
    SDAllocMainPool();
    const QuietTrace quiet;
    DebugSignals* ds = DebugSignals_Create(9600);
    DTMF_Gen* dtmf = DTMF_Gen::Create(nullptr, 9600);
    if (ds == nullptr || dtmf == nullptr) return state.SkipWithError("no injector");
    DebugSignalCfg cfg{1000,  1325,  1961, static_cast<ULONG>(state.range(0)), 4.0f, 10000,
                       10000, 10000, 1};
    // Only the second configuration passed is enabled; the first is the same but switched off.
    DebugSignalCfg off = cfg;
    off.enabled = 0;
    DebugSignals_SetCfg(ds, &off, &cfg, '5');
    int16_t block[kBlock] = {};
    for (auto _ : state) {
        // The block is not cleared between iterations, so each call receives what the previous one
        // left there. The generator stays owned by the benchmark, which deletes it after the loop.
        DebugSignals_OverridePlayback(ds, block, kBlock, dtmf);
        benchmark::DoNotOptimize(block[0]);
    }
    RealTime(state, kBlockSeconds);
    delete dtmf;
    DebugSignals_Destroy(ds);
}

void BM_HybridMeasurementsSweep(benchmark::State& state) {
    SDAllocMainPool();
    const QuietTrace quiet;
    InitSineTable();
    constexpr int kTones = 45;
    std::vector<int16_t> echo(2 * kBlock);
    // The transforms count from 1: samples sit in elements 1 to 128, hence 129 elements and the i
    // + 1 in the copy below.
    float silence[129] = {}, tone[129] = {};
    for (auto _ : state) {
        // Refilled in each iteration because the spectrum is written over the samples; otherwise
        // the next pass would transform a spectrum.
        for (int i = 1; i <= 128; ++i) silence[i] = static_cast<float>((i * 7) % 5 - 2);
        RealFFT(silence, 128, 1);
        PowerSpectrum(silence, silence, 128);
        for (int k = 0; k < kTones; ++k) {
            // Bins 9 to 53 are 75 Hz apart (9600 / 128), so the sweep runs from 675 to 3975 Hz.
            // Each tone has a whole number of cycles in 128 samples and falls exactly on its bin.
            const int bin = 9 + k;
            for (int i = 0; i < 2 * kBlock; ++i) {
                echo[i] =
                    static_cast<int16_t>(1200 * std::sin(2 * std::numbers::pi * bin * i / 128.0));
            }
            // The energy is the mean over both 96-sample blocks, while the THD uses only the first
            // 128 of the 192 samples.
            float energy = calcACEnergy(echo.data(), kBlock);
            energy = (energy + calcACEnergy(echo.data() + kBlock, kBlock)) / 2;
            for (int i = 0; i < 128; ++i) tone[i + 1] = echo[i];
            const float thd = calcTHD(tone, 128, bin, silence, 30000.0f);
            benchmark::DoNotOptimize(
                CheckTHDInLimit(thd, bin, 128, 1000.0f, 1000.0f, 1000.0f, 1000.0f));
            benchmark::DoNotOptimize(CheckEnergyInLimit(energy, -26.0f, -36.0f, 30000.0f));
        }
    }
}

}  // namespace

BENCHMARK(BM_BusyDetectorBlock);
BENCHMARK(BM_EnDetectorBlock);
// Each argument becomes state.range(0) and gives a run of its own; a new signal type needs its own
// line here to be measured.
BENCHMARK(BM_DebugSignalsBlock)
    ->ArgName("type")
    ->Arg(kDebugSignalNoise)
    ->Arg(kDebugSignalSine)
    ->Arg(kDebugSignalChirp)
    ->Arg(kDebugSignalDtmf)
    ->Arg(kDebugSignalNoise4kHz);
BENCHMARK(BM_HybridMeasurementsSweep);
BENCHMARK_MAIN();
