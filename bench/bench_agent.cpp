// The agent's two paths per state-machine event: one IMM built and posted on
// the I/O manager's bus (SendToStateMachine: the record, the local time of a
// ringing call, the log line), and one IMM dispatched through
// OnAdapterMessage (a hook change: status bits, log text, dial string).
//
// The counter x_real_time is how many times faster than real time each path
// runs at 100 events a second (one event every 10 ms); the goal is above
// 1000. The log writes to no sink, as in the shipped settings.
#include <benchmark/benchmark.h>

#include <atomic>

#include "agent/mirel_api_client.h"
#include "common/ibus.h"
#include "common/ibus_imm.h"
#include "common/ibus_thread_impl.h"
#include "protocol/imm_codes.h"

namespace {

constexpr double kEventPeriodNs = 10e6;
constexpr uint32_t kToService = 1000u << 16;

class BenchClient : public CMirelApiClient {
  public:
    void Run() override {}
};

std::atomic<uint64_t> g_received{0};

void Count(iBusMessage*, void*) {
    g_received.fetch_add(1, std::memory_order_relaxed);
}

void SetRealTime(benchmark::State& state) {
    state.counters["x_real_time"] =
        benchmark::Counter(kEventPeriodNs * static_cast<double>(state.iterations()) / 1e9,
                           benchmark::Counter::kIsRate);
}

void BM_AgentImmBuiltAndPosted(benchmark::State& state) {
    iBusImplementation impl{};
    iBusThreadImplCreate(&impl, 100);
    iBus* bus = iBusCreate(impl);
    iBusInit(bus);
    iBusClientRecord record{nullptr, &Count};
    const uint32_t address = kToService;
    iBusClient* service = iBusRegisterClient(bus, &record, &address, 1);
    BenchClient client;
    client.SetAdapterTransport([bus](uint32_t, uint32_t, const IMM* imm) {
        uint32_t request = 0xF000000A;
        return imm != nullptr ? iBusPostIMM(bus, kToService, 3, &request, imm) : 0;
    });
    for (auto _ : state) {
        client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 7, "5551234",
                                  "Ann Example", nullptr);
    }
    SetRealTime(state);
    iBusUnregisterClient(bus, service);
    iBusDeinit(bus);
    iBusDestroy(bus);
    iBusThreadImplDestroy(&impl);
}
BENCHMARK(BM_AgentImmBuiltAndPosted);

void BM_AgentImmDispatched(benchmark::State& state) {
    BenchClient client;
    client.SetAdapterTransport([](uint32_t, uint32_t, const IMM*) { return 1; });
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_HW_EVENT;
    imm.Message = NOTIFY_HOOK_STATE;
    uint32_t hook = 0;
    for (auto _ : state) {
        imm.Info = hook;
        hook ^= 1;
        CMirelApiClient::OnAdapterMessage(&imm, sizeof imm, &client);
    }
    SetRealTime(state);
}
BENCHMARK(BM_AgentImmDispatched);

}  // namespace

BENCHMARK_MAIN();
