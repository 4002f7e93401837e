// The monitor's page load: the three pages' reset (General, Call handling,
// Call recorder), as Configure runs it, on the monitor's own thread:
//  - ServiceUp: the adapter service answers; the adapter key is known;
//  - ServiceDown: the service is gone and the key forgotten, so every getter
//    asks the enumerator for it again and gives up.
// "x_goal" is how many times faster than the 100 ms a page load may take.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "monitor/monitor_ui_test_support.h"

namespace {

using monitor_testing::MonitorWorld;
using monitor_testing::RunningMonitor;

void PageLoad(benchmark::State& state, bool service_up) {
    MonitorWorld world;
    RunningMonitor monitor;
    monitor.Call([](CPropSheet& sheet) { sheet.OnConfigure(); });
    // Every page's window is made once it has been shown.
    for (const char* page : {"select 12320 1", "select 12320 2", "select 12320 0"}) {
        monitor.Ask(page, monitor.SheetWindow());
    }
    if (!service_up) world.StopService();
    monitor.Call([&](CPropSheet& sheet) {
        if (!service_up) sheet.Device()->ClearAdapterKey();
        for (auto _ : state) {
            sheet.GeneralPage().OnReset();
            sheet.CallHandlingPage().OnReset();
            sheet.RecorderPage().OnReset();
        }
        state.counters["x_goal"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                      benchmark::Counter::kIsRate);
        state.counters["key_known"] = sheet.Device()->GetAdapterKey().empty() ? 0 : 1;
    });
}

void BM_PageLoad_ServiceUp(benchmark::State& state) {
    PageLoad(state, true);
}
void BM_PageLoad_ServiceDown(benchmark::State& state) {
    PageLoad(state, false);
}

BENCHMARK(BM_PageLoad_ServiceUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageLoad_ServiceDown)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The shipped settings are read from the source tree.
    const std::string source = std::filesystem::path(__FILE__).parent_path().parent_path();
    setenv("MIREL_SOURCE_DIR", source.c_str(), 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
