#include "host/ioman_service.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/ibus.h"
#include "common/ibus_imm.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "host/kernel_event.h"
#include "host/pipe_stream.h"
#include "platform/clock/clock.h"
#include "platform/win32/create_file.h"
#include "platform/win32/device_io.h"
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
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);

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

// One client connection: its bus, bridge and adapter handle.
class IomanSession {
  public:
    IomanSession(uint32_t index, NPipe* pipe) : index_(index), pipe_(pipe) {}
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
            if (!HasDevice() && !OpenAdapter()) {
                OsWaitObject(stop, 50);
                continue;
            }
            if (event_.Wait(kEventPollMs)) {
                event_.Clear();
                Drain();
            }
        }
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
    bool HasDevice() {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return device_ != INVALID_HANDLE_VALUE;
    }

    // Opens the adapter and registers the client; Id 1 and Id 4 {1} follow.
    bool OpenAdapter() {
        HANDLE device = CreateFileA("\\\\.\\JXUSB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return false;
        if (!event_.Create()) {
            CloseHandle(device);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            device_ = device;
        }
        uint8_t handle[4];
        le::Put32(handle, event_.HandleValue());
        if (Request(VOIPIO_REGISTER_CLIENT, handle, sizeof handle) != kStatusSuccess) {
            LogMessage("VADOV: IOMAN: %u: the adapter refused the registration", index_);
            CloseDevice();
            return false;
        }
        SendToClient(kIdAdaptorInfo, ReadLowCost());
        SendToClient(kIdDevicePresent, 1);
        return true;
    }

    void CloseDevice() {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        device_ = INVALID_HANDLE_VALUE;
    }

    // The adapter went away under a request.
    void Lost() {
        if (!HasDevice()) return;
        CloseDevice();
        LogMessage("VADOV: IOMAN: %u: the adapter is gone", index_);
        SendToClient(kIdDevicePresent, 0);
    }

    // One request of this client; data is the request's data, replaced by
    // what comes back. The driver's status, or kStatusUnsuccessful when the
    // request could not be made.
    int32_t Request(uint32_t code, uint8_t* data, uint32_t length, uint32_t* returned = nullptr) {
        std::vector<uint8_t> buffer(mirel::protocol::kIoctlHeaderSize + length);
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(code, length, index_), buffer.data());
        if (length > 0)
            std::memcpy(buffer.data() + mirel::protocol::kIoctlHeaderSize, data, length);
        DWORD got = 0;
        BOOL ok;
        DWORD error = 0;
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            if (device_ == INVALID_HANDLE_VALUE) return kStatusUnsuccessful;
            ok = DeviceIoControl(device_, IOCTL_DEVICE_REQUEST, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &got, nullptr);
            if (!ok) error = GetLastError();
        }
        if (!ok) {
            if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE ||
                error == ERROR_FILE_NOT_FOUND)
                Lost();
            return kStatusUnsuccessful;
        }
        IoctlRequestHeader header;
        if (got < mirel::protocol::kIoctlHeaderSize ||
            !mirel::protocol::IoctlHeaderDecode(buffer.data(), got, header))
            return kStatusUnsuccessful;
        const uint32_t back =
            std::min<uint32_t>(header.Length, got - mirel::protocol::kIoctlHeaderSize);
        if (back > 0 && back <= length)
            std::memcpy(data, buffer.data() + mirel::protocol::kIoctlHeaderSize, back);
        if (returned != nullptr) *returned = back <= length ? back : 0;
        return header.Status;
    }

    // Reads the client's queue until it is empty; each IMM goes out as Id 3.
    void Drain() {
        const uint32_t toClient = (index_ << 16) | kServiceNumber;
        for (int n = 0; n < 1000; ++n) {
            uint8_t wire[mirel::protocol::kImmSize] = {};
            uint32_t got = 0;
            if (Request(VOIPIO_GET_MESSAGES, wire, sizeof wire, &got) != kStatusSuccess || got == 0)
                return;
            for (uint32_t off = 0; off + mirel::protocol::kImmSize <= got;
                 off += mirel::protocol::kImmSize) {
                IMM imm;
                if (mirel::protocol::ImmDecode(wire + off, mirel::protocol::kImmSize, imm))
                    iBusPostIMM(bus_, toClient, kIdImm, nullptr, &imm);
            }
        }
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
            if (self->Request(VOIPIO_SEND_MESSAGE, wire, sizeof wire) != kStatusSuccess)
                LogMessage("VADOV: IOMAN: %u: IMM not delivered to the adapter", self->index_);
            return;
        }
        if (h.Id == kIdGenericMessage) {
            if (h.Param0 != NOTIFY_REGISTRY_CHANGES &&
                h.Param0 != NOTIFY_PARTIAL_REGISTRY_CHANGES) {
                LogMessage("VADOV: IOMAN: %u: request 0x%08X refused", self->index_, h.Param0);
                return;
            }
            if (self->Request(h.Param0, nullptr, 0) != kStatusSuccess)
                LogMessage("VADOV: IOMAN: %u: request 0x%08X not delivered to the adapter",
                           self->index_, h.Param0);
            return;
        }
        LogMessage("VADOV: IOMAN: %u: frame Id %u refused", self->index_, h.Id);
    }

    void Close() {
        if (HasDevice()) Request(VOIPIO_UNREGISTER_CLIENT, nullptr, 0);
        CloseDevice();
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
    std::mutex deviceMutex_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    KernelEvent event_;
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
    if (index > 4) {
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
