// An IMM round trip through vadov as its own process: a call-manager
// node-list request (MSG_TYPE_API_SM) from I/O manager client 0 over the real
// pipe, through the service, the driver's request entry and queue and the
// state machine, and its reply back through client 0's queue, the service
// and the pipe to the client's callback.
//
// BM_VadovImmRoundTrip: one request in flight; the time per iteration is the
// round trip, until the benchmark's thread has the answer; the median and
// the 99th percentile are reported as counters (median_us, p99_us), and the
// median until the client's callback has it (callback_median_us: the
// agent's own work runs there, so the difference is the benchmark's own
// hand-off). Goal: median_us at most 100 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench/vadov_process.h"
#include "common/ioman_client.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"

namespace {

struct Replies {
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    uint32_t lastHandle = 0;
    std::chrono::steady_clock::time_point answeredAt;  // of lastHandle, in the callback
};

void OnEvent(IMM* imm, uint32_t, void* user) {
    auto* r = static_cast<Replies*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (imm->Type == MSG_TYPE_HW_EVENT && imm->Message == NOTIFY_OPEN_DEVICE) r->opened = true;
    if (imm->Type == MSG_TYPE_API_SM) {
        CallmuxHeader h;
        if (mirel::protocol::CallmuxHeaderDecode(imm->Data, sizeof imm->Data, h) &&
            h.Kind == CALLMUX_KIND_REPLY && h.Cmd == CALLMUX_CMD_NODE_LIST) {
            r->lastHandle = h.Handle;
            r->answeredAt = std::chrono::steady_clock::now();
        }
    }
    r->cv.notify_all();
}

void BM_VadovImmRoundTrip(benchmark::State& state) {
    VadovProcess vadov;
    if (!vadov.Started()) {
        state.SkipWithError("vadov cannot be started");
        return;
    }

    Replies replies;
    CIomanClient client;
    client.Start(&OnEvent, IOMAN_CLIENT_AGENT, &replies);
    {
        std::unique_lock<std::mutex> lock(replies.mutex);
        if (!replies.cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.opened; })) {
            state.SkipWithError("vadov did not answer");
        }
    }
    std::vector<double> samples;
    std::vector<double> callbackSamples;
    uint32_t handle = 0;
    for (auto _ : state) {
        IMM imm = mirel::protocol::ImmZero();
        imm.Type = MSG_TYPE_API_SM;
        CallmuxHeader h{};
        h.Cmd = CALLMUX_CMD_NODE_LIST;
        h.Handle = ++handle;
        h.Kind = CALLMUX_KIND_REQUEST;
        mirel::protocol::CallmuxHeaderEncode(h, imm.Data);
        const auto start = std::chrono::steady_clock::now();
        client.SendToAdapter(0, IOMAN_CODE_SEND, &imm);
        std::unique_lock<std::mutex> lock(replies.mutex);
        if (!replies.cv.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return replies.lastHandle == handle; })) {
            state.SkipWithError("no reply");
            break;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        samples.push_back(s);
        callbackSamples.push_back(
            std::chrono::duration<double>(replies.answeredAt - start).count());
    }
    client.Stop();
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
        state.counters["p99_us"] =
            samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
        std::sort(callbackSamples.begin(), callbackSamples.end());
        state.counters["callback_median_us"] = callbackSamples[callbackSamples.size() / 2] * 1e6;
    }
}
BENCHMARK(BM_VadovImmRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
