// One IMM with its 512 data bytes from a client's bus through the bridge and a
// named pipe to a server, whose bus echoes it back the same way.
//
// BM_ImmRoundTrip: one message in flight; the time per iteration is the
// round-trip latency. BM_ImmPipelined: a window of messages in flight; the
// items_per_second counter is round trips per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/ibus_imm.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/npipe_server.h"
#include "protocol/le.h"

namespace {

constexpr const char* kName = "\\\\.\\PIPE\\VADOV\\BENCH";
// The two directions use different codes: the client posts under kToService and listens for
// kToClient, the server the reverse. Because they differ, an answer posted by Echo is not
// delivered to Echo again.
constexpr uint32_t kToService = 1000u << 16;
constexpr uint32_t kToClient = 1000u;

// Owns a bus and the thread implementation beneath it. The destructor undoes the constructor's
// steps in reverse, so the implementation outlives the bus that runs on it.
struct Bus {
    iBusImplementation impl{};
    iBus* bus = nullptr;
    Bus() {
        iBusThreadImplCreate(&impl, 100);
        bus = iBusCreate(impl);
        iBusInit(bus);
    }
    ~Bus() {
        iBusDeinit(bus);
        iBusDestroy(bus);
        iBusThreadImplDestroy(&impl);
    }
};

// Client callback on the server's bus, which arrives as user. A message that does not convert to
// an IMM is dropped without an answer; the extra word is read but not sent back.
void Echo(iBusMessage* m, void* user) {
    IMM imm;
    uint32_t extra = 0;
    if (!iBusInterMessageConvertBusToIMM(m, &imm, &extra)) return;
    iBusPostIMM(static_cast<iBus*>(user), kToClient, 3, nullptr, &imm);
}

struct Replies {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t count = 0;
};

// Counts under the mutex that WaitFor holds while testing its condition, so a reply cannot slip in
// between that test and the sleep.
void CountReply(iBusMessage*, void* user) {
    Replies* r = static_cast<Replies*>(user);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        ++r->count;
    }
    // Outside the lock, so the woken thread does not sleep again on it.
    r->cv.notify_one();
}

// Both ends in one process, over a real socket.
class Link {
  public:
    // Both listeners are registered before the bridges start, so the first message through already
    // finds Echo and CountReply in place.
    Link() {
        char tmpl[] = "/tmp/mirel-bench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Set before the server and the client open the pipe, so that both use this run's own
        // folder.
        setenv("MIREL_PIPE_DIR", dir_.c_str(), 1);
        server_ = NPipeServerCreate();
        NPipeServerStartRecord start{0, 0, 0};
        NPipeServerStart(server_, kName, &start);
        iBusClientRecord echo{server_bus_.bus, Echo};
        echo_ = iBusRegisterClient(server_bus_.bus, &echo, &kToService, 1);
        iBusClientRecord rec{&replies_, CountReply};
        me_ = iBusRegisterClient(client_bus_.bus, &rec, &kToClient, 1);
        pipe_ = NPipeCreate();
        int connected = 0;
        while (!connected) {
            NPipeConnect(pipe_, kName, &connected);
            if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while ((end_ = NPipeServerPopConnection(server_)) == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        client_bridge_ = iBusNPBridgeCreate();
        server_bridge_ = iBusNPBridgeCreate();
        // Each bridge takes one code from its own bus to the pipe: requests leave the client's bus
        // here, answers leave the server's bus through the next one.
        iBusNPBridgeStart(client_bridge_, client_bus_.bus, &kToService, 1, pipe_);
        iBusNPBridgeStart(server_bridge_, server_bus_.bus, &kToClient, 1, end_);
        imm_ = mirel::protocol::ImmZero();
        imm_.Type = 0;
        imm_.Message = 4;
        // Setting the low bit keeps every byte nonzero, even where the index wraps: 0 gives 1, 2
        // gives 3, 256 gives 1 again.
        for (size_t i = 0; i < sizeof(imm_.Data); ++i) imm_.Data[i] = static_cast<uint8_t>(i | 1);
    }
    // The bridges go first, as they use the pipe ends and the buses. The buses are members,
    // destroyed after this body, so they are still alive for the unregister calls.
    ~Link() {
        iBusNPBridgeFree(client_bridge_);
        iBusNPBridgeFree(server_bridge_);
        NPipeFree(pipe_);
        NPipeFree(end_);
        NPipeServerFree(server_);
        iBusUnregisterClient(server_bus_.bus, echo_);
        iBusUnregisterClient(client_bus_.bus, me_);
        unsetenv("MIREL_PIPE_DIR");
        std::string cmd = "rm -rf " + dir_;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }

    void Send() {
        const uint32_t extra = 0xF000000A;
        iBusPostIMM(client_bus_.bus, kToService, 3, &extra, &imm_);
    }
    // The count runs from the Link's construction and never falls, so a target already reached
    // returns at once.
    void WaitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(replies_.mutex);
        replies_.cv.wait(lock, [&] { return replies_.count >= count; });
    }
    uint64_t Count() {
        std::lock_guard<std::mutex> lock(replies_.mutex);
        return replies_.count;
    }

  private:
    std::string dir_;
    Bus client_bus_;
    Bus server_bus_;
    NPipeServer* server_ = nullptr;
    NPipe* pipe_ = nullptr;
    NPipe* end_ = nullptr;
    iBusNPBridge* client_bridge_ = nullptr;
    iBusNPBridge* server_bridge_ = nullptr;
    iBusClient* echo_ = nullptr;
    iBusClient* me_ = nullptr;
    Replies replies_;
    IMM imm_;
};

void BM_ImmRoundTrip(benchmark::State& state) {
    Link link;
    uint64_t sent = 0;
    for (auto _ : state) {
        link.Send();
        link.WaitFor(++sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
// Wall time, because the work is done largely on other threads while this one sleeps in WaitFor.
BENCHMARK(BM_ImmRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ImmPipelined(benchmark::State& state) {
    Link link;
    const uint64_t window = static_cast<uint64_t>(state.range(0));
    uint64_t sent = 0;
    for (auto _ : state) {
        // Keeps at most window messages in flight. With a window of 8 the first eight sends do not
        // wait; the ninth (sent is 8) waits for reply 1, leaving seven outstanding before it adds
        // its own.
        if (sent >= window) link.WaitFor(sent - window + 1);
        link.Send();
        ++sent;
    }
    // Collects the outstanding replies, so that each item counted below made the full trip and
    // none is in flight when link is torn down.
    link.WaitFor(sent);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_ImmPipelined)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
