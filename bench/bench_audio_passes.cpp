// The passes of four streams of the virtual audio device, as one 10 ms tick
// of the adapter runs them, without the tick around them: render and capture
// at 48000 Hz on each of Wave1 and Wave2, each connected to its audio
// endpoint by a client that sends and drains on a thread of its own.
//
// One iteration is what the adapter does after a tick: it notifies every
// running stream (the child audio interface's AfterTick, here the stand-in's
// over the simulated card); each notification makes the port serve the wave
// filter's streams, and each stream's pass asks its position, copies the
// 960 bytes the tick moved between the stream's ring and the card, and hands
// over to the endpoint (the stream's signal and the process's pass waker,
// which sets the connections' events; their threads write to the sockets).
// Between iterations, untimed, the bench waits until every client has had
// its stream's MOVED record (so each tick finds the other threads asleep, as
// at real time) and lets the card move the next 10 ms. The ticks then come
// one after the other (back_to_back) or when due every 10 ms of the real
// clock, as the adapter's come (every_10ms): there the endpoints' waker
// looks on the ticks' schedule instead of being woken, and the tick's thread
// finds its caches as cold as ten milliseconds of the rest of the machine
// leave them.
//
// What each figure counts:
// - Time (manual time): the real time of the notifying thread from just
//   before AfterTick to just after it, read on CLOCK_MONOTONIC through the
//   vDSO (no system call; one read costs some 30 ns), mean per tick. That
//   is the thread the adapter's tick runs on; the endpoints' threads and the
//   clients' run untimed. A tick preempted meanwhile counts its wait.
// - CPU: the library's CPU time of the same thread between ResumeTiming and
//   PauseTiming, mean per tick. The CPU clock of a thread is a system call
//   (a microsecond or more in a virtual machine), and half of each of the
//   two reads falls inside, so CPU is the passes plus the timer's own cost.
//   Time far above CPU means the thread was preempted.
// - x_realtime: 10 ms of audio per tick over Time, i.e. how many times
//   faster than real time the four streams' passes run (goal above 1000).
// - median_us: the median tick's Time (a preempted tick does not move it).
// - wakeups_per_tick: the wake-ups the passes made (the endpoints' waker
//   asleep in WaitForPass). handoff_us: from the tick's last pass until
//   every client has its MOVED record (the endpoint's share of a stream's
//   latency). lost_bytes: render underruns and capture overruns of the
//   clients' rings (their threads starved).
// The adapter's own share of a tick's audio (its gates: the rate conversion
// into the state machine) is bench_audio_gates.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/private_dir.h"
#include "bench/tick_timer.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "host/audio_endpoint.h"
#include "host/wave_stream.h"
#include "platform/dsound/audio_endpoint_client.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/unicode_string.h"
#include "protocol/audio_endpoint_records.h"
#include "sim/card/child_audio_stand_in.h"
#include "sim/card/sim_card.h"

namespace {

namespace p = mirel::protocol;

constexpr int64_t kTickNs = 10'000'000;
constexpr size_t kPassBytes = 960;  // 10 ms at 48000 Hz, 16-bit mono

// The real clock the port stamps its passes with.
int64_t Now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Ticks when due every 10 ms (every_10ms), or at once.
class Ticks {
  public:
    explicit Ticks(bool every_10ms) : every_10ms_(every_10ms), due_(Now()) {}
    void WaitForNext() {
        if (!every_10ms_) return;
        due_ += kTickNs;
        const timespec at{static_cast<time_t>(due_ / 1'000'000'000),
                          static_cast<long>(due_ % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }

  private:
    bool every_10ms_;
    int64_t due_;
};

using mirel::bench::TickTimer;

// The adapter's side as the audio driver finds it: \Device\BrennoUsb0, which
// answers the interface query with the child audio interface and reports the
// child audio device the driver is started on.
mirel::sim::ChildAudioStandIn* g_interface = nullptr;
PDEVICE_OBJECT g_adapter = nullptr;
PDEVICE_OBJECT g_child = nullptr;

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_PNP)
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    if (device == g_child) return mirel::sim::ChildAudioStandIn::AnswerChildPnp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS)
        status = mirel::sim::ChildAudioStandIn::ReportChild(irp, g_child);
    else if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE)
        status = g_interface->AnswerQueryInterface(irp);
    else if (PnpIsStateChange(stack->MinorFunction))
        status = STATUS_SUCCESS;
    return mirel::kernel::CompleteIrp(irp, status, irp->IoStatus.Information);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& major : driver->MajorFunction) major = BusDispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\BrennoUsb0");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_adapter);
    if (NT_SUCCESS(status))
        status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_child);
    if (!NT_SUCCESS(status)) return status;
    g_adapter->Flags &= ~DO_DEVICE_INITIALIZING;
    g_child->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void BusUnload(PDRIVER_OBJECT) {}

