// What a program writes to vadov's pipes, read by the service's own threads
// over a real pipe connection, with the adapter's driver on the simulated
// adapter behind them as in vadov. The first byte picks the pipe (0 VADOV\DEVICE, 1
// VADOV\HWENUM, 2 VADOV\CALLMUX, 3 VADOV\IOMAN), the rest is what the client
// writes before it goes. Whatever a client wrote, the service must go on
// serving: afterwards a new connection's well-formed HWENUM count request
// gets its answer (the service's own device open works), and a well-formed
// device open of JXUSB0 over the endpoint succeeds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/npipe.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/pipe_client_support.h"
#include "fuzz/vadov_adapter.h"
#include "host/callmux_service.h"
#include "host/device_endpoint.h"
#include "host/hwenum_service.h"
#include "host/ioman_service.h"
#include "platform/win32/device_io.h"
#include "protocol/le.h"

namespace {

using mirel::fuzz::WaitFor;

using namespace mirel;

constexpr const char* kPipes[] = {"VADOV\\DEVICE", "VADOV\\HWENUM", "VADOV\\CALLMUX",
                                  "VADOV\\IOMAN"};

struct World {
    host::DeviceEndpoint* endpoint = nullptr;
    host::HwEnumService* hwenum = nullptr;
    host::CallmuxService* callmux = nullptr;
    host::IomanService* ioman = nullptr;
};

// Built once and never stopped: the services keep no state from one
// connection to the next beyond what a real client could also leave.
World& TheWorld() {
    static World* w = [] {
        fuzz::VadovAdapter& vadov = fuzz::StartedVadovAdapter();
        World* n = new World;
        n->endpoint = new host::DeviceEndpoint(vadov.backend);
        n->hwenum = new host::HwEnumService;
        n->callmux = new host::CallmuxService;
        n->ioman = new host::IomanService;
        MIREL_FUZZ_CHECK(n->endpoint->Start() && n->hwenum->Start() && n->callmux->Start() &&
                         n->ioman->Start());
        // At the process's end the services stop, as vadov's do: a connection
        // taken after a case's last look has its thread joined then.
        std::atexit([] {
            World& w = TheWorld();
            w.endpoint->Stop();
            w.hwenum->Stop();
            w.callmux->Stop();
            w.ioman->Stop();
        });
        return n;
    }();
    return *w;
}

// Waits until every service has ended the connections made so far: a
// session still starting its threads when a case returns looks like a leak.
void WaitForConnectionsEnded() {
    World& w = TheWorld();
    w.endpoint->WaitForEnded();
    w.hwenum->WaitForEnded();
    w.callmux->WaitForEnded();
    w.ioman->WaitForEnded();
}

// Sends one record and reads exactly reply_size bytes back.
std::vector<uint8_t> Exchange(NPipe* client, const std::vector<uint8_t>& request,
                              size_t reply_size) {
    uint32_t n = static_cast<uint32_t>(request.size());
    MIREL_FUZZ_CHECK(NPipeWrite(client, request.data(), &n) == 0 && n == request.size());
    std::vector<uint8_t> reply(reply_size);
    size_t got = 0;
    MIREL_FUZZ_CHECK(WaitFor([&] {
        uint32_t m = static_cast<uint32_t>(reply_size - got);
        NPipeRead(client, reply.data() + got, &m);
        got += m;
        return got == reply_size;
    }));
    return reply;
}

void CheckStillServing() {
    NPipe* hwenum = mirel::fuzz::ConnectPipe(kPipes[1]);
    std::vector<uint8_t> count(16);
    le::Put32(count.data(), 16);
    le::Put32(count.data() + 4, 1);
    const std::vector<uint8_t> reply = Exchange(hwenum, count, 16);
    MIREL_FUZZ_CHECK(le::Get32(reply.data()) == 16 && le::Get32(reply.data() + 8) == 0 &&
                     le::Get32(reply.data() + 12) == 1);
    mirel::fuzz::DropPipe(hwenum);

    NPipe* device = mirel::fuzz::ConnectPipe(kPipes[0]);
    const char name[] = "JXUSB0";
    std::vector<uint8_t> open(win32::kDeviceWireOpenRequestSize + sizeof name - 1);
    le::Put32(open.data(), static_cast<uint32_t>(open.size()));
    le::Put32(open.data() + 4, win32::kDeviceWireOpen);
    le::Put32(open.data() + 8, sizeof name - 1);
    std::copy(name, name + sizeof name - 1, open.begin() + win32::kDeviceWireOpenRequestSize);
    const std::vector<uint8_t> opened = Exchange(device, open, win32::kDeviceWireOpenReplySize);
    MIREL_FUZZ_CHECK(le::Get32(opened.data() + 8) == 0);
    std::vector<uint8_t> close(win32::kDeviceWireCloseSize);
    le::Put32(close.data(), win32::kDeviceWireCloseSize);
    le::Put32(close.data() + 4, win32::kDeviceWireClose);
    Exchange(device, close, win32::kDeviceWireCloseSize);
    mirel::fuzz::DropPipe(device);
    WaitForConnectionsEnded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    TheWorld();
    NPipe* client = mirel::fuzz::ConnectPipe(kPipes[data[0] % 4]);
    mirel::fuzz::FeedPipe(client, data + 1, size - 1);
    mirel::fuzz::DropPipe(client);
    WaitForConnectionsEnded();
    CheckStillServing();
    return 0;
}
