#include "host/ioman_service.h"

#include <mutex>
#include <string>

#include "common/ibus.h"
#include "common/ibus_imm.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "host/adapter_client.h"
#include "host/callmux_service.h"
#include "host/pipe_stream.h"
#include "platform/clock/clock.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/registry.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::host {

namespace {

constexpr uint32_t kServiceNumber = 1000;
constexpr uint32_t kIdAdaptorInfo = 1;
constexpr uint32_t kIdGenericMessage = 2;
constexpr uint32_t kIdImm = 3;
constexpr uint32_t kIdDevicePresent = 4;
constexpr uint32_t kHelloTimeoutMs = 5000;
// How long a stop waits for a client to take its Id 4 {0}.
constexpr uint32_t kGoneDrainMs = 2000;
constexpr uint32_t kEventPollMs = 50;

uint32_t ReadLowCost() {
    HKEY key = nullptr;
    DWORD value = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVadovSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD size = sizeof value;
        DWORD read = 0;
        if (RegQueryValueExA(key, kVadovLowCostValue, nullptr, &type,
                             reinterpret_cast<LPBYTE>(&read), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof read) {
            value = read;
        }
        RegCloseKey(key);
    }
    return value;
}

}  // namespace

// One client connection: its bus, bridge and adapter client.
class IomanSession {
  public:
    IomanSession(uint32_t index, NPipe* pipe)
        : index_(index), pipe_(pipe), adapter_(index, "VADOV: IOMAN: " + std::to_string(index)) {
        adapter_.SetLostHandler([this] { SendToClient(kIdDevicePresent, 0); });
    }
    ~IomanSession() { Close(); }

    bool Open() {
        if (iBusThreadImplCreate(&impl_, 100) != 0) return false;
        bus_ = iBusCreate(impl_);
        if (bus_ == nullptr || iBusInit(bus_) != 1) return false;
        const uint32_t fromClient = (kServiceNumber << 16) | index_;
        iBusClientRecord record{this, &IomanSession::OnFrame};
        client_ = iBusRegisterClient(bus_, &record, &fromClient, 1);
        bridge_ = iBusNPBridgeCreate();
        const uint32_t toClient = (index_ << 16) | kServiceNumber;
        return client_ != nullptr && bridge_ != nullptr &&
               iBusNPBridgeStart(bridge_, bus_, &toClient, 1, pipe_) == 1;
    }

    // Until the client goes or the service stops.
    void Run(HANDLE stop) {
        while (OsWaitObject(stop, 0) != 0) {
            int connected = 0;
            NPipeIsConnected(pipe_, &connected);
            if (!connected) break;
            if (!OpenAdapter()) {
                OsWaitObject(stop, 50);
                continue;
            }
            if (adapter_.WaitEvent(kEventPollMs)) Drain();
        }
    }

    // Opens the adapter and registers the client, once; Id 1 and Id 4 {1}
    // follow the registration. A client's first frames may come before this
    // session's thread has got so far: they open it themselves, so nothing
    // the client sends at once is lost while the adapter is there.
    bool OpenAdapter() {
        std::lock_guard<std::mutex> lock(openMutex_);
        if (closing_) return false;
        if (adapter_.IsOpen()) return true;
        if (!adapter_.Open()) return false;
        SendToClient(kIdAdaptorInfo, ReadLowCost());
        SendToClient(kIdDevicePresent, 1);
        return true;
    }

    // Id 4 {0} to the client, after what the bus still holds for it, and
    // time for the frame to leave: it is handed to the bridge in this
    // thread, the bridge writes it into the pipe, the pipe's OUT FIFO
    // empties. A client that reads nothing holds the stop up for at most
    // kGoneDrainMs.
    void AnnounceGone() {
        const int64_t until = mirel::clock::NowNs() + int64_t{kGoneDrainMs} * 1'000'000;
        auto waiting = [&](auto busy) {
            while (busy() && mirel::clock::NowNs() < until) OsSleep(2);
        };
        waiting([this] {
            iBusMessage* queued = nullptr;
            return iBusPopMessage(bus_, &queued, 0) != 0;
        });
        const uint32_t params[1] = {0};
        iBusMessage* gone = iBusMessageCreate(bus_, (index_ << 16) | kServiceNumber,
                                              kIdDevicePresent, params, 1, nullptr, 0);
        if (gone != nullptr) {
            iBusDispatchMessage(bus_, gone);
            iBusMessageRelease(bus_, gone);
        }
        waiting([this] { return iBusNPBridgeGetQueueCount(bridge_) > 0; });
        const int64_t left = (until - mirel::clock::NowNs()) / 1'000'000;
        if (left > 0) PipeDrain(pipe_, nullptr, static_cast<uint32_t>(left));
    }

