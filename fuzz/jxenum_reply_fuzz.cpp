// A hardware-enumerator service's reply as JXENUM reads it, over a real pipe
// connection: the first byte picks the caller's buffer size (1-256), the
// rest is what the service writes after the request before it goes. A key
// that JXENUM hands out must be terminated inside the caller's buffer and
// no longer than the service said and sent; the caller's buffer beyond the
// terminator stays untouched.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/jxenum.h"
#include "common/npipe.h"
#include "common/npipe_server.h"
#include "common/os_layer.h"
#include "fuzz/fuzz_support.h"
#include "protocol/le.h"

namespace {

using mirel::fuzz::WaitFor;

constexpr const char* kName = "\\\\.\\PIPE\\VADOV\\FUZZHWENUM";
constexpr uint8_t kUntouched = 0xA5;

struct World {
    NPipeServer* server = nullptr;
    JxEnumClient client{};
};

World& TheWorld() {
    static World* w = [] {
        mirel::fuzz::UsePrivateEnvironment();
        World* n = new World;
        n->server = NPipeServerCreate();
        NPipeServerStartRecord start{0, 0, 0};
        MIREL_FUZZ_CHECK(NPipeServerStart(n->server, kName, &start) == 0);
        n->client.Pipe = NPipeCreate();
        n->client.Lock = OsLockCreate();
        n->client.AdapterCount = 1;
        MIREL_FUZZ_CHECK(n->client.Pipe != nullptr && n->client.Lock != nullptr);
        return n;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& w = TheWorld();
    const uint32_t bufferSize = 1u + data[0];
    const uint8_t* reply = data + 1;

    MIREL_FUZZ_CHECK(WaitFor([&] {
        int connected = 0;
        NPipeConnect(w.client.Pipe, kName, &connected);
        return connected == 1;
    }));
    NPipe* service = nullptr;
    MIREL_FUZZ_CHECK(WaitFor([&] { return (service = NPipeServerPopConnection(w.server)); }));
    // The service's reply is in the client's FIFO before the client asks;
    // once the request has arrived the service goes, so a reply cut short
    // ends the wait at once.
    uint32_t capacity = 0;
    uint32_t room = 0;
    NPipeGetInCapacity(w.client.Pipe, &capacity);
    NPipeGetWriteSpace(service, &room);
    const uint32_t replySize =
        static_cast<uint32_t>(std::min<size_t>({size - 1, size_t{capacity}, size_t{room}}));
    uint32_t n = replySize;
    if (replySize > 0) MIREL_FUZZ_CHECK(NPipeWrite(service, reply, &n) == 0 && n == replySize);
    MIREL_FUZZ_CHECK(WaitFor([&] {
        uint32_t count = 0;
        NPipeGetReadCount(w.client.Pipe, &count);
        return count == replySize;
    }));
    std::thread goes([service] {
        MIREL_FUZZ_CHECK(WaitFor([&] {
            uint32_t count = 0;
            NPipeGetReadCount(service, &count);
            return count >= kJxEnumRecordSize;
        }));
        NPipeDisconnect(service);
        NPipeFree(service);
    });

    std::vector<char> buffer(bufferSize + 16, static_cast<char>(kUntouched));
    const int ok = JxEnumGetAdapterSwKey(&w.client, 0, buffer.data(), bufferSize);
    if (ok) {
        MIREL_FUZZ_CHECK(replySize >= kJxEnumRecordSize);
        const uint32_t said = mirel::le::Get32(reply + 12);
        const uint32_t sent = mirel::le::Get32(reply) - kJxEnumRecordSize;
        const size_t length = strnlen(buffer.data(), bufferSize);
        MIREL_FUZZ_CHECK(length < bufferSize);
        MIREL_FUZZ_CHECK(length <= said && length <= sent);
    }
    for (size_t i = bufferSize; i < buffer.size(); ++i)
        MIREL_FUZZ_CHECK(static_cast<uint8_t>(buffer[i]) == kUntouched);
    goes.join();
    NPipeDisconnect(w.client.Pipe);
    return 0;
}
