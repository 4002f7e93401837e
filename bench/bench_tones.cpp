// Tone generation: each call-progress pattern and the raw oscillator modes,
// one 96-sample tick (10 ms at 9600 samples per second) per iteration unless
// noted; x_realtime is seconds of audio rendered per second of CPU.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/fsk_generator.h"
#include "drivers/jxusbvip/dsp/pattern_gen.h"

namespace {

constexpr int kRate = 9600;
constexpr int kTick = 96;

// The library divides the total by the measured time, here the default CPU time. 1000 ticks of 96
// samples are 96000 samples, or 10 s of audio; done in 10 ms of CPU they report 1000. Called after
// the loop, when state.iterations() holds the final count.
void Realtime(benchmark::State& state, int64_t samplesPerIteration) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samplesPerIteration) / kRate,
                           benchmark::Counter::kIsRate);
}

// Owns one generator for the length of a benchmark. The pool is set up before the generator is
// created, and the destructor gives the generator back, so a copy would destroy it twice.
struct Patterns {
    Patterns() {
        SDAllocMainPool();
        gen = InitializePatternGen(nullptr, kRate);
    }
    ~Patterns() { DestroyPatternGen(gen); }
    PatternGen* gen;
};

template <void (*Render)(PatternGen*, int16_t*, int32_t)>
void BM_PatternTick(benchmark::State& state) {
    Patterns p;
    int16_t block[kTick];
    for (auto _ : state) {
        // Nothing resets the generator between ticks, so any position it keeps carries on from one
        // block to the next.
        Render(p.gen, block, kTick);
        benchmark::DoNotOptimize(block);
    }
    Realtime(state, kTick);
}
// A template argument must match Render's type exactly; this wrapper has that type and passes on
// just the three arguments.
void CallWaiting(PatternGen* g, int16_t* out, int32_t n) {
    GenerateCallWaitingTonePattern(g, out, n);
}
BENCHMARK(BM_PatternTick<GenerateDialTonePattern>)->Name("BM_DialToneTick");
BENCHMARK(BM_PatternTick<GenerateBusyTonePattern>)->Name("BM_BusyToneTick");
BENCHMARK(BM_PatternTick<CallWaiting>)->Name("BM_CallWaitingToneTick");

// The whole 2 s three-tone buffer, as the state machine renders it at start.
void BM_ThreeTonePattern(benchmark::State& state) {
    Patterns p;
    // The render call takes no length, so the buffer must be sized from the generator first: 2 s
    // is 19200 samples.
    std::vector<int16_t> out(GetThreeTonePatternLength(p.gen));
    for (auto _ : state) {
        GenerateThreeTonePattern(p.gen, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    Realtime(state, static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ThreeTonePattern);

// The production-test sweep, 675..3975 Hz (34944 samples).
void BM_ProductionSweep(benchmark::State& state) {
    Patterns p;
    // Room for more than the 34944 samples of the sweep; the same 50000 is passed as the limit
    // below, so change both together.
    std::vector<int16_t> out(50000);
    ProdTestThresholds t{};
    t.PT_Echo_Response_Start_Freq = 675;
    t.PT_Echo_Response_Max_Freq = 4000;
    // Kept outside the loop so that the last returned length reaches Realtime: 34944 samples count
    // as 3.64 s per iteration.
    int32_t n = 0;
    for (auto _ : state) {
        n = GenerateProductionTestBuffer(p.gen, out.data(), t, 50000);
        benchmark::DoNotOptimize(out.data());
    }
    Realtime(state, n);
}
BENCHMARK(BM_ProductionSweep);

struct Osc {
    Osc() {
        SDAllocMainPool();
        gen = InitializeFskGenerator(nullptr, kRate, 5000);
    }
    ~Osc() { DestroyFskGenerator(gen); }
    FskGenerator* gen;
};

void BM_OscDualTone(benchmark::State& state) {
    Osc o;
    // Set once, as the calls in the loop carry no frequencies. The pair is the DTMF digit 0.
    SetFskFrequencies(o.gen, 941, 1336);
    int16_t block[kTick];
    for (auto _ : state) {
        GenerateDualToneSamples(o.gen, block, kTick);
        benchmark::DoNotOptimize(block);
    }
    Realtime(state, kTick);
}
BENCHMARK(BM_OscDualTone);

void BM_OscSingleTone(benchmark::State& state) {
    Osc o;
    int16_t block[kTick];
    for (auto _ : state) {
        GenerateToneSamples(o.gen, 1000, block, kTick);
        benchmark::DoNotOptimize(block);
    }
    Realtime(state, kTick);
}
BENCHMARK(BM_OscSingleTone);

// 12 bytes of FSK: 96 bits, 768 samples.
void BM_OscFsk(benchmark::State& state) {
    Osc o;
    const uint8_t bits[12] = {0x55, 0xA3, 0x0F, 0xFF, 0x12, 0x34,
                              0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    // Eight samples per bit, which at 9600 samples per second is 1200 bits per second.
    int16_t out[768];
    for (auto _ : state) {
        // Starts each iteration from the same phases, so that the same bytes are the same work
        // every time.
        ClearFskPhases(o.gen);
        benchmark::DoNotOptimize(GenerateSamples(o.gen, bits, 12, out));
        benchmark::DoNotOptimize(out);
    }
    Realtime(state, 768);
}
BENCHMARK(BM_OscFsk);

void BM_OscChirp(benchmark::State& state) {
    Osc o;
    int16_t block[kTick];
    // The sweep's direction lives with the caller: each call takes the value the last one
    // returned, so the chirp continues across blocks instead of starting upwards again every tick.
    int rising = 1;
    for (auto _ : state) {
        rising = GenerateChirpSamples(o.gen, 1325, 1961, 4.0f, rising, block, kTick);
        benchmark::DoNotOptimize(block);
    }
    Realtime(state, kTick);
}
BENCHMARK(BM_OscChirp);

}  // namespace

BENCHMARK_MAIN();
