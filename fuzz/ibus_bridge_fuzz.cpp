// Frames from a pipe peer through the bridge, over a real pipe connection
// (a Unix socket pair behind the pipe layer): the server end writes the
// input, the client end's I/O thread reads it from the socket, and the
// bridge posts each frame on the bus. Every whole frame before the first
// refused header must reach the bus once, in order and unchanged; a refused
// header must end the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ibus.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/npipe.h"
#include "common/npipe_server.h"
#include "fuzz/fuzz_support.h"
#include "protocol/ibus_header.h"

namespace {

using mirel::fuzz::WaitFor;

using mirel::protocol::kIBusHeaderSize;

constexpr const char* kName = "\\\\.\\PIPE\\VADOV\\FUZZBRIDGE";
constexpr uint32_t kBridgeAddress = 0x7FFF0001;  // what the bridge sends back out

struct Frame {
    iBusMessageHeader header;
    std::vector<uint8_t> data;
    bool operator==(const Frame& o) const {
        return std::memcmp(&header, &o.header, sizeof(header)) == 0 && data == o.data;
    }
};

struct World {
    iBus* bus = nullptr;
    NPipeServer* server = nullptr;
    NPipe* client = nullptr;
    iBusNPBridge* bridge = nullptr;
    std::mutex mutex;
    std::vector<Frame> received;
};

World& TheWorld() {
    static World* w = [] {
        mirel::fuzz::UsePrivateEnvironment();
        World* n = new World;
        iBusImplementation impl{};
        MIREL_FUZZ_CHECK(iBusThreadImplCreate(&impl, 0) == 0);
        n->bus = iBusCreate(impl);
        MIREL_FUZZ_CHECK(n->bus != nullptr && iBusInit(n->bus) == 1);
        n->server = NPipeServerCreate();
        NPipeServerStartRecord start{0, 0, 0};
        MIREL_FUZZ_CHECK(NPipeServerStart(n->server, kName, &start) == 0);
        n->client = NPipeCreate();
        n->bridge = iBusNPBridgeCreate();
        MIREL_FUZZ_CHECK(n->client != nullptr && n->bridge != nullptr);
        return n;
    }();
    return *w;
}

void Collect(iBusMessage* m, void* user) {
    World* w = static_cast<World*>(user);
    const uint8_t* data = iBusMessageGetData(m);
    Frame f{m->Header, std::vector<uint8_t>(data, data + iBusMessageGetDataLength(m))};
    std::lock_guard<std::mutex> lock(w->mutex);
    w->received.push_back(std::move(f));
}

// What the bridge must make of the bytes: the whole frames before the first
// refused header (Size below 28, or data larger than the IN FIFO).
std::vector<Frame> ExpectedFrames(const uint8_t* data, size_t size, bool* refused) {
    std::vector<Frame> frames;
    *refused = false;
    size_t at = 0;
    while (size - at >= kIBusHeaderSize) {
        Frame f{};
        mirel::protocol::IBusHeaderDecode(data + at, kIBusHeaderSize, f.header);
        if (f.header.Size < kIBusHeaderSize || f.header.Size - kIBusHeaderSize > kNPipeFifoSize) {
            *refused = true;
            break;
        }
        if (size - at < f.header.Size) break;
        f.data.assign(data + at + kIBusHeaderSize, data + at + f.header.Size);
        frames.push_back(std::move(f));
        at += f.header.Size;
    }
    return frames;
}

bool Connected(NPipe* p) {
    int c = 0;
    NPipeIsConnected(p, &c);
    return c != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    bool refused = false;
    const std::vector<Frame> expected = ExpectedFrames(data, size, &refused);
    std::vector<uint32_t> addresses;
    for (const Frame& f : expected) addresses.push_back(f.header.Address);
    if (addresses.empty()) addresses.push_back(0);
    iBusClientRecord record{&w, Collect};
    iBusClient* collector = iBusRegisterClient(w.bus, &record, addresses.data(),
                                               static_cast<uint32_t>(addresses.size()));
    MIREL_FUZZ_CHECK(collector != nullptr);
    w.received.clear();

    // The listener makes its next instance right after a connection (and at
    // first start): until then a connect may find no instance.
    MIREL_FUZZ_CHECK(WaitFor([&] {
        int connected = 0;
        NPipeConnect(w.client, kName, &connected);
        return connected == 1;
    }));
    NPipe* end = nullptr;
    MIREL_FUZZ_CHECK(WaitFor([&] { return (end = NPipeServerPopConnection(w.server)); }));
    MIREL_FUZZ_CHECK(iBusNPBridgeStart(w.bridge, w.bus, &kBridgeAddress, 1, w.client) == 1);

    // The peer writes everything, as fast as the pipe takes it, unless the
    // bridge dropped the connection.
    size_t put = 0;
    while (put < size && Connected(end)) {
        uint32_t n = static_cast<uint32_t>(size - put);
        NPipeWrite(end, data + put, &n);
        put += n;
        if (n == 0) std::this_thread::yield();
    }
    MIREL_FUZZ_CHECK(WaitFor([&] {
        std::lock_guard<std::mutex> lock(w.mutex);
        return w.received.size() >= expected.size();
    }));
    if (refused) MIREL_FUZZ_CHECK(WaitFor([&] { return !Connected(w.client); }));

    iBusNPBridgeStop(w.bridge);
    NPipeDisconnect(w.client);
    NPipeFree(end);
    iBusUnregisterClient(w.bus, collector);
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        MIREL_FUZZ_CHECK(w.received == expected);
    }
    return 0;
}
