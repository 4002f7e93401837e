#include "host/ioman_service.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ibus_imm.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "host/adapter_client.h"
#include "host/callmux_service.h"
#include "host/pipe_stream.h"
#include "platform/clock/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/registry.h"
#include "platform/win32/waitable.h"
#include "protocol/ibus_header.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::host {

namespace {

constexpr uint32_t kIBusHeaderSize = mirel::protocol::kIBusHeaderSize;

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

// One client connection. Frames go straight between the pipe's FIFOs and the
// driver: the connection's thread reads each frame of the client, carries its
// request to the driver and then reads the client's queue, so the driver's
// answer leaves in the same thread; a second thread reads the queue when the
// driver sets the client's event for something nobody asked (and opens the
// adapter while it is not there). Frames that find the OUT FIFO full wait, in
// order, for the connection's thread to move them.
class IomanSession {
  public:
    IomanSession(uint32_t index, NPipe* pipe)
        : index_(index), pipe_(pipe), adapter_(index, "VADOV: IOMAN: " + std::to_string(index)) {
        adapter_.SetLostHandler([this] { SendToClient(kIdDevicePresent, 0); });
    }
    ~IomanSession() {
        closing_ = true;
        if (events_.joinable()) events_.join();
        adapter_.Close();
    }

    // Until the client goes or the service stops.
    void Run(HANDLE stop) {
        events_ = std::thread([this, stop] { WatchAdapter(stop); });
        iBusMessageHeader pending{};  // a frame's header whose data has not all come
        while (OsWaitObject(stop, 0) != 0) {
            int connected = 0;
            NPipeIsConnected(pipe_, &connected);
            if (!connected) break;
            bool moved = Flush();
            if (!ReadFrames(pending, moved)) break;
            if (moved) continue;
            const uint32_t read = pending.Size != 0 ? pending.Size - kIBusHeaderSize
                                                    : static_cast<uint32_t>(kIBusHeaderSize);
            NPipeSetIoWanted(pipe_, read, WaitingFrameSize());
            HANDLE wait[2] = {NPipeGetIoEvent(pipe_), stop};
            WaitForMultipleObjects(2, wait, FALSE, INFINITE);
        }
        closing_ = true;
        events_.join();
    }

    // Id 4 {0} to the client, after the frames still waiting, and time for
    // it to leave the OUT FIFO. A client that reads nothing holds the stop
    // up for at most kGoneDrainMs.
    void AnnounceGone() {
        const int64_t until = mirel::clock::NowNs() + int64_t{kGoneDrainMs} * 1'000'000;
        auto waiting = [&](auto busy) {
            while (busy() && mirel::clock::NowNs() < until) OsSleep(2);
        };
        waiting([this] { return WaitingFrameSize() != 0; });
        SendToClient(kIdDevicePresent, 0);
        waiting([this] {
            uint32_t space = 0;
            uint32_t capacity = 0;
            NPipeGetWriteSpace(pipe_, &space);
            NPipeGetOutCapacity(pipe_, &capacity);
            return WaitingFrameSize() != 0 || space < capacity;
        });
    }

  private:
    // The adapter's side: opens it (again) while it is not there and reads
    // the queue whenever the driver sets the client's event.
    void WatchAdapter(HANDLE stop) {
        while (!closing_ && OsWaitObject(stop, 0) != 0) {
            if (!OpenAdapter()) {
                OsWaitObject(stop, 50);
                continue;
            }
            if (adapter_.WaitEvent(kEventPollMs)) Drain();
        }
    }

    // Opens the adapter and registers the client, once; Id 1 and Id 4 {1}
    // follow the registration. A client's first frames may come before the
    // adapter's thread has got so far: they open it themselves, so nothing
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

    // Reads the client's queue until it is empty; each IMM goes out as Id 3,
    // in the queue's order whichever thread reads.
    void Drain() {
        std::lock_guard<std::mutex> lock(drainMutex_);
        adapter_.ClearEvent();
        adapter_.Drain([&](const IMM& imm) {
            uint8_t frame[kImmBusMaxSize];
            uint32_t flags = 0;
            const uint32_t length =
                iBusInterMessagePackIMM(&imm, nullptr, frame + kIBusHeaderSize, &flags);
            Queue({kIBusHeaderSize + length, ToClient(), kIdImm, imm.Type, imm.Message, imm.Info,
                   flags},
                  frame);
        });
    }

    void SendToClient(uint32_t id, uint32_t param0) {
        uint8_t frame[kIBusHeaderSize];
        Queue({kIBusHeaderSize, ToClient(), id, param0, 0, 0, 0}, frame);
    }

    uint32_t ToClient() const { return (index_ << 16) | kServiceNumber; }

