// The line echo canceller per 10 ms tick (96 samples at 9600 Hz: the far-end
// block, then the captured block), held in each of its states, beside
// speexdsp's MDF canceller (96 and 256 taps) and spandsp's echo_can (96 taps)
// on the same signals. The line returns the far end through G.168 path d2 at
// 10 dB ERL; "_DoubleTalk" adds a loud near-end talker, so that the
// canceller's detector decides double talk and stops adapting.
//
// Debian's spandsp prints two lines per sample in echo_can_update ("echo is
// %d" and its narrowband score, through __printf_chk). This program defines
// __printf_chk itself, which the library's calls reach in place of the C
// library's: while spandsp is measured they are counted and dropped, so its
// figure is the canceller's cost without the printing, and the benchmark fails
// unless it dropped the lines it expects.
#include <benchmark/benchmark.h>
#include <spandsp.h>
#include <speex/speex_echo.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "sim/line/line_hybrid.h"

namespace {

bool g_dropPrints = false;
uint64_t g_droppedPrints = 0;

}  // namespace

// Every __printf_chk of the process (spandsp's among them): counted and dropped
// while g_dropPrints is set, printed otherwise.
extern "C" int __printf_chk(int flag, const char* format, ...) {
    (void)flag;
    if (g_dropPrints) {
        ++g_droppedPrints;
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int written = std::vprintf(format, args);
    va_end(args);
    return written;
}

namespace {

constexpr uint32_t kBlock = 96;
constexpr uint32_t kBlocks = 1000;  // 10 s of signal, played round

// Far end, echo and capture of kBlocks ticks; the echo path lies inside the
// canceller's window (it starts 1048 samples after the far end).
struct Line {
    std::vector<int16_t> far, capture;
    explicit Line(bool doubleTalk) : far(kBlock * kBlocks), capture(kBlock * kBlocks) {
        uint32_t seed = 1;
        auto uniform = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return static_cast<double>((seed >> 8) & 0xFFFF) / 65536.0 - 0.5;
        };
        for (int16_t& s : far) s = static_cast<int16_t>(10000 * uniform());
        mirel::sim::LineHybrid hybrid;
        std::string error;
        hybrid.SetEcho("d2", 10, 1048, error);
        hybrid.SetNoise(3);
        if (doubleTalk) hybrid.SetCallerTone(440, 12000);
        for (size_t at = 0; at < far.size(); at += kBlock) {
            hybrid.Process(&far[at], &capture[at], kBlock);
        }
    }
};

void RealTime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
}

// The step of plain LMS fast training on this line. The default step (0.2)
// is far above what LMS on a far end of this loudness bears (below 2 / (L x
// mean square), about 2.5e-9 for 96 taps): the filter diverges within a
// block, and the canceller resets itself and trains again in another state.
// This step holds (step x L x mean square is about 0.4) and is still five
// times the slow training's.
constexpr float kHoldingFastStep = 5e-10f;

// The canceller kept in one state, entered again every second: the
// durations are long enough that no training ends on its own, and a block
// after which the canceller is in another state (a training that ended, a
// diverged filter reset) fails the benchmark. fastStep 0 keeps the default.
void RunOurs(benchmark::State& state, int32_t echoState, bool doubleTalk, float fastStep = 0.0f) {
    SDAllocMainPool();
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    static const Line quiet(false), talking(true);
    const Line& line = doubleTalk ? talking : quiet;
    FDLEC* ec = FDLEC_Create();
    if (ec == nullptr) return state.SkipWithError("no canceller");
    EchoCfg cfg = ec->cfg;
    cfg.fastEchoBetaDuration = 2'000'000'000u;
    cfg.slowEchoBetaDuration = 2'000'000'000u;
    if (fastStep != 0.0f) cfg.fastEchoBeta = fastStep;
    FDLEC_SetEchoCfg(ec, &cfg);
    FDLEC_Reset(ec);
    FDLEC_SetState(ec, echoState);
    int16_t far[kBlock], capture[kBlock], out[kBlock];
    uint32_t block = 0;
    uint64_t blocksElsewhere = 0;
    for (auto _ : state) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        std::memcpy(far, &line.far[at], sizeof far);
        std::memcpy(capture, &line.capture[at], sizeof capture);
        FDLEC_ProcessFarEnd(ec, far, kBlock);
        FDLEC_PROCESS(ec, capture, out, kBlock);
        benchmark::DoNotOptimize(out[0]);
        blocksElsewhere += FDLEC_GetState(ec) != echoState;
        if (++block == kBlocks) block = 0;
        if (block % 100 == 0) {
            // A training lasts a second: its decaying step starts again, as it
            // does in use (held for longer it would decay into denormals).
            state.PauseTiming();
            FDLEC_SetState(ec, EC_BYPASS);
            FDLEC_SetState(ec, echoState);
            state.ResumeTiming();
        }
    }
    if (blocksElsewhere != 0) state.SkipWithError("the state changed while measured");
    RealTime(state);
    FDLEC_Destroy(ec);
    g_DspTraceLevel = saved;
}

