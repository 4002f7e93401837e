#include "host/ioman_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/ibus_imm.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "host/adapter_client.h"
#include "host/callmux_service.h"
#include "host/pipe_stream.h"
#include "platform/clock/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"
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
// How long a frame may wait for the client to take it.
constexpr uint32_t kWriteLimitMs = 2000;
// The most data a frame of the client may carry: what a pipe FIFO holds.
constexpr uint32_t kMaxFrameData = kNPipeFifoSize;
constexpr uint32_t kEventPollMs = 50;
// How often the rest of a frame begun is looked for before sleeping.
constexpr int kRestLooks = 64;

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

// One client connection. Frames go straight between the connection and the
// driver, without the pipe's I/O thread: the connection's thread reads the
// client's frames from the connection itself, carries each request to the
// driver and then reads the client's queue, so the driver's answer is written
// by the same thread; a second thread reads the queue when the driver sets
// the client's event for something nobody asked (and opens the adapter while
// it is not there); the event of an answer that the connection's thread is
// going to read does not wake it. Frames are written whole, one at a time; a
// client that takes none for kWriteLimitMs loses its connection.
class IomanSession {
  public:
    IomanSession(uint32_t index, NPipe* pipe)
        : index_(index), pipe_(pipe), adapter_(index, "VADOV: IOMAN: " + std::to_string(index)) {
        adapter_.SetLostHandler([this] { SendToClient(kIdDevicePresent, 0); });
        readOv_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        writeOv_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        broken_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~IomanSession() {
        closing_ = true;
        if (events_.joinable()) events_.join();
        adapter_.Close();
        if (handle_ != nullptr) {
            DisconnectNamedPipe(handle_);
            CloseHandle(handle_);
        }
        for (HANDLE h : {readOv_.hEvent, writeOv_.hEvent, broken_})
            if (h != nullptr) CloseHandle(h);
    }

    // Until the client goes or the service stops.
    void Run(HANDLE stop) {
        uint32_t n = sizeof in_;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            handle_ = NPipeTakeConnection(pipe_, in_, &n);
        }
        if (handle_ == nullptr || readOv_.hEvent == nullptr || writeOv_.hEvent == nullptr ||
            broken_ == nullptr)
            return;
        inCount_ = n;
        events_ = std::thread([this, stop] { WatchAdapter(stop); });
        while (HandleFrames() && ReadMore(stop)) {
        }
        closing_ = true;
        events_.join();
    }

