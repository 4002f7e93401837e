// The adapter driver's audio channel on the simulated adapter: virtual frames
// per wall second while the channel streams at 9600 samples per second with
// ticks from its input completions (the whole frame: bus, adapter and
// driver, reported as a multiple of real time, 1000 frames a second; the bus
// alone streaming is bench_usb_bus), and the parse of one 6-packet input URB
// as its completion does it.
#include <benchmark/benchmark.h>

#include "drivers/jxusbvip/device/completed_iso_urb.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/testing/iso_channel_rig.h"
#include "platform/clock/clock.h"

namespace {

void BM_IsoChannel_Frames(benchmark::State& state) {
    mirel::clock::UseVirtual(0);
    {
        IsoChannelRig rig;
        rig.channel->m_Trace.m_Level = -1;
        rig.channel->Setup(9600, 96, 20);
        rig.channel->Enable();
        mirel::clock::Advance(100'000'000);
        uint64_t frames = 0;
        for (auto _ : state) {
            mirel::clock::Advance(100'000'000);  // 100 frames
            frames += 100;
        }
        state.counters["x_realtime"] =
            benchmark::Counter(static_cast<double>(frames) / 1000.0, benchmark::Counter::kIsRate);
        state.counters["ticks"] = static_cast<double>(rig.ticks);
    }
    mirel::clock::UseReal();
}
BENCHMARK(BM_IsoChannel_Frames)->Unit(benchmark::kMillisecond);

void BM_IsoChannel_ParseInputUrb(benchmark::State& state) {
    mirel::clock::UseVirtual(0);
    {
        IsoChannelRig rig;
        rig.channel->m_Trace.m_Level = -1;
        rig.channel->Setup(9600, 96, 20);
        CompletedIsoUrb urb(6, 64, 0x11);
        const ULONG lengths[6] = {20, 18, 20, 18, 20, 20};
        uint64_t urbs = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(rig.channel->ParseInputUrb(urb.Complete(lengths)));
            // A tick takes the captured block out, as the card host does.
            if (++urbs % 2 == 0) {
                ULONG flags = 0;
                rig.channel->OnInterrupt(ISO_SYNTHETIC_INTERRUPT, &flags);
            }
        }
        // 6 ms of input per URB.
        state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(urbs) * 6.0 / 1000.0,
                                                          benchmark::Counter::kIsRate);
    }
    mirel::clock::UseReal();
}
BENCHMARK(BM_IsoChannel_ParseInputUrb);

}  // namespace

BENCHMARK_MAIN();