    // Sends a frame (header h, data behind frame's header room): at once
    // when the OUT FIFO has room and nothing waits, else after the frames
    // waiting, moved by the connection's thread (woken for it).
    void Queue(const iBusMessageHeader& h, uint8_t* frame) {
        mirel::protocol::IBusHeaderEncode(h, frame);
        std::lock_guard<std::mutex> lock(outMutex_);
        uint32_t space = 0;
        NPipeGetWriteSpace(pipe_, &space);
        if (out_.empty() && space >= h.Size) {
            uint32_t n = h.Size;
            NPipeWrite(pipe_, frame, &n);
            return;
        }
        out_.emplace_back(frame, frame + h.Size);
        SetEvent(NPipeGetIoEvent(pipe_));
    }

    // Moves the waiting frames that fit into the OUT FIFO; true when one moved.
    bool Flush() {
        std::lock_guard<std::mutex> lock(outMutex_);
        bool moved = false;
        while (!out_.empty()) {
            uint32_t space = 0;
            NPipeGetWriteSpace(pipe_, &space);
            const auto size = static_cast<uint32_t>(out_.front().size());
            if (space < size) break;
            uint32_t n = size;
            NPipeWrite(pipe_, out_.front().data(), &n);
            out_.pop_front();
            moved = true;
        }
        return moved;
    }

    uint32_t WaitingFrameSize() {
        std::lock_guard<std::mutex> lock(outMutex_);
        return out_.empty() ? 0 : static_cast<uint32_t>(out_.front().size());
    }

    // Handles every frame the IN FIFO holds whole (moved is set when one
    // was); false when the client broke the framing (the connection is
    // dropped).
    bool ReadFrames(iBusMessageHeader& pending, bool& moved) {
        uint32_t capacity = kNPipeFifoSize;
        NPipeGetInCapacity(pipe_, &capacity);
        for (;;) {
            uint32_t count = 0;
            NPipeGetReadCount(pipe_, &count);
            if (pending.Size == 0) {
                if (count < kIBusHeaderSize) return true;
                uint8_t raw[kIBusHeaderSize];
                uint32_t n = kIBusHeaderSize;
                NPipeRead(pipe_, raw, &n);
                mirel::protocol::IBusHeaderDecode(raw, n, pending);
                if (pending.Size < kIBusHeaderSize || pending.Size - kIBusHeaderSize > capacity) {
                    LogMessage("VADOV: IOMAN: %u: bad frame size (%u bytes), connection dropped",
                               index_, pending.Size);
                    NPipeAbort(pipe_);
                    return false;
                }
                count -= n;
            }
            uint32_t length = pending.Size - kIBusHeaderSize;
            if (count < length) return true;
            NPipeRead(pipe_, data_, &length);
            OnFrame(pending, data_, length);
            pending = iBusMessageHeader{};
            moved = true;
        }
    }

    // A frame of the client.
    void OnFrame(const iBusMessageHeader& h, const uint8_t* data, uint32_t length) {
        if (h.Id == kIdImm) {
            IMM imm;
            uint32_t extra = 0;
            if (!iBusInterMessageConvertBusToIMM(&h, data, length, &imm, &extra) ||
                (h.Param3 & IMM_PART_EXTRA) == 0 || extra != VOIPIO_SEND_MESSAGE) {
                LogMessage("VADOV: IOMAN: %u: IMM frame refused (no IMM or no send request)",
                           index_);
                return;
            }
            uint8_t wire[mirel::protocol::kImmSize];
            mirel::protocol::ImmEncode(imm, wire);
            OpenAdapter();
            if (adapter_.Request(VOIPIO_SEND_MESSAGE, wire, sizeof wire) !=
                AdapterClient::kStatusSuccess)
                LogMessage("VADOV: IOMAN: %u: IMM not delivered to the adapter", index_);
            Drain();
            return;
        }
        if (h.Id == kIdGenericMessage) {
            if (h.Param0 != NOTIFY_REGISTRY_CHANGES &&
                h.Param0 != NOTIFY_PARTIAL_REGISTRY_CHANGES) {
                LogMessage("VADOV: IOMAN: %u: request 0x%08X refused", index_, h.Param0);
                return;
            }
            OpenAdapter();
            if (adapter_.Request(h.Param0, nullptr, 0) != AdapterClient::kStatusSuccess)
                LogMessage("VADOV: IOMAN: %u: request 0x%08X not delivered to the adapter", index_,
                           h.Param0);
            Drain();
            return;
        }
        LogMessage("VADOV: IOMAN: %u: frame Id %u refused", index_, h.Id);
    }

    const uint32_t index_;
    NPipe* const pipe_;
    std::atomic<bool> closing_{false};
    std::mutex openMutex_;   // opening the adapter: either thread
    std::mutex drainMutex_;  // reading the client's queue: either thread
    std::mutex outMutex_;    // the frames waiting for the OUT FIFO
    std::deque<std::vector<uint8_t>> out_;
    uint8_t data_[kNPipeFifoSize];  // a frame's data, on the connection's thread
    AdapterClient adapter_;
    std::thread events_;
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
    session.Run(stop);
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