// The card, the audio driver on the child device and the two endpoints.
class World {
  public:
    World() {
        const std::string dir = mirel::bench::PrivateDir("audio-passes");
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/pipes").c_str(), 0700);
        g_interface = &interface_;
        ok_ = mirel::kernel::LoadDriver(u"\\Driver\\BenchBus", BusEntry, nullptr, &bus_) ==
                  STATUS_SUCCESS &&
              JxvadInstall(&jxvad_) == STATUS_SUCCESS &&
              mirel::kernel::PnpAddRootDevice(g_adapter) == STATUS_SUCCESS &&
              mirel::kernel::PnpIsStarted(g_child) && wave1_.Start() && wave2_.Start();
    }
    ~World() {
        wave1_.Stop();
        wave2_.Stop();
        if (g_adapter != nullptr) mirel::kernel::PnpRemoveRootDevice(g_adapter);
        if (jxvad_ != nullptr) JxvadUninstall(jxvad_);
        if (bus_ != nullptr) {
            bus_->DriverUnload = BusUnload;
            mirel::kernel::UnloadDriver(bus_);
        }
        g_adapter = g_child = nullptr;
        g_interface = nullptr;
    }
    bool ok() const { return ok_; }
    // The card moves 10 ms (one block each way).
    void MoveCard() { card_.MoveBlock(ear_); }
    // What the adapter does after its tick: every running stream notified.
    void Notify() { interface_.AfterTick(); }
    // Ends the endpoints' connections (their clients' reads end).
    void StopEndpoints() {
        wave1_.Stop();
        wave2_.Stop();
    }

  private:
    bool ok_ = false;
    VoIPSMWrapper wrapper_;  // no state machine: playback dropped, capture silent
    mirel::sim::SimCard card_;
    mirel::sim::ChildAudioStandIn interface_{wrapper_, card_};
    int16_t ear_[mirel::sim::SimCard::kBlockSamples] = {};
    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT jxvad_ = nullptr;
    mirel::host::AudioEndpoint wave1_{u"Wave1", "VoIPAudio\\Wave1"};
    mirel::host::AudioEndpoint wave2_{u"Wave2", "VoIPAudio\\Wave2"};
};

// A program's stream on its own thread: render sends as many bytes as each
// MOVED record reports played (four passes' worth ahead), capture takes what
// comes; Moved is published for the bench to wait on, and the time from the
// latest pass to each MOVED record is summed.
class Client {
  public:
    Client(const char* filter, uint32_t direction) : direction_(direction) {
        const std::vector<uint8_t> pcm(4 * kPassBytes, 0x11);
        uint32_t status = 1;
        ok_ = client_.Connect(filter) && client_.Open(direction, 48000, 1, 16, &status) &&
              status == 0 &&
              (direction != p::kAudioRender || client_.Write(pcm.data(), pcm.size())) &&
              client_.SetState(3);
    }
    ~Client() { Join(); }
    // Waits until the thread ended (the endpoint closed the connection).
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    void Start() {
        thread_ = std::thread([this] {
            std::vector<uint8_t> pcm(p::kAudioPcmMax, 0x11);
            while (client_.Pump()) {
                const uint64_t moved = client_.Moved() - moved_.load();
                if (moved == 0) continue;
                handoff_ns_ += Now() - mirel::host::WaveStream::LastPassNs();
                ++handoffs_;
                if (direction_ == p::kAudioRender)
                    client_.Write(pcm.data(), std::min<size_t>(moved, pcm.size()));
                else
                    client_.ReadCaptured(pcm.data(), pcm.size());
                moved_.store(client_.Moved());
                moved_.notify_all();
            }
            moved_.store(UINT64_MAX);  // the connection ended
            moved_.notify_all();
        });
    }
    void WaitForMoved(uint64_t bytes) {
        for (uint64_t now = moved_.load(); now < bytes; now = moved_.load()) moved_.wait(now);
    }
    uint64_t Lost() const { return client_.Lost(); }
    // After Join: the MOVED records' summed delay, and their count.
    int64_t HandoffNs() const { return handoff_ns_; }
    int64_t Handoffs() const { return handoffs_; }

  private:
    uint32_t direction_;
    bool ok_ = false;
    CAudioEndpointClient client_;
    std::atomic<uint64_t> moved_{0};
    int64_t handoff_ns_ = 0;
    int64_t handoffs_ = 0;
    std::thread thread_;
};