    // Id 4 {0} to the client; it stays in the connection for the client to
    // read after the end.
    void AnnounceGone() { SendToClient(kIdDevicePresent, 0); }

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
            Write({kIBusHeaderSize + length, ToClient(), kIdImm, imm.Type, imm.Message, imm.Info,
                   flags},
                  frame);
        });
    }

    void SendToClient(uint32_t id, uint32_t param0) {
        uint8_t frame[kIBusHeaderSize];
        Write({kIBusHeaderSize, ToClient(), id, param0, 0, 0, 0}, frame);
    }

    uint32_t ToClient() const { return (index_ << 16) | kServiceNumber; }

    // Writes a frame (header h, its data behind the header's room in frame)
    // whole. A frame the client does not take within kWriteLimitMs ends the
    // connection (the connection's thread sees broken_).
    void Write(const iBusMessageHeader& h, uint8_t* frame) {
        mirel::protocol::IBusHeaderEncode(h, frame);
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (handle_ == nullptr || WaitForSingleObject(broken_, 0) == WAIT_OBJECT_0) return;
        ResetEvent(writeOv_.hEvent);
        DWORD done = 0;
        if ((WriteFile(handle_, frame, h.Size, nullptr, &writeOv_) ||
             GetLastError() == ERROR_IO_PENDING) &&
            WaitForSingleObject(writeOv_.hEvent, kWriteLimitMs) == WAIT_OBJECT_0 &&
            GetOverlappedResult(handle_, &writeOv_, &done, TRUE) && done == h.Size)
            return;
        CancelIoEx(handle_, &writeOv_);
        LogMessage("VADOV: IOMAN: %u: a frame could not be written; connection dropped", index_);
        SetEvent(broken_);
    }

    // The client writes a frame in pieces back to back (its pipe moves 128
    // bytes at a time). With part of a frame in, the rest is looked for a
    // few times without sleeping, giving the processor up in between: a
    // thread asleep on the connection would be woken by every piece, and
    // each such wake costs the writer and this thread a switch. True with
    // available set when more bytes came.
    bool RestOfFrameCame(DWORD* available) {
        for (int look = 0; look < kRestLooks; ++look) {
            if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, available, nullptr)) return false;
            if (*available != 0) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Waits for the client's next bytes and adds them to in_; false when the
    // connection ended, broke or the service stops.
    bool ReadMore(HANDLE stop) {
        DWORD available = 0;
        if (inCount_ == 0 || !RestOfFrameCame(&available)) {
            HANDLE wait[2] = {stop, broken_};
            if (WaitForPipeDataOrObjects(handle_, 2, wait, INFINITE) != WAIT_OBJECT_0 + 2)
                return false;
            if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr) || available == 0)
                return false;
        }
        const DWORD n = std::min<DWORD>(available, sizeof in_ - inCount_);
        ResetEvent(readOv_.hEvent);
        DWORD got = 0;
        if ((!ReadFile(handle_, in_ + inCount_, n, nullptr, &readOv_) &&
             GetLastError() != ERROR_IO_PENDING) ||
            !GetOverlappedResult(handle_, &readOv_, &got, TRUE))
            return false;
        inCount_ += got;
        return true;
    }

    // Handles every frame in_ holds whole and keeps the rest; false when the
    // client broke the framing (the connection is dropped).
    bool HandleFrames() {
        uint32_t at = 0;
        while (inCount_ - at >= kIBusHeaderSize) {
            iBusMessageHeader h;
            mirel::protocol::IBusHeaderDecode(in_ + at, kIBusHeaderSize, h);
            if (h.Size < kIBusHeaderSize || h.Size - kIBusHeaderSize > kMaxFrameData) {
                LogMessage("VADOV: IOMAN: %u: bad frame size (%u bytes), connection dropped",
                           index_, h.Size);
                return false;
            }
            if (inCount_ - at < h.Size) break;
            OnFrame(h, in_ + at + kIBusHeaderSize, h.Size - kIBusHeaderSize);
            at += h.Size;
        }
        std::memmove(in_, in_ + at, inCount_ - at);
        inCount_ -= at;
        return true;
    }

    // One request of the client to the driver, then the client's queue read
    // by this thread: the adapter's thread is not woken for the answer.
    bool RequestAndAnswer(uint32_t code, uint8_t* data, uint32_t length) {
        OpenAdapter();
        adapter_.HoldWakes();
        const bool delivered =
            adapter_.Request(code, data, length) == AdapterClient::kStatusSuccess;
        Drain();
        adapter_.LetWakesThrough();
        return delivered;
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
            if (!RequestAndAnswer(VOIPIO_SEND_MESSAGE, wire, sizeof wire))
                LogMessage("VADOV: IOMAN: %u: IMM not delivered to the adapter", index_);
            return;
        }
        if (h.Id == kIdGenericMessage) {
            if (h.Param0 != NOTIFY_REGISTRY_CHANGES &&
                h.Param0 != NOTIFY_PARTIAL_REGISTRY_CHANGES) {
                LogMessage("VADOV: IOMAN: %u: request 0x%08X refused", index_, h.Param0);
                return;
            }
            if (!RequestAndAnswer(h.Param0, nullptr, 0))
                LogMessage("VADOV: IOMAN: %u: request 0x%08X not delivered to the adapter", index_,
                           h.Param0);
            return;
        }
        LogMessage("VADOV: IOMAN: %u: frame Id %u refused", index_, h.Id);
    }

    const uint32_t index_;
    NPipe* const pipe_;
    HANDLE handle_ = nullptr;  // the connection, taken from the pipe's I/O thread
    OVERLAPPED readOv_{};
    OVERLAPPED writeOv_{};
    HANDLE broken_ = nullptr;  // set when a frame could not be written
    std::atomic<bool> closing_{false};
    std::mutex openMutex_;   // opening the adapter: either thread
    std::mutex drainMutex_;  // reading the client's queue: either thread
    std::mutex writeMutex_;  // one frame at a time into the connection
    // The client's bytes not yet handled: at most one partial frame (its
    // data as large as a pipe FIFO) behind whole ones.
    uint8_t in_[4 * kNPipeFifoSize];
    uint32_t inCount_ = 0;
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
