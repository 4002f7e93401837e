// DTMF detection: our detector (DTMFDetectorEnvelope, 40 ms minimum) and
// spandsp's receiver (dtmf_rx) on the same 60 s of audio, one channel each,
// fed in 10 ms blocks. The audio is keys from spandsp's transmitter (50 ms on,
// about 75 ms off) with white noise, at 8000 Hz, and the same converted to
// 9600 Hz with libsoxr for the driver's rate. Reports each as a multiple of
// real time and, at the end, the ratio of ours to spandsp (above 1: ours is
// faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/counter_reporter.h"
#include "drivers/jxusbvip/dsp/dtmf_peer_signals.h"

namespace {

using namespace dtmfcheck;

constexpr double kSeconds = 60.0;

struct Audio {
    Audio() {
        // 512 keys of 121 ms (62 s), cut to 60 s: never a stretch of digital
        // silence, where a filter decays into subnormal numbers.
        x8000 = KeyTrain(Repeat(kAllKeys, 32), 50, -10, 0);
        AddWhiteNoise(x8000, -40, 99u);
        x8000.resize(static_cast<size_t>(kSeconds * kPeerRate));
        x9600 = To9600(x8000);
        x9600.resize(static_cast<size_t>(kSeconds * kDriverRate));
    }
    Samples x8000, x9600;
};

const Audio& TheAudio() {
    static const Audio audio;
    return audio;
}

void SetRealTime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Ours(benchmark::State& state, int rate, LONG traceLevel) {
    const Samples& x = rate == kDriverRate ? TheAudio().x9600 : TheAudio().x8000;
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = traceLevel;
    const size_t block = static_cast<size_t>(rate / 100);
    size_t keys = 0;
    for (auto _ : state) {
        DTMFDetectorEnvelope detector(40, static_cast<ULONG>(rate));
        char digits[8];
        for (size_t at = 0; at + block <= x.size(); at += block) {
            keys += detector.Process(x.data() + at, static_cast<ULONG>(block), digits, 8);
        }
        benchmark::DoNotOptimize(keys);
    }
    g_DspTraceLevel = saved;
    state.counters["keys"] = static_cast<double>(keys) / static_cast<double>(state.iterations());
    SetRealTime(state);
}

// The Goertzel core alone (no envelope), for where the time goes.
void Core(benchmark::State& state) {
    const Samples& x = TheAudio().x9600;
    for (auto _ : state) {
        GoerDtmfDet det;
        GoerDtmfDet_Init(&det, 10, kDriverRate);
        char last = 0;
        for (size_t at = 0; at + 96 <= x.size(); at += 96)
            last ^= GoerDtmfDet_Process(&det, x.data() + at, 96);
        benchmark::DoNotOptimize(last);
    }
    SetRealTime(state);
}

void Spandsp(benchmark::State& state) {
    const Samples& x = TheAudio().x8000;
    size_t keys = 0;
    for (auto _ : state) {
        std::string got;
        dtmf_rx_state_t* rx = dtmf_rx_init(
            nullptr,
            [](void* user, const char* digits, int len) {
                static_cast<std::string*>(user)->append(digits, static_cast<size_t>(len));
            },
            &got);
        for (size_t at = 0; at + 80 <= x.size(); at += 80) dtmf_rx(rx, x.data() + at, 80);
        dtmf_rx_free(rx);
        keys += got.size();
    }
    state.counters["keys"] = static_cast<double>(keys) / static_cast<double>(state.iterations());
    SetRealTime(state);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("dtmf/ours_9600", Ours, kDriverRate, -1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dtmf/ours_8000", Ours, kIvrRate, -1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dtmf/spandsp_8000", Spandsp)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dtmf/ours_9600_core_only", Core)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dtmf/ours_9600_trace_level_0", Ours, kDriverRate, 0)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        QuietDspTrace quiet;
        TheAudio();
    }
    CounterReporter reporter("x_realtime");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& rt = reporter.values;
    const auto peer = rt.find("dtmf/spandsp_8000");
    if (peer != rt.end()) {
        for (const char* ours : {"dtmf/ours_9600", "dtmf/ours_8000"}) {
            const auto it = rt.find(ours);
            if (it == rt.end()) continue;
            std::printf("%s: %.0fx real time, spandsp_8000: %.0fx, ratio ours/spandsp %.2f\n", ours,
                        it->second, peer->second, it->second / peer->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
