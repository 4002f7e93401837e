// Caller-ID rendering: building, framing and rendering one message, as the
// state machine does when a ring starts or a call waits. x_realtime is
// seconds of rendered signal per second of CPU.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/caller_id.h"

namespace {

constexpr int kRate = 9600;

struct Generator {
    // state.range(0): 0 a typical caller, 1 every field at its bound.
    explicit Generator(int64_t longest) {
        SDAllocMainPool();
        cid = CreateCallerId(kRate);
        if (longest) {
            UpdateCallerIdNumber(cid, "12345678901234567890");
            UpdateCallerIdName(cid, "The quick brown fox jumps over the lazy dog, again");
        } else {
            UpdateCallerIdNumber(cid, "2125550123");
            UpdateCallerIdName(cid, "Alexandra Richardson");
        }
        UpdateCallerIdTime(cid, "12312359");
    }
    ~Generator() { DestroyCallerId(cid); }
    CallerId* cid;
};

template <int32_t (*Render)(CallerId*, int32_t)>
void BM_Render(benchmark::State& state) {
    Generator g(state.range(0));
    int32_t n = 0;
    for (auto _ : state) {
        n = Render(g.cid, kRate);
        benchmark::DoNotOptimize(GetCallerIdSamplesBuffer(g.cid));
    }
    state.counters["samples"] = n;
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Render<GenerateCallerIdType1Buffer>)->Name("BM_CallerIdType1")->Arg(0)->Arg(1);
BENCHMARK(BM_Render<GenerateCallerIdType2FirstBuffer>)->Name("BM_CallerIdType2Alert")->Arg(0);
BENCHMARK(BM_Render<GenerateCallerIdType2SecondBuffer>)
    ->Name("BM_CallerIdType2Fsk")
    ->Arg(0)
    ->Arg(1);

}  // namespace

BENCHMARK_MAIN();
