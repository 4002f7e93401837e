// The recorder agent's Send to three filtered clients: one 192-byte "VCLOG"
// record (10 ms of call audio at 9600 Hz) stamped once and copied into each
// client's FIFO under the bus lock. The clients take the call recorder's
// channels, a tracing tool's and every channel but the trace. Their FIFOs are
// emptied every 500 records outside the timing.
//
// records_per_s is to be set against what a call with every tap produces:
// tests/stack_recagent_check.py counts it on the whole stack (a client of
// every channel during an active VoIP call) and prints it. The goal is 100
// times that.
#include <benchmark/benchmark.h>

#include <string>

#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/MrlRecAgent/rec_agent_test_handle.h"
#include "platform/kernel/device.h"
#include "protocol/rec_agent.h"

namespace {

constexpr int kDrainEvery = 500;

void BM_RecAgentSendToThreeFilteredClients(benchmark::State& state) {
    PDRIVER_OBJECT driver = nullptr;
    if (mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry, nullptr,
                                  &driver) != STATUS_SUCCESS) {
        state.SkipWithError("the recorder driver does not load");
        return;
    }
    RecAgentInterface* bus = mirel::recagent::LoadedDevice()->Interface();
    {
        mirel::recagent::RecAgentTestHandle handle;
        const int clients[] = {
            handle.OpenClient(0, {"VCLCTRL", "VCLOG"}),
            handle.OpenClient(0, {"TRACE", "MDMEVT", "VCLOG"}),
            handle.OpenClient(RECAGENT_FILTER_EXCLUDE, {"TRACE"}),
        };
        const std::string audio(192, '\x11');
        RecAgentRecordHeader record{};
        mirel::protocol::RecAgentSetName(record, "VCLOG");
        record.DataLength = static_cast<uint32_t>(audio.size());
        record.Data = audio.data();
        int sent = 0;
        int64_t refused = 0;
        for (auto _ : state) {
            record.Kind = RECAGENT_KIND_SENT;
            if (bus->Send(&record) != RECAGENT_DONE) ++refused;
            if (++sent == kDrainEvery) {
                state.PauseTiming();
                for (int c : clients) handle.Read(c, mirel::protocol::kRecAgentFifoSize);
                sent = 0;
                state.ResumeTiming();
            }
        }
        if (refused > 0) state.SkipWithError("a record was refused");
        state.counters["records_per_s"] = benchmark::Counter(
            static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    mirel::kernel::UnloadDriver(driver);
}
BENCHMARK(BM_RecAgentSendToThreeFilteredClients);

}  // namespace

BENCHMARK_MAIN();
