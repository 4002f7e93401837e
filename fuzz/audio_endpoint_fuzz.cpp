// What a program writes to the virtual audio device's endpoints, read by the
// endpoint's own threads over a real connection, with the virtual audio
// driver on the adapter driver's child device behind them as in vadov (the
// real clock: the bus's frame thread runs the adapter's ticks and the
// streams). The first byte picks
// the filter (even Wave1, odd Wave2), the rest is what the client writes
// (records of protocol/audio_endpoint_records.h) before it goes. Whatever a
// client wrote, its stream closes with its connection: afterwards a new
// connection opens a render and a capture stream on that filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/npipe.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/pipe_client_support.h"
#include "host/audio_endpoint.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"

namespace {

using mirel::fuzz::WaitFor;
namespace p = mirel::protocol;

constexpr const char* kPipes[] = {"VoIPAudio\\Wave1", "VoIPAudio\\Wave2"};

struct World {
    PDRIVER_OBJECT jxvad = nullptr;
    mirel::host::UsbAdapterHost* adapter = nullptr;
    mirel::host::AudioEndpoint* endpoints[2] = {};
};

World& TheWorld();

// At exit, before the kernel layer's own objects go: the adapter's threads
// would otherwise still run on them.
void StopWorld() {
    World& w = TheWorld();
    for (mirel::host::AudioEndpoint* e : w.endpoints) e->Stop();
    w.adapter->Stop();
    JxvadUninstall(w.jxvad);
}

// Built once, stopped at exit: a stream lives only as long as its
// connection.
World& TheWorld() {
    static World* w = [] {
        mirel::fuzz::UsePrivateEnvironment();
        World* n = new World;
        MIREL_FUZZ_CHECK(JxvadInstall(&n->jxvad) == STATUS_SUCCESS);
        MIREL_FUZZ_CHECK(mirel::host::WriteShippedChannelOption());
        n->adapter = new mirel::host::UsbAdapterHost;
        std::string error;
        MIREL_FUZZ_CHECK(n->adapter->Start(error));
        n->endpoints[0] = new mirel::host::AudioEndpoint(u"Wave1", kPipes[0]);
        n->endpoints[1] = new mirel::host::AudioEndpoint(u"Wave2", kPipes[1]);
        MIREL_FUZZ_CHECK(n->endpoints[0]->Start() && n->endpoints[1]->Start());
        std::atexit(StopWorld);
        return n;
    }();
    return *w;
}

// Opens a stream on a new connection; the answer's status, or -1 when the
// connection ended first. The connection is dropped afterwards.
int64_t OpenStatus(const char* pipe, uint32_t direction) {
    NPipe* client = mirel::fuzz::ConnectPipe(pipe);
    uint8_t open[p::kAudioRecordHeaderSize + p::kAudioOpenRequestSize];
    p::AudioRecordHeaderEncode({p::kAudioRecordOpen, p::kAudioOpenRequestSize}, open);
    p::AudioOpenEncode({direction, 16000, 1, 16}, open + p::kAudioRecordHeaderSize);
    uint32_t n = sizeof open;
    MIREL_FUZZ_CHECK(NPipeWrite(client, open, &n) == 0 && n == sizeof open);
    uint8_t answer[p::kAudioRecordHeaderSize + p::kAudioAnswerSize];
    size_t got = 0;
    WaitFor([&] {
        uint32_t m = static_cast<uint32_t>(sizeof answer - got);
        NPipeRead(client, answer + got, &m);
        got += m;
        return got == sizeof answer || !mirel::fuzz::PipeConnected(client);
    });
    mirel::fuzz::DropPipe(client);
    if (got != sizeof answer) return -1;
    MIREL_FUZZ_CHECK(mirel::le::Get32(answer) == p::kAudioRecordOpen &&
                     mirel::le::Get32(answer + 4) == p::kAudioAnswerSize);
    return mirel::le::Get32(answer + p::kAudioRecordHeaderSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    TheWorld();
    const char* pipe = kPipes[data[0] & 1];
    NPipe* client = mirel::fuzz::ConnectPipe(pipe);
    mirel::fuzz::FeedPipe(client, data + 1, size - 1);
    mirel::fuzz::DropPipe(client);
    // The fuzzed connection's thread closes its stream once it sees the end.
    for (uint32_t direction : {p::kAudioRender, p::kAudioCapture})
        MIREL_FUZZ_CHECK(WaitFor([&] { return OpenStatus(pipe, direction) == 0; }));
    // Every connection of this input has ended before the next input (and
    // the leak check after this one): their threads hold their buffers and
    // streams until they return.
    TheWorld().endpoints[data[0] & 1]->WaitForEnded();
    return 0;
}
