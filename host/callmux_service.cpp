/*
 * Moves call-manager messages between pipe clients and the driver's queue. Each connection has a
 * thread in Serve that alone reads and writes its pipe; what it reads goes through the relay and
 * ToDriver to the adapter. The other way, one adapter thread feeds queue records to the relay,
 * whose callback Deliver only appends to a session's queue and wakes that session's thread.
 * sessionsMutex_ guards the session map and each session's own mutex its queue; where both are
 * held, sessionsMutex_ is taken first.
 */
#include "host/callmux_service.h"

#include <cstring>

#include "common/log.h"
#include "common/os_layer.h"
#include "platform/win32/waitable.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"

namespace mirel::host {

using mirel::protocol::kCallmuxHeaderSize;

namespace {

// Paces the retries while the adapter is absent and caps each wait for its event, so the adapter
// thread looks at the stop event about this often.
constexpr uint32_t kAdapterPollMs = 50;
constexpr uint32_t kPassMs = 1000;

}  // namespace

CallmuxService::CallmuxService()
    : relay_([this](uint32_t c, const uint8_t* m, size_t n) { Deliver(c, m, n); }),
      adapter_(kCallmuxClientIndex, "VADOV: CALLMUX"),
      connections_("VADOV\\CALLMUX", [this](NPipe* pipe, HANDLE stop) { Serve(pipe, stop); }) {}

CallmuxService::~CallmuxService() {
    Stop();
}

bool CallmuxService::Start() {
    // A running service refuses a second Start; after Stop or a failed Start stop_ is null again
    // and Start can be retried.
    if (stop_ != nullptr) return false;
    stop_ = OsEventCreate();
    if (stop_ == nullptr) return false;
    // Client 1 before the pipe is served, when the adapter is there: a
    // request that comes at once (a library connecting again as vadov
    // starts) must reach the driver, not be dropped for want of it.
    adapter_.Open();
    adapterThread_ = std::thread([this] { RunAdapter(); });
    if (!connections_.Start()) {
        Stop();
        return false;
    }
    return true;
}

void CallmuxService::Stop() {
    // The order matters: this joins the threads in Serve, so none can still call ToDriver when the
    // adapter closes. The adapter thread is then joined before its client is closed and before
    // stop_, which it waits on, goes away.
    connections_.Stop();
    if (stop_ != nullptr) OsEventSet(stop_);
    if (adapterThread_.joinable()) adapterThread_.join();
    adapter_.Close();
    if (stop_ != nullptr) OsCloseHandle(stop_);
    stop_ = nullptr;
}

// Client 1 of the driver's queue: registered while the adapter is there;
// every record of its queue goes through the relay.
void CallmuxService::RunAdapter() {
    while (OsWaitObject(stop_, 0) != 0) {
        if (!adapter_.IsOpen() && !adapter_.Open()) {
            OsWaitObject(stop_, kAdapterPollMs);
            continue;
        }
        if (adapter_.WaitEvent(kAdapterPollMs))
            adapter_.Drain([this](const IMM& imm) { relay_.FromDriver(imm); });
    }
}

void CallmuxService::ToDriver(const IMM& imm) {
    uint8_t wire[mirel::protocol::kImmSize];
    mirel::protocol::ImmEncode(imm, wire);
    if (adapter_.Request(VOIPIO_SEND_MESSAGE, wire, sizeof wire) != AdapterClient::kStatusSuccess)
        LogMessage("VADOV: CALLMUX: message not delivered to the adapter");
}

void CallmuxService::Deliver(uint32_t connection, const uint8_t* message, size_t size) {
    // Held to the end because the session lives on Serve's stack: Serve must take this lock to
    // unlist it before closing the wake event. A message for a connection no longer listed is
    // dropped.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto it = sessions_.find(connection);
    if (it == sessions_.end()) return;
    Session& s = *it->second;
    {
        std::lock_guard<std::mutex> inner(s.mutex);
        // With 64 messages waiting, the 65th is dropped and marks the session, which Serve closes
        // on its next pass; the adapter thread never waits for a slow client.
        if (s.out.size() >= kCallmuxMaxQueued) {
            s.overflow = true;
        } else {
            s.out.emplace_back(message, message + size);
        }
    }
    OsEventSet(s.wake);
}

// One connection: whole messages in (each to the driver), whole messages
// out (what the relay delivered for it), until either side ends.
void CallmuxService::Serve(NPipe* pipe, HANDLE stop) {
    Session session;
    session.wake = OsEventCreate();
    if (session.wake == nullptr) return;
    const uint32_t id = relay_.AddConnection();
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        sessions_[id] = &session;
    }
    std::vector<uint8_t> message;
    for (;;) {
        if (OsWaitObject(stop, 0) == 0) break;
        // Asked before the bytes are counted: if the client has gone by now, the count below
        // includes everything it sent, and whole messages are still handled before the loop ends.
        int connected = 0;
        NPipeIsConnected(pipe, &connected);
        bool moved = false;

        // Out: the oldest message, whole, once there is room for it.
        OsEventReset(session.wake);
        std::vector<uint8_t> front;
        {
            // The wake event was reset before this look at the queue, so a message added later
            // sets it again and the wait below returns at once.
            std::lock_guard<std::mutex> lock(session.mutex);
            if (session.overflow) {
                LogMessage(
                    "VADOV: CALLMUX: a client does not read its messages; connection closed");
                break;
            }
            if (!session.out.empty()) front = session.out.front();
        }
        uint32_t wantOut = 0;
        if (!front.empty()) {
            uint32_t room = 0;
            NPipeGetWriteSpace(pipe, &room);
            if (room >= front.size()) {
                uint32_t put = static_cast<uint32_t>(front.size());
                NPipeWrite(pipe, front.data(), &put);
                std::lock_guard<std::mutex> lock(session.mutex);
                // Still the message just written: Deliver only appends at the back and no other
                // thread removes.
                session.out.pop_front();
                moved = true;
            } else {
                wantOut = static_cast<uint32_t>(front.size());
            }
        }

        // In: a whole message, refused when it could never be carried.
        uint32_t held = 0;
        NPipeGetReadCount(pipe, &held);
        uint32_t wantIn = kCallmuxHeaderSize;
        // The header is only peeked, so it stays in the pipe until the whole message is there.
        // With DataLen 100 and 60 bytes held, size is 132: nothing is read and wantIn becomes 132.
        if (held >= kCallmuxHeaderSize) {
            uint8_t head[kCallmuxHeaderSize];
            uint32_t n = sizeof head;
            NPipePeek(pipe, head, &n);
            CallmuxHeader header;
            mirel::protocol::CallmuxHeaderDecode(head, n, header);
            if (header.DataLen > kCallmuxRelayMaxData) {
                LogMessage(
                    "VADOV: CALLMUX: message Cmd=%u with DataLen %u refused; connection "
                    "closed",
                    header.Cmd, header.DataLen);
                break;
            }
            const uint32_t size = kCallmuxHeaderSize + header.DataLen;
            if (held >= size) {
                message.resize(size);
                n = size;
                NPipeRead(pipe, message.data(), &n);
                IMM imm;
                if (!relay_.FromClient(id, message.data(), n, imm)) break;
                ToDriver(imm);
                moved = true;
            } else {
                wantIn = size;
            }
        }
        if (moved) continue;
        if (!connected) {
            if (held > 0)
                LogMessage("VADOV: CALLMUX: connection ended inside a message (%u bytes dropped)",
                           held);
            break;
        }
        // Reached only when nothing moved. The wait's result is not needed, since the next pass
        // checks everything again, after kPassMs at the latest.
        NPipeSetIoWanted(pipe, wantIn, wantOut);
        HANDLE handles[3] = {NPipeGetIoEvent(pipe), session.wake, stop};
        WaitForMultipleObjects(3, handles, FALSE, kPassMs);
    }
    NPipeSetIoWanted(pipe, 0, 0);
    {
        // Once unlisted, the session is out of Deliver's reach, so its wake event can be closed.
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        sessions_.erase(id);
    }
    relay_.RemoveConnection(id);
    OsCloseHandle(session.wake);
}

}  // namespace mirel::host
