// An IMM round trip through vadov as its own process: a call-manager
// node-list request (MSG_TYPE_API_SM) from I/O manager client 0 over the real
// pipe, through the service, the driver's request entry and queue and the
// state machine, and its reply back through client 0's queue, the service
// and the pipe to the client's callback.
//
// BM_VadovImmRoundTrip: one request in flight; the time per iteration is the
// round trip; the median and the 99th percentile are reported as counters
// (median_us, p99_us). Goal: a median of at most 1 ms, a tenth of a tick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/ioman_client.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"

extern char** environ;

namespace {

struct Replies {
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    uint32_t lastHandle = 0;
};

void OnEvent(IMM* imm, uint32_t, void* user) {
    auto* r = static_cast<Replies*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (imm->Type == MSG_TYPE_HW_EVENT && imm->Message == NOTIFY_OPEN_DEVICE) r->opened = true;
    if (imm->Type == MSG_TYPE_API_SM) {
        CallmuxHeader h;
        if (mirel::protocol::CallmuxHeaderDecode(imm->Data, sizeof imm->Data, h) &&
            h.Kind == CALLMUX_KIND_REPLY && h.Cmd == CALLMUX_CMD_NODE_LIST)
            r->lastHandle = h.Handle;
    }
    r->cv.notify_all();
}

std::string Sibling(const char* program) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return program;
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + program;
}

void BM_VadovImmRoundTrip(benchmark::State& state) {
    char pattern[] = "/tmp/mirel-bench-vadov-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    setenv("MIREL_PIPE_DIR", (dir + "/pipes").c_str(), 1);
    setenv("MIREL_REGISTRY", (dir + "/registry.db").c_str(), 1);
    const std::string vadov = Sibling("vadov");
    const std::string devnull = "/dev/null";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, devnull.c_str(), O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(vadov.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, vadov.c_str(), &actions, nullptr, argv, environ) != 0) {
        state.SkipWithError("vadov cannot be started");
        return;
    }
    posix_spawn_file_actions_destroy(&actions);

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
    }
    client.Stop();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf " + dir;
    if (std::system(rm.c_str()) != 0) state.SkipWithError("temporary folder left");
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
        state.counters["p99_us"] =
            samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
    }
}
BENCHMARK(BM_VadovImmRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
