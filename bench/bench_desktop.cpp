// Window messages between two processes of the desktop, and the log's file
// sink.
//
// BM_SendMessageAcrossProcesses: SendMessage to a window of another process
// (tests/desktop_peer) and its answer. BM_CopyData1K: WM_COPYDATA of 1024
// bytes to it and its answer. Both report the round trip's median and 99th
// percentile (median_us, p99_us); the goal is a tenth of a 10 ms tick.
// BM_FileSinkLine: one log line through the file sink (write and flush per
// line, as the log does); items_per_second is lines per second of real
// time. Argument 0 writes the file on the temporary folder's disk, 1 on
// /dev/shm (memory: the cost without the disk's flush).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/private_dir.h"
#include "common/log.h"
#include "common/registry.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"

namespace {

using mirel::desktop::testing::ChildProcess;

std::string Sibling(const char* relative) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return relative;
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + relative;
}

// A private folder for the pipes and the registry, made once.
const std::string& PrivateDir() {
    return mirel::bench::PrivateDir("desktop");
}

void Report(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["p99_us"] =
        samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
}

// Runs send(peer window, ping message, i) per iteration against a peer
// process; send returns whether the answer was right.
template <typename Send>
void AcrossProcesses(benchmark::State& state, Send send) {
    PrivateDir();
    ChildProcess peer({Sibling("../tests/desktop_peer"), "BenchPeer"});
    std::istringstream ready(peer.ReadLine());
    std::string word;
    unsigned hwnd = 0, ping = 0;
    ready >> word >> hwnd >> ping;
    if (word != "ready") {
        state.SkipWithError("desktop_peer did not start (build the tests too)");
        return;
    }
    std::vector<double> samples;
    WPARAM i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool right = send(static_cast<HWND>(hwnd), static_cast<UINT>(ping), ++i);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!right) {
            state.SkipWithError("wrong answer");
            break;
        }
        state.SetIterationTime(s);
        samples.push_back(s);
    }
    SendMessageA(static_cast<HWND>(hwnd), WM_CLOSE, 0, 0);
    peer.Wait();
    Report(state, samples);
}

void BM_SendMessageAcrossProcesses(benchmark::State& state) {
    AcrossProcesses(state, [](HWND hwnd, UINT ping, WPARAM i) {
        return SendMessageA(hwnd, ping, i, 0) == static_cast<LRESULT>(i + 1);
    });
}
BENCHMARK(BM_SendMessageAcrossProcesses)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

void BM_CopyData1K(benchmark::State& state) {
    std::vector<unsigned char> data(1024);
    LRESULT sum = 0;
    for (size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<unsigned char>(k * 7);
        sum += data[k];
    }
    AcrossProcesses(state, [&](HWND hwnd, UINT, WPARAM i) {
        COPYDATASTRUCT cds{static_cast<uintptr_t>(i), static_cast<DWORD>(data.size()), data.data()};
        return SendMessageA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)) ==
               static_cast<LRESULT>(i) + sum;
    });
}
BENCHMARK(BM_CopyData1K)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_FileSinkLine(benchmark::State& state) {
    const std::string file =
        (state.range(0) == 0 ? PrivateDir() : std::string("/dev/shm")) + "/mirel-bench-agent.log";
    CRegistry reg(HKEY_LOCAL_MACHINE, "Software\\Quarnel\\Ostrel");
    reg.WriteDword("DebugType", 3);
    reg.WriteString("DebugFile", file.c_str(), static_cast<DWORD>(file.size() + 1));
    LogModuleName = "MirelAgent";
    LogClose();
    int phase = 0;
    for (auto _ : state) {
        LogMessage("IOMAN: Phase: %d => %d", phase, phase + 1);
        ++phase;
    }
    state.SetItemsProcessed(state.iterations());
    LogClose();
    LogModuleName = "";
    unlink(file.c_str());
}
BENCHMARK(BM_FileSinkLine)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string rm = "rm -rf " + PrivateDir();
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
