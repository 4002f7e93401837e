// The audio path's signal blocks, as time per call and as a multiple of real
// time of the audio they handle:
//  - StreamMixer: the state machine's recording mix, two nodes written 96
//    samples each and mixed per 10 ms;
//  - DTMF_Gen: one digit with its trailing silence (250 ms of audio at the
//    defaults) rendered into the generator's buffer;
//  - SequenceDialer::Process: one 96-sample block of a digit's tone.
#include <benchmark/benchmark.h>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/sequence_dialer.h"
#include "drivers/jxusbvip/dsp/stream_mixer.h"
#include "platform/clock/clock.h"

namespace {

constexpr double kBlockSeconds = 0.010;

void RealTime(benchmark::State& state, double audioSecondsPerIteration) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * audioSecondsPerIteration,
                           benchmark::Counter::kIsRate);
}

void BM_StreamMixerTwoNodes(benchmark::State& state) {
    mirel::clock::UseVirtual(1'000'000'000);
    SDAllocMainPool();
    StreamMixer mixer(kStreamMixerModeSum, 768);
    mixer.AddNode(7680, 500, 1, 10, 90);
    mixer.AddNode(7680, 1000, 2, 10, 90);
    int16_t a[96], b[96], out[96];
    for (int i = 0; i < 96; ++i) {
        a[i] = static_cast<int16_t>(i * 100);
        b[i] = static_cast<int16_t>(-i * 50);
    }
    for (auto _ : state) {
        mixer.WriteNode(1, a, 96);
        mixer.WriteNode(2, b, 96);
        mixer.Mix(out, 96);
        benchmark::DoNotOptimize(out[0]);
    }
    RealTime(state, kBlockSeconds);
}

void BM_DtmfGenDigit(benchmark::State& state) {
    SDAllocMainPool();
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;  // its per-digit trace line is not the block's cost
    DTMF_Gen* gen = DTMF_Gen::Create(nullptr, 9600);
    if (gen == nullptr) return state.SkipWithError("no generator");
    for (auto _ : state) {
        gen->GenerateDigit('5', 9600, 1);
        benchmark::DoNotOptimize(gen->GetBuffer()[100]);
    }
    RealTime(state, gen->GetDigitLength() / 9600.0);
    delete gen;
    g_DspTraceLevel = saved;
}

void BM_SequenceDialerBlock(benchmark::State& state) {
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    // A digit of 400 s: blocks of tone, the dialer restarted (untimed) at its end.
    SequenceDialer dialer(DialerCfg{9600, 400000, 500, 500, 500, 500, 100, 6, 2}, nullptr, nullptr,
                          0);
    dialer.Start("5", 0);
    int16_t out[96];
    for (auto _ : state) {
        if (dialer.Process(out, 96) == kDialerEnded) {
            state.PauseTiming();
            dialer.Start("5", 0);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(out[0]);
    }
    RealTime(state, kBlockSeconds);
    g_DspTraceLevel = saved;
}

}  // namespace

BENCHMARK(BM_StreamMixerTwoNodes);
BENCHMARK(BM_DtmfGenDigit);
BENCHMARK(BM_SequenceDialerBlock);
BENCHMARK_MAIN();
