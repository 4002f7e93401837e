// The call-manager library against vadov as its own process:
// PellMW_GetNodeList per call, a whole round trip (the request over the
// CALLMUX pipe, the service's relay to the driver as client 1, the state
// machine's answer through client 1's queue and back to the handle).
//
// BM_CallmuxNodeList: one request in flight; the time per iteration is the
// round trip. At the end the program runs bench_ibus_pipe's BM_ImmRoundTrip
// (the message bus's pipe round trip) on the same machine and prints the
// ratio. Goal: at most 2.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cstdio>
#include <string>

#include "bench/vadov_process.h"
#include "callmux/pellmw.h"

namespace {

double g_callmuxUs = 0;

void BM_CallmuxNodeList(benchmark::State& state) {
    VadovProcess vadov;
    if (!vadov.Started()) {
        state.SkipWithError("vadov cannot be started");
        return;
    }
    PellMW_ApiTable api{};
    PELLMW_HANDLE h = nullptr;
    // vadov serves its pipes a moment after it starts.
    for (int i = 0; i < 1000 && h == nullptr; ++i) {
        h = PellMW_GetCallmuxHandle(&api);
        if (h == nullptr) usleep(10000);
    }
    if (h == nullptr) {
        state.SkipWithError("vadov's call-manager pipe cannot be reached");
        return;
    }
    PELLMW_NODE nodes[16];
    for (auto _ : state) {
        if (PellMW_GetNodeList(h, nodes, 16) != PELLMW_OK) {
            state.SkipWithError("no node list");
            break;
        }
    }
    PellMW_ReleaseCallmuxHandle(h);
}
BENCHMARK(BM_CallmuxNodeList)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Remembers the real time per iteration of the call-manager run.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration &&
                r.run_name.function_name == "BM_CallmuxNodeList")
                g_callmuxUs = r.GetAdjustedRealTime();
        }
    }
};

// bench_ibus_pipe's round trip in microseconds, 0 when it cannot be run.
double BusPipeRoundTripUs() {
    const std::string command = SiblingProgram("bench_ibus_pipe") +
                                " --benchmark_filter=BM_ImmRoundTrip/ --benchmark_format=json";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return 0;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    const size_t at = out.find("\"real_time\":");
    return at == std::string::npos ? 0 : std::strtod(out.c_str() + at + 12, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_callmuxUs <= 0) return 0;
    const double bus = BusPipeRoundTripUs();
    if (bus <= 0) {
        std::printf("bench_ibus_pipe could not be run: no ratio\n");
        return 0;
    }
    std::printf(
        "PellMW_GetNodeList %.1f us, bus pipe round trip %.1f us: ratio %.2f (goal: at most 2)\n",
        g_callmuxUs, bus, g_callmuxUs / bus);
    return 0;
}