  private:
    // Reads the client's queue until it is empty; each IMM goes out as Id 3.
    void Drain() {
        const uint32_t toClient = (index_ << 16) | kServiceNumber;
        adapter_.Drain([&](const IMM& imm) {
            IMM copy = imm;
            iBusPostIMM(bus_, toClient, kIdImm, nullptr, &copy);
        });
    }

    void SendToClient(uint32_t id, uint32_t param0) {
        const uint32_t params[1] = {param0};
        iBusSendMessage(bus_, (index_ << 16) | kServiceNumber, id, params, 1, nullptr, 0, nullptr);
    }

    // A frame of the client, on the bus's dispatcher thread.
    static void OnFrame(iBusMessage* message, void* user) {
        auto* self = static_cast<IomanSession*>(user);
        const iBusMessageHeader& h = message->Header;
        if (h.Id == kIdImm) {
            IMM imm;
            uint32_t extra = 0;
            if (!iBusInterMessageConvertBusToIMM(message, &imm, &extra) ||
                (h.Param3 & IMM_PART_EXTRA) == 0 || extra != VOIPIO_SEND_MESSAGE) {
                LogMessage("VADOV: IOMAN: %u: IMM frame refused (no IMM or no send request)",
                           self->index_);
                return;
            }
            uint8_t wire[mirel::protocol::kImmSize];
            mirel::protocol::ImmEncode(imm, wire);
            self->OpenAdapter();
            if (self->adapter_.Request(VOIPIO_SEND_MESSAGE, wire, sizeof wire) !=
                AdapterClient::kStatusSuccess)
                LogMessage("VADOV: IOMAN: %u: IMM not delivered to the adapter", self->index_);
            return;
        }
        if (h.Id == kIdGenericMessage) {
            if (h.Param0 != NOTIFY_REGISTRY_CHANGES &&
                h.Param0 != NOTIFY_PARTIAL_REGISTRY_CHANGES) {
                LogMessage("VADOV: IOMAN: %u: request 0x%08X refused", self->index_, h.Param0);
                return;
            }
            self->OpenAdapter();
            if (self->adapter_.Request(h.Param0, nullptr, 0) != AdapterClient::kStatusSuccess)
                LogMessage("VADOV: IOMAN: %u: request 0x%08X not delivered to the adapter",
                           self->index_, h.Param0);
            return;
        }
        LogMessage("VADOV: IOMAN: %u: frame Id %u refused", self->index_, h.Id);
    }

    void Close() {
        {
            std::lock_guard<std::mutex> lock(openMutex_);
            closing_ = true;
        }
        adapter_.Close();
        if (bridge_ != nullptr) iBusNPBridgeFree(bridge_);
        bridge_ = nullptr;
        if (client_ != nullptr) iBusUnregisterClient(bus_, client_);
        client_ = nullptr;
        if (bus_ != nullptr) {
            iBusDeinit(bus_);
            iBusDestroy(bus_);
            bus_ = nullptr;
        }
        iBusThreadImplDestroy(&impl_);
    }

    const uint32_t index_;
    NPipe* const pipe_;
    iBusImplementation impl_{};
    iBus* bus_ = nullptr;
    iBusClient* client_ = nullptr;
    iBusNPBridge* bridge_ = nullptr;
    std::mutex openMutex_;  // opening the adapter: the session's thread or a frame
    bool closing_ = false;
    AdapterClient adapter_;
};

IomanService::IomanService()
    : connections_("VADOV\\IOMAN", [this](NPipe* pipe, HANDLE stop) { Serve(pipe, stop); }) {}

IomanService::~IomanService() {
    Stop();
}

bool IomanService::Claim(uint32_t index, IomanSession* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_[index] != nullptr) return false;
    sessions_[index] = session;
    return true;
}

void IomanService::Release(uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[index] = nullptr;
}

void IomanService::Serve(NPipe* pipe, HANDLE stop) {
    uint8_t hello[4];
    if (PipeReadExact(pipe, hello, sizeof hello, stop, kHelloTimeoutMs) != PipeWait::kDone) {
        LogMessage("VADOV: IOMAN: a client sent no hello; connection dropped");
        return;
    }
    const uint32_t index = le::Get32(hello);
    // Index 1 is the call-manager pipe's client of the driver's queue.
    if (index > 4 || index == kCallmuxClientIndex) {
        LogMessage("VADOV: IOMAN: client index %u refused", index);
        return;
    }
    IomanSession session(index, pipe);
    if (!Claim(index, &session)) {
        LogMessage("VADOV: IOMAN: client index %u is connected already; refused", index);
        return;
    }
    LogMessage("VADOV: IOMAN: client %u connected", index);
    if (session.Open()) {
        session.Run(stop);
    } else {
        LogMessage("VADOV: IOMAN: client %u: the connection could not be set up", index);
    }
    Release(index);
    LogMessage("VADOV: IOMAN: client %u disconnected", index);
}

void IomanService::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (IomanSession* session : sessions_)
            if (session != nullptr) session->AnnounceGone();
    }
    connections_.Stop();
}

}  // namespace mirel::host
