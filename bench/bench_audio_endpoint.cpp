// The virtual audio device's streams as programs use them: four streams
// (render and capture at 48000 Hz on each of Wave1 and Wave2), each connected
// to its endpoint. One iteration is one 10 ms tick of the stand-in adapter on
// the virtual clock, which notifies every running stream: per stream one pass
// (position, 960 bytes copied between the card's ring and the stream's ring,
// the stream's signal), then the endpoint's hand-off to its socket (the
// capture's PCM and each stream's MOVED record), read by the client, which
// also sends the next 960 bytes of each render stream.
//
// x_realtime is how many times faster than real time that runs (goal above
// 1000). The same tick without streams is measured beside it, so the streams'
// share is the difference.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/private_dir.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "host/audio_endpoint.h"
#include "platform/clock/clock.h"
#include "platform/dsound/audio_endpoint_client.h"
#include "protocol/audio_endpoint_records.h"
#include "sim/card/stand_in_adapter.h"

namespace {

namespace p = mirel::protocol;

constexpr int64_t kTickNs = 10'000'000;
constexpr size_t kPassBytes = 960;  // 10 ms at 48000 Hz, 16-bit mono

// The endpoints and the driver on the stand-in adapter, the ticks on the
// virtual clock.
class Stack {
  public:
    Stack() {
        const std::string dir = mirel::bench::PrivateDir("audio-endpoint");
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/pipes").c_str(), 0700);
        ok_ = wave1_.Start() && wave2_.Start();
        mirel::clock::UseVirtual();
        ok_ = ok_ && JxvadInstall(&jxvad_) == STATUS_SUCCESS &&
              mirel::sim::StandInAdapterStart({}, &adapter_);
    }
    ~Stack() {
        wave1_.Stop();
        wave2_.Stop();
        if (adapter_ != nullptr) mirel::sim::StandInAdapterStop(adapter_);
        if (jxvad_ != nullptr) JxvadUninstall(jxvad_);
        mirel::clock::UseReal();
    }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
    PDRIVER_OBJECT jxvad_ = nullptr;
    mirel::sim::StandInAdapter* adapter_ = nullptr;
    mirel::host::AudioEndpoint wave1_{u"Wave1", "VoIPAudio\\Wave1"};
    mirel::host::AudioEndpoint wave2_{u"Wave2", "VoIPAudio\\Wave2"};
};

void RealTime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kTickNs / 1e9, benchmark::Counter::kIsRate);
}

void BM_TickWithFourEndpointStreams(benchmark::State& state) {
    Stack stack;
    if (!stack.ok()) {
        state.SkipWithError("the endpoints or the driver did not start");
        return;
    }
    struct Stream {
        const char* filter;
        uint32_t direction;
        CAudioEndpointClient client;
    };
    Stream streams[] = {{"Wave1", p::kAudioRender, {}},
                        {"Wave1", p::kAudioCapture, {}},
                        {"Wave2", p::kAudioRender, {}},
                        {"Wave2", p::kAudioCapture, {}}};
    const std::vector<uint8_t> pcm(kPassBytes, 0x11);
    for (Stream& s : streams) {
        uint32_t status = 1;
        if (!s.client.Connect(s.filter) || !s.client.Open(s.direction, 48000, 1, 16, &status) ||
            status != 0 ||
            (s.direction == p::kAudioRender && !s.client.Write(pcm.data(), 4 * kPassBytes)) ||
            !s.client.SetState(3)) {
            state.SkipWithError("a stream did not open and run");
            return;
        }
    }
    for (auto _ : state) {
        mirel::clock::Advance(kTickNs);
        for (Stream& s : streams) {
            const uint64_t moved = s.client.Moved();
            while (s.client.Moved() == moved) {
                if (!s.client.Pump()) {
                    state.SkipWithError("a stream ended");
                    return;
                }
            }
            if (s.direction == p::kAudioRender) {
                s.client.Write(pcm.data(), pcm.size());
            } else {
                s.client.TakeCaptured();
            }
        }
    }
    RealTime(state);
    uint64_t lost = 0;
    for (Stream& s : streams) {
        lost += s.client.Lost();
        s.client.SetState(0);
    }
    state.counters["lost_bytes"] = static_cast<double>(lost);
}
BENCHMARK(BM_TickWithFourEndpointStreams)->UseRealTime();

void BM_TickWithoutStreams(benchmark::State& state) {
    Stack stack;
    if (!stack.ok()) {
        state.SkipWithError("the endpoints or the driver did not start");
        return;
    }
    for (auto _ : state) mirel::clock::Advance(kTickNs);
    RealTime(state);
}
BENCHMARK(BM_TickWithoutStreams)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