void BM_FourStreamPasses(benchmark::State& state, bool every_10ms) {
    World world;
    if (!world.ok()) {
        state.SkipWithError("the audio driver or the endpoints did not start");
        return;
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* filter : {"Wave1", "Wave2"})
        for (uint32_t direction : {p::kAudioRender, p::kAudioCapture})
            clients.push_back(std::make_unique<Client>(filter, direction));
    for (auto& c : clients) {
        if (!c->ok()) {
            state.SkipWithError("a stream did not open and run");
            world.StopEndpoints();
            return;
        }
    }
    for (auto& c : clients) c->Start();
    uint64_t ticks = 0;
    world.MoveCard();
    const uint32_t wakeups = mirel::host::WaveStream::PassWakeups();
    Ticks next(every_10ms);
    TickTimer timer(state);
    for (auto _ : state) {
        timer.Time([&] { world.Notify(); });
        state.PauseTiming();
        ++ticks;
        if (!every_10ms)
            for (auto& c : clients) c->WaitForMoved(ticks * kPassBytes);
        world.MoveCard();
        next.WaitForNext();
        state.ResumeTiming();
    }
    timer.Report();
    const double per_tick = 1.0 / static_cast<double>(std::max<uint64_t>(ticks, 1));
    state.counters["wakeups_per_tick"] =
        (mirel::host::WaveStream::PassWakeups() - wakeups) * per_tick;
    world.StopEndpoints();
    int64_t handoff_ns = 0, handoffs = 0;
    uint64_t lost = 0;
    for (auto& c : clients) {
        c->Join();
        handoff_ns += c->HandoffNs();
        handoffs += c->Handoffs();
        lost += c->Lost();
    }
    state.counters["handoff_us"] =
        static_cast<double>(handoff_ns) / 1e3 / static_cast<double>(std::max<int64_t>(handoffs, 1));
    state.counters["lost_bytes"] = static_cast<double>(lost);
}

// The same passes into the streams' rings with no endpoint behind them (the
// bench fills and drains the rings, untimed): the difference to
// BM_FourStreamPasses is the hand-off to the endpoints.
void BM_FourStreamPassesWithoutEndpoints(benchmark::State& state, bool every_10ms) {
    World world;
    if (!world.ok()) {
        state.SkipWithError("the audio driver or the endpoints did not start");
        return;
    }
    std::vector<std::unique_ptr<mirel::host::WaveStream>> streams;
    std::vector<uint8_t> pcm(4 * kPassBytes, 0x11);
    for (const char16_t* filter : {u"Wave1", u"Wave2"}) {
        for (uint32_t direction : {p::kAudioRender, p::kAudioCapture}) {
            streams.emplace_back();
            if (mirel::host::WaveStream::Open(filter, {direction, 48000, 1, 16}, &streams.back()) !=
                    0 ||
                (direction == p::kAudioRender &&
                 streams.back()->Write(pcm.data(), 4 * kPassBytes) == 0) ||
                streams.back()->SetState(3) != 0) {
                state.SkipWithError("a stream did not open and run");
                return;
            }
        }
    }
    world.MoveCard();
    Ticks next(every_10ms);
    TickTimer timer(state);
    for (auto _ : state) {
        timer.Time([&] { world.Notify(); });
        state.PauseTiming();
        for (auto& s : streams) {
            if (s->Capture())
                s->Read(pcm.data(), static_cast<uint32_t>(pcm.size()));
            else
                s->Write(pcm.data(), kPassBytes);
        }
        world.MoveCard();
        next.WaitForNext();
        state.ResumeTiming();
    }
    timer.Report();
    uint64_t lost = 0, moved = 0;
    for (auto& s : streams) {
        lost += s->Counted().lost;
        moved += s->Counted().moved;
        s->SetState(0);
    }
    state.counters["lost_bytes"] = static_cast<double>(lost);
    state.counters["moved_per_tick"] =
        static_cast<double>(moved) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
// Without endpoints first: the endpoints' waker, once started, stays. Every
// 10 ms: 1000 ticks, 10 s of real time.
BENCHMARK_CAPTURE(BM_FourStreamPassesWithoutEndpoints, back_to_back, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_FourStreamPassesWithoutEndpoints, every_10ms, true)
    ->UseManualTime()
    ->Iterations(1000);
BENCHMARK_CAPTURE(BM_FourStreamPasses, back_to_back, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_FourStreamPasses, every_10ms, true)->UseManualTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
