// Client requests as the adapter service hands them to the driver: one
// buffer of exactly 32 + Length bytes per request (header, then data), into
// the request entry of the application queues, with the driver's real state
// machine behind it and ticks between requests.
//
// Input: a sequence of steps. A step byte with its low two bits 0 runs
// (byte >> 3) ticks with the telephone lifted when bit 2 is set; otherwise 32 header bytes follow
// (Length is cut to the bytes left) and then the data; bit 2 of the step byte sends the request
// through a handle other than the service's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/hwcard/recording_state_machine.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

constexpr size_t kMaxSteps = 64;

struct Events {
    HANDLE handles[kVoipClients] = {};
    Events() {
        for (HANDLE& h : handles) {
            MIREL_FUZZ_CHECK(ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, NotificationEvent,
                                           FALSE) == STATUS_SUCCESS);
        }
    }
};

const Events& TheEvents() {
    static Events* e = [] {
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        return new Events;
    }();
    return *e;
}

// The card host as the road test builds it: the real state machine on a
// recording card.
struct Host {
    VoipIoHandler io;
    mirel::hwcard_test::RecordingCard card;
    HWCardInterface hw{};
    int16_t capture[kHwDmaBufferSize / 2] = {};
    int16_t playback[kHwDmaBufferSize / 2] = {};
    VoIPSMWrapper wrapper;

    Host() {
        mirel::hwcard_test::FillUsbCard(hw, &card, capture, playback);
        hw.pfnCallbackToAgent = &VoipIoHandler::NotifyVoipAppLayer;
        hw.pIoContext = &io;
        wrapper.SetProbeSend(nullptr);
        MIREL_FUZZ_CHECK(wrapper.Create(&hw));
        io.SetHWCard(&card);
        io.RegisterStateMachine(&wrapper);
    }
    ~Host() {
        io.RegisterStateMachine(nullptr);
        wrapper.Cleanup();
        io.UnregisterAllIoClient();
    }
};

const VoipRequester kService{reinterpret_cast<PVOID>(0x1000), UserMode};
const VoipRequester kOther{reinterpret_cast<PVOID>(0x2000), UserMode};

// One request in a heap block of exactly its size.
void Request(Host& host, const uint8_t* header, const uint8_t* data, uint32_t length,
             const VoipRequester& who) {
    const size_t size = mirel::protocol::kIoctlHeaderSize + length;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::memcpy(buffer.get(), header, mirel::protocol::kIoctlHeaderSize);
    mirel::le::Put32(buffer.get() + mirel::protocol::kIoctlOffLength, length);
    if (length > 0) std::memcpy(buffer.get() + mirel::protocol::kIoctlHeaderSize, data, length);
    host.io.HandleCardIoQuery(buffer.get(), static_cast<ULONG>(size), who);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Events& events = TheEvents();
    Host host;
    // Every client registered through the service, as when all programs run.
    for (ULONG id = 0; id < kVoipClients; ++id) {
        uint8_t header[32];
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(VOIPIO_REGISTER_CLIENT, 4, id), header);
        uint8_t event[4];
        mirel::le::Put32(event,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events.handles[id])));
        Request(host, header, event, 4, kService);
    }
    size_t at = 0;
    for (size_t step = 0; step < kMaxSteps && at < size; ++step) {
        const uint8_t op = data[at++];
        if ((op & 3) == 0) {
            host.card.hookState = (op & 4) != 0 ? 0 : 1;  // off hook : on hook
            for (int i = 0; i < (op >> 3); ++i) {
                mirel::clock::Advance(10'000'000);
                host.wrapper.OnInterrupt(host.card.hookState, host.card.lineState);
            }
            continue;
        }
        if (size - at < mirel::protocol::kIoctlHeaderSize) break;
        const uint8_t* header = data + at;
        at += mirel::protocol::kIoctlHeaderSize;
        uint32_t length = mirel::le::Get32(header + mirel::protocol::kIoctlOffLength);
        if (length > size - at) length = static_cast<uint32_t>(size - at);
        Request(host, header, data + at, length, (op & 4) != 0 ? kOther : kService);
        at += length;
    }
    return 0;
}
