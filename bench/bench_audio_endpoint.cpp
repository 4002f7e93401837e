// The virtual audio device's streams as programs use them: four streams
// (render and capture at 48000 Hz on each of Wave1 and Wave2), each connected
// to its endpoint. One iteration is one 10 ms tick of the adapter's driver on
// the simulated adapter, on the virtual clock, which notifies every running
// stream: per stream one pass
// (position, 960 bytes copied between the card's ring and the stream's ring,
// the stream's signal), then the endpoint's hand-off to its socket (the
// capture's PCM and each stream's MOVED record), read by the client, which
// also sends the next 960 bytes of each render stream.
//
// x_realtime is how many times faster than real time that runs (goal above
// 1000). The same tick without streams is measured beside it, and the tick
// with the four streams' passes but no sockets (the bench thread fills and
// drains the streams' rings itself, as an endpoint's thread would), so the
// passes' share and the hand-off's share are the differences.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/private_dir.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "host/audio_endpoint.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "host/wave_stream.h"
#include "platform/clock/clock.h"
#include "platform/dsound/audio_endpoint_client.h"
#include "protocol/audio_endpoint_records.h"

namespace {

namespace p = mirel::protocol;

constexpr int64_t kTickNs = 10'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr size_t kPassBytes = 960;  // 10 ms at 48000 Hz, 16-bit mono

// The endpoints, the virtual audio driver on the adapter's driver and the
// simulated adapter on its bus, the ticks on the virtual clock.
class Stack {
  public:
    Stack() {
        const std::string dir = mirel::bench::PrivateDir("audio-endpoint");
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/pipes").c_str(), 0700);
        ok_ = wave1_.Start() && wave2_.Start();
        mirel::clock::UseVirtual();
        std::string error;
        ok_ = ok_ && mirel::host::WriteShippedChannelOption() &&
              JxvadInstall(&jxvad_) == STATUS_SUCCESS && adapter_.Start(error);
    }
    ~Stack() {
        wave1_.Stop();
        wave2_.Stop();
        adapter_.Stop();
        if (jxvad_ != nullptr) JxvadUninstall(jxvad_);
        mirel::clock::UseReal();
    }
    bool ok() const { return ok_; }
    // Runs the virtual clock a millisecond at a time up to the driver's next
    // tick.
    void Tick() {
        const uint64_t ticks = adapter_.Ticks();
        while (adapter_.Ticks() == ticks) mirel::clock::Advance(kMs);
    }

  private:
    bool ok_ = false;
    PDRIVER_OBJECT jxvad_ = nullptr;
    mirel::host::UsbAdapterHost adapter_;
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
        stack.Tick();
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

void BM_TickWithFourStreamPasses(benchmark::State& state) {
    Stack stack;
    if (!stack.ok()) {
        state.SkipWithError("the endpoints or the driver did not start");
        return;
    }
    struct Stream {
        const char16_t* filter;
        uint32_t direction;
        std::unique_ptr<mirel::host::WaveStream> stream;
    };
    Stream streams[] = {{u"Wave1", p::kAudioRender, {}},
                        {u"Wave1", p::kAudioCapture, {}},
                        {u"Wave2", p::kAudioRender, {}},
                        {u"Wave2", p::kAudioCapture, {}}};
    std::vector<uint8_t> pcm(4 * kPassBytes, 0x11);
    for (Stream& s : streams) {
        if (mirel::host::WaveStream::Open(s.filter, {s.direction, 48000, 1, 16}, &s.stream) != 0 ||
            (s.direction == p::kAudioRender && s.stream->Write(pcm.data(), 4 * kPassBytes) == 0) ||
            s.stream->SetState(3) != 0) {
            state.SkipWithError("a stream did not open and run");
            return;
        }
    }
    for (auto _ : state) {
        stack.Tick();
        for (Stream& s : streams) {
            if (s.direction == p::kAudioRender)
                s.stream->Write(pcm.data(), kPassBytes);
            else
                s.stream->Read(pcm.data(), static_cast<uint32_t>(pcm.size()));
        }
    }
    RealTime(state);
    uint64_t lost = 0, moved = 0;
    for (Stream& s : streams) {
        lost += s.stream->Counted().lost;
        moved += s.stream->Counted().moved;
        s.stream->SetState(0);
    }
    state.counters["lost_bytes"] = static_cast<double>(lost);
    state.counters["moved_per_tick"] =
        static_cast<double>(moved) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_TickWithFourStreamPasses)->UseRealTime();

void BM_TickWithoutStreams(benchmark::State& state) {
    Stack stack;
    if (!stack.ok()) {
        state.SkipWithError("the endpoints or the driver did not start");
        return;
    }
    for (auto _ : state) stack.Tick();
    RealTime(state);
}
BENCHMARK(BM_TickWithoutStreams)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