void BM_Ours_Bypass(benchmark::State& s) {
    RunOurs(s, EC_BYPASS, false);
}
void BM_Ours_FastTraining(benchmark::State& s) {
    RunOurs(s, EC_FAST_TRAINING, false, kHoldingFastStep);
}
void BM_Ours_FastTraining_DoubleTalk(benchmark::State& s) {
    RunOurs(s, EC_FAST_TRAINING, true, kHoldingFastStep);
}
void BM_Ours_SlowTraining(benchmark::State& s) {
    RunOurs(s, EC_SLOW_TRAINING, false);
}
void BM_Ours_FastTrainingSuppress(benchmark::State& s) {
    RunOurs(s, EC_FAST_TRAINING_SUPPRESS, false);
}
void BM_Ours_FastTrainingSuppress_DoubleTalk(benchmark::State& s) {
    RunOurs(s, EC_FAST_TRAINING_SUPPRESS, true);
}
void BM_Ours_SteadyTrack(benchmark::State& s) {
    RunOurs(s, EC_FD_STEADY_TRACK, false);
}
void BM_Ours_SteadyTrack_DoubleTalk(benchmark::State& s) {
    RunOurs(s, EC_FD_STEADY_TRACK, true);
}
void BM_Ours_BlockTrack(benchmark::State& s) {
    RunOurs(s, EC_FD_TRACK, false);
}
void BM_Ours_BlockTrack_DoubleTalk(benchmark::State& s) {
    RunOurs(s, EC_FD_TRACK, true);
}

// speexdsp's canceller on the same blocks (its cost does not depend on where the echo lies).
void BM_SpeexMdf(benchmark::State& state) {
    static const Line line(false);
    SpeexEchoState* st = speex_echo_state_init(kBlock, static_cast<int>(state.range(0)));
    int rate = 9600;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    int16_t out[kBlock];
    uint32_t block = 0;
    for (auto _ : state) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        speex_echo_cancellation(st, &line.capture[at], &line.far[at], out);
        benchmark::DoNotOptimize(out[0]);
        if (++block == kBlocks) block = 0;
    }
    RealTime(state);
    speex_echo_state_destroy(st);
}

// spandsp's canceller with its printing dropped. One sample before timing
// shows that its lines reach this program's __printf_chk (else they would go
// to standard output and be measured); after timing, at least two lines a
// sample (its narrowband test adds a few) must have been dropped.
void BM_SpandspEchoCan(benchmark::State& state) {
    static const Line line(false);
    echo_can_state_t* ec = echo_can_init(static_cast<int>(state.range(0)), ECHO_CAN_USE_ADAPTION);
    g_droppedPrints = 0;
    g_dropPrints = true;
    benchmark::DoNotOptimize(echo_can_update(ec, line.far[0], line.capture[0]));
    if (g_droppedPrints == 0) {
        g_dropPrints = false;
        echo_can_free(ec);
        return state.SkipWithError("spandsp's lines did not reach this program's __printf_chk");
    }
    g_droppedPrints = 0;
    int16_t out[kBlock];
    uint32_t block = 0;
    for (auto _ : state) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        for (uint32_t i = 0; i < kBlock; ++i) {
            out[i] = echo_can_update(ec, line.far[at + i], line.capture[at + i]);
        }
        benchmark::DoNotOptimize(out[0]);
        if (++block == kBlocks) block = 0;
    }
    g_dropPrints = false;
    echo_can_free(ec);
    const double samples = static_cast<double>(state.iterations()) * kBlock;
    const double perSample = samples > 0 ? static_cast<double>(g_droppedPrints) / samples : 0;
    state.counters["prints_per_sample"] = perSample;
    RealTime(state);
    if (perSample < 2.0 || perSample >= 3.0) {
        char error[160];
        std::snprintf(error, sizeof error,
                      "spandsp printed %.3f lines a sample, not the two (and a few) expected: "
                      "its figure would not be its cost without printing",
                      perSample);
        state.SkipWithError(error);
    }
}

}  // namespace

BENCHMARK(BM_Ours_Bypass);
BENCHMARK(BM_Ours_FastTraining);
BENCHMARK(BM_Ours_FastTraining_DoubleTalk);
BENCHMARK(BM_Ours_SlowTraining);
BENCHMARK(BM_Ours_FastTrainingSuppress);
BENCHMARK(BM_Ours_FastTrainingSuppress_DoubleTalk);
BENCHMARK(BM_Ours_SteadyTrack);
BENCHMARK(BM_Ours_SteadyTrack_DoubleTalk);
BENCHMARK(BM_Ours_BlockTrack);
BENCHMARK(BM_Ours_BlockTrack_DoubleTalk);
BENCHMARK(BM_SpeexMdf)->Arg(96)->Arg(256);
BENCHMARK(BM_SpandspEchoCan)->Arg(96);
BENCHMARK_MAIN();
