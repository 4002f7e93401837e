/*
 * Carries requests, replies and events between the application and the service over one pipe, and
 * keeps the nodes and calls the service reported. A request fills the reply slot's wait fields, is
 * sent, and sleeps on changed_ until the pipe's thread stores a matching reply, the connection is
 * lost or the handle is broken. Notifications go from the pipe's thread straight to the registered
 * handler. A second thread sleeps on the same condition and rebuilds a lost connection. mutex_
 * guards the slot, the flags and the handler, while pipeMutex_ keeps connecting and disconnecting
 * apart; the lists belong to the application's thread.
 */
#include "callmux/api_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/npipe.h"
#include "common/os_layer.h"
#include "platform/clock/clock.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kCallmuxHeaderSize;

constexpr const char* kPipeName = "VADOV\\CALLMUX";
// The largest message the IN FIFO can ever hold whole.
constexpr uint32_t kMaxDataLen = kNPipeFifoSize - kCallmuxHeaderSize;
// Kept in 64 bits because the products outgrow 32: the 5000 ms reply bound becomes 5,000,000,000
// ns.
constexpr int64_t kMsToNs = 1'000'000;

std::atomic<uint32_t> g_nextId{1};

// Zero is skipped when the counter wraps: after 4294967295 fetch_add returns 0, the loop runs once
// more and gives 1. Notifications that belong to no handle carry 0, so no client may have it.
uint32_t NewId() {
    uint32_t id = 0;
    while (id == 0) id = g_nextId.fetch_add(1);
    return id;
}

// Type of a node from its kind in the node list; kinds above 5 leave it.
void ApplyKind(CApiNode& node, uint32_t kind) {
    // With kind 7, say, a new node keeps the initial Type 0 and a known node keeps the type an
    // earlier list gave it.
    switch (kind) {
        case 0:
        case 1:
        case 3:
            node.Type = PELLMW_NODE_TYPE_PHONE;
            break;
        case 2:
            node.Type = PELLMW_NODE_TYPE_PSTN;
            break;
        case 4:
            node.Type = PELLMW_NODE_TYPE_SOFTPHONE;
            break;
        case 5:
            node.Type = PELLMW_NODE_TYPE_IVR;
            break;
        default:
            break;
    }
}

// The list in a reply: its count, bounded by the entries DataLen holds, and
// where the entries start.
uint32_t ListCount(const std::vector<uint8_t>& reply, uint32_t entry_size, const uint8_t** first) {
    CallmuxHeader header;
    if (!mirel::protocol::CallmuxHeaderDecode(reply.data(), reply.size(), header)) return 0;
    // DataLen is the sender's word, so it is cut to the bytes really received before anything is
    // read by it.
    const size_t data = std::min<size_t>(header.DataLen, reply.size() - kCallmuxHeaderSize);
    if (data < 4) return 0;
    const uint8_t* at = reply.data() + kCallmuxHeaderSize;
    *first = at + 4;
    // The count in the reply is not enough by itself: with 20 data bytes and entries of 4, a count
    // of 9 is cut to (20 - 4) / 4 = 4. When 0 is returned early, first is left as it was, so
    // callers may use it only while counting entries.
    return std::min<uint32_t>(mirel::le::Get32(at), static_cast<uint32_t>((data - 4) / entry_size));
}

}  // namespace

CApiClient::CApiClient() : id_(NewId()) {}

// Shutdown has to come first: it joins the reconnecting thread and stops the pipe's thread, and
// both use pipe_. After a failed Connect pipe_ is null and there is no thread to join.
CApiClient::~CApiClient() {
    Shutdown();
    if (pipe_ != nullptr) NPipeFree(pipe_);
}

// The reconnecting thread starts last, so a failed first attempt leaves neither a thread nor a
// pipe behind. If the new connection is already gone by then, the thread finds connected_ false on
// its first look and starts on the loss at once.
bool CApiClient::Connect() {
    pipe_ = NPipeCreate();
    if (pipe_ == nullptr) return false;
    if (!ConnectPipe()) {
        NPipeFree(pipe_);
        pipe_ = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
    }
    TakeEarlyLoss();
    reconnector_ = std::thread([this] { Reconnect(); });
    return true;
}

void CApiClient::TakeEarlyLoss() {
    // Its closed callback may have come before the connection counted as
    // made, and found nothing to end: the loss is taken here then (once:
    // OnPipeClosed ends a counted connection only).
    int connected = 0;
    NPipeIsConnected(pipe_, &connected);
    if (connected == 0) OnPipeClosed();
}

// Holding pipeMutex_ throughout keeps a Disconnect from another thread out of a half-made
// connection.
bool CApiClient::ConnectPipe() {
    std::lock_guard<std::mutex> lock(pipeMutex_);
    // The callbacks are taken by each connection's I/O thread.
    NPipeSetDataCallback(pipe_, &CApiClient::OnPipeDataThunk, this, kCallmuxHeaderSize);
    NPipeSetClosedCallback(pipe_, &CApiClient::OnPipeClosedThunk, this);
    char* name = NPipeMakeName(nullptr, kPipeName);
    int connected = 0;
    if (name != nullptr) NPipeConnect(pipe_, name, &connected);
    OsFree(name);
    return connected != 0;
}

// Call it without mutex_ held: it waits for the pipe's thread, whose callbacks take mutex_, so the
// two would block each other.
void CApiClient::Disconnect() {
    std::lock_guard<std::mutex> lock(pipeMutex_);
    if (pipe_ != nullptr) NPipeDisconnect(pipe_);
}

void CApiClient::Shutdown() {
    {
        // broken_ is set under the lock and announced before the join, because each wait of the
        // reconnecting thread ends on it. Clearing the handler here makes a CallHandler that has
        // not yet read it return without a call.
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        handler_ = nullptr;
        changed_.notify_all();
    }
    // Joined before the pipe is disconnected; the other way round, an attempt under way could
    // connect the pipe again after it was closed.
    if (reconnector_.joinable()) reconnector_.join();
    // No callback runs once the pipe's thread has stopped (a handler under
    // way ends first).
    Disconnect();
}

void CApiClient::OnPipeClosedThunk(NPipe*, void* user) {
    static_cast<CApiClient*>(user)->OnPipeClosed();
}

void CApiClient::OnPipeClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second report of the same loss finds connected_ false and changes nothing, and a handle
    // that was refused or shut down does not start reconnecting.
    if (broken_ || !connected_) return;
    connected_ = false;
    // A count and not a flag: a request that noted 0 still sees 1 after the connection has come
    // back, when connected_ alone would look as if nothing had happened.
    ++losses_;
    lossTaken_ = false;
    changed_.notify_all();
}

void CApiClient::Reconnect() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return broken_ || !connected_; });
        if (broken_) return;
        // Released because Disconnect waits for the pipe's thread and CallHandler takes the mutex
        // itself.
        lock.unlock();
        LogMessage("CApiClient: the connection to the service was lost; connecting again");
        // The lost connection's thread ends before the application hears it.
        Disconnect();
        TellModelChanged();
        bool connected = false;
        while (!connected) {
            lock.lock();
            // The pause comes before each attempt, the first one included, and Shutdown cuts it
            // short through broken_.
            const int64_t deadline = mirel::clock::NowNs() + kReconnectMs * kMsToNs;
            mirel::clock::WaitUntil(lock, changed_, deadline, [this] { return broken_; });
            if (broken_) return;
            lock.unlock();
            connected = ConnectPipe();
        }
        LogMessage("CApiClient: connected to the service again");
        lock.lock();
        // Shutdown may have come while ConnectPipe ran. The new connection is left open here,
        // since Shutdown closes it after joining this thread.
        if (broken_) return;
        connected_ = true;
        // OnPipeClosed, reached through TakeEarlyLoss, and CallHandler both lock mutex_, which is
        // not recursive.
        lock.unlock();
        TakeEarlyLoss();
        TellModelChanged();
        lock.lock();
    }
}

void CApiClient::TellModelChanged() {
    // A bare header with DataLen 0. It may live on the stack because CallHandler returns only
    // after the handler has.
    uint8_t message[kCallmuxHeaderSize];
    mirel::protocol::CallmuxHeaderEncode(
        CallmuxHeader{CALLMUX_CMD_EVENT, 0, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 0}, message);
    CallHandler(message);
}

void CApiClient::TakeLoss() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Several losses between two calls of the application are taken as one. The flag starts
        // out true, so a fresh handle has nothing to take.
        if (lossTaken_) return;
        lossTaken_ = true;
    }
    // Nodes are marked and not erased, so node pointers the application holds stay valid; nothing
    // in this class removes a node before the client goes. Calls are freed, and their old pointers
    // then fail IsValidCall.
    for (auto& [id, node] : nodes_) node->Availability = 1;
    calls_.clear();
    nodesStale_ = true;
}

bool CApiClient::SendRequest(uint32_t cmd, uint32_t kind, uint32_t handle, uint32_t p1, uint32_t p2,
                             uint32_t p3, uint32_t p4, const void* data, uint32_t length) {
    if (pipe_ == nullptr || length > kMaxDataLen || (length > 0 && data == nullptr)) return false;
    std::vector<uint8_t> message(kCallmuxHeaderSize + length);
    // The header has the handle before the kind, the reverse of this method's parameters.
    const CallmuxHeader header{cmd, handle, kind, p1, p2, p3, p4, length};
    mirel::protocol::CallmuxHeaderEncode(header, message.data());
    if (length > 0) std::memcpy(message.data() + kCallmuxHeaderSize, data, length);
    const uint32_t size = static_cast<uint32_t>(message.size());
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Looked at again on each pass, so a loss or Shutdown ends a send that is waiting for
            // room.
            if (broken_ || !connected_) return false;
        }
        int connected = 0;
        NPipeIsConnected(pipe_, &connected);
        uint32_t room = 0;
        NPipeGetWriteSpace(pipe_, &room);
        // The message goes out only when it fits whole. The receiver finds the next header by
        // DataLen, so a partly written message would shift all that follows.
        if (room >= size) {
            uint32_t put = size;
            NPipeWrite(pipe_, message.data(), &put);
            return put == size;
        }
        if (!connected) return false;
        mirel::clock::SleepNs(kSendRetryMs * kMsToNs);
    }
}

uint32_t CApiClient::Transact(uint32_t cmd, uint32_t p1, uint32_t p2, std::vector<uint8_t>& reply) {
    uint64_t losses = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a connection no reply can come.
        if (!connected_ && !broken_) return PELLMW_ERR_NO_REPLY;
        // Noted under the same lock as the connected_ check, so any later loss changes the number
        // and ends the wait below.
        losses = losses_;
        // The slot is made ready before the send, since the reply may arrive before SendRequest
        // returns and OnMessage drops one that nobody waits for.
        waiting_ = true;
        waitCmd_ = cmd;
        waitHandle_ = id_;
        replied_ = false;
        reply_.clear();
    }
    // The deadline counts from before the send, so a send that waited for
    // room does not stretch the time-out.
    const int64_t deadline = mirel::clock::NowNs() + kReplyTimeoutMs * kMsToNs;
    // The result is not needed: after a failed send the wait below ends by the loss, by broken_ or
    // at the deadline.
    SendRequest(cmd, CALLMUX_KIND_REQUEST, id_, p1, p2, 0, 0, nullptr, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    // A connection lost meanwhile takes the request with it.
    const bool got = mirel::clock::WaitUntil(
        lock, changed_, deadline, [&] { return replied_ || broken_ || losses_ != losses; });
    waiting_ = false;
    // A handle already broken on entry comes here too: SendRequest refuses, and the wait ends at
    // once.
    if (broken_) {
        // A refused connection ends here, on the application's thread (the
        // pipe's own thread cannot stop itself).
        lock.unlock();
        Disconnect();
        return PELLMW_ERR_NO_REPLY;
    }
    // The wait also ends on a loss, which leaves replied_ false. A reply stored before the loss
    // still counts.
    if (!got || !replied_) return PELLMW_ERR_NO_REPLY;
    replied_ = false;
    reply.swap(reply_);
    reply_.clear();
    return PELLMW_OK;
}

void CApiClient::OnPipeDataThunk(NPipe*, void* user) {
    static_cast<CApiClient*>(user)->OnPipeData();
}

// Takes every complete message and leaves an incomplete one in the pipe. The header is only peeked
// at: if it announces 100 data bytes and 60 are there, nothing is removed, and the next call
// starts from the same header.
void CApiClient::OnPipeData() {
    for (;;) {
        uint8_t head[kCallmuxHeaderSize];
        uint32_t n = sizeof head;
        if (NPipePeek(pipe_, head, &n) != 0 || n < sizeof head) return;
        CallmuxHeader header;
        mirel::protocol::CallmuxHeaderDecode(head, n, header);
        // Checked before the size is added up: a larger message could never be complete in the
        // FIFO, so it would be waited for without end, and a DataLen near 4294967295 would
        // overflow the sum.
        if (header.DataLen > kMaxDataLen) {
            Refuse(header.DataLen);
            return;
        }
        uint32_t waiting = 0;
        NPipeGetReadCount(pipe_, &waiting);
        const uint32_t size = kCallmuxHeaderSize + header.DataLen;
        if (waiting < size) return;
        std::vector<uint8_t> message(size);
        n = size;
        NPipeRead(pipe_, message.data(), &n);
        OnMessage(std::move(message), header);
    }
}

void CApiClient::Refuse(uint32_t data_len) {
    LogMessage("CApiClient: message with DataLen %u refused; connection closed", data_len);
    {
        // Broken before the pipe says it is closed: not looked for again.
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        changed_.notify_all();
    }
    // This runs on the pipe's own thread, so the connection is aborted here and the full
    // disconnect is left to Transact or Shutdown.
    NPipeAbort(pipe_);
}

void CApiClient::OnMessage(std::vector<uint8_t>&& message, const CallmuxHeader& header) {
    if (header.Kind == CALLMUX_KIND_NOTIFY) {
        OnEvent(message, header);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // One reply fits the slot; replied_ keeps a second from replacing it before Transact has taken
    // the first.
    if (!waiting_ || replied_ || header.Cmd != waitCmd_ || header.Handle != waitHandle_) {
        LogMessage("CApiClient: reply Cmd=%u Handle=%u dropped (no request waits for it)",
                   header.Cmd, header.Handle);
        return;
    }
    reply_ = std::move(message);
    replied_ = true;
    changed_.notify_all();
}

void CApiClient::OnEvent(const std::vector<uint8_t>& message, const CallmuxHeader& header) {
    if (header.Cmd != CALLMUX_CMD_EVENT) return;
    // The handler gets the whole message, header first. The bytes belong to OnPipeData's loop and
    // last only for the call.
    CallHandler(message.data());
}

// The handler runs without mutex_, so requests and losses go on meanwhile. It does hold up the
// calling thread: on the pipe's thread no reply is read until it returns, so a request made from
// inside it on this handle could not be answered.
void CApiClient::CallHandler(const uint8_t* message) {
    PellMW_EventHandler handler;
    void* context;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The other thread's call first.
        changed_.wait(lock, [this] { return !inCallback_; });
        // Read after the wait and together, so the handler and context come from one registration,
        // the newest. inCallback_ is set under the same lock, which leaves SetEventHandler no gap
        // in which to miss this call.
        handler = handler_;
        context = context_;
        if (handler == nullptr) return;
        inCallback_ = true;
        callbackThread_ = std::this_thread::get_id();
    }
    // Shutdown stops both calling threads before the handle goes, so the
    // handler never runs on a freed handle; a new registration waits for
    // this call.
    handler(PELLMW_EVENT_CHANGED, message, context);
    std::lock_guard<std::mutex> lock(mutex_);
    inCallback_ = false;
    changed_.notify_all();
}

void CApiClient::SetEventHandler(PellMW_EventHandler handler, void* context) {
    LogMessage("CApiClient::RegisterEventHandler: EventHandler = 0x%llx, context = 0x%llx",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handler)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(context)));
    std::unique_lock<std::mutex> lock(mutex_);
    // Shutdown has cleared the handler, and a late registration must not put one back. While the
    // handle lives, a null handler turns events off.
    if (broken_) return;
    handler_ = handler;
    context_ = context;
    // Once this returns the old handler runs no more, so its context may go;
    // the handler itself may register again without waiting for itself.
    if (callbackThread_ != std::this_thread::get_id())
        changed_.wait(lock, [this] { return !inCallback_; });
}

void CApiClient::UpdateNodes(const std::vector<uint8_t>& reply) {
    nodesStale_ = false;
    // Every node starts as missing, and the entries below give those still listed their
    // availability back.
    for (auto& [id, node] : nodes_) node->Availability = 1;
    const uint8_t* entry = nullptr;
    const uint32_t count = ListCount(reply, mirel::protocol::kCallmuxNodeListEntrySize, &entry);
    for (uint32_t i = 0; i < count; ++i, entry += mirel::protocol::kCallmuxNodeListEntrySize) {
        const uint32_t id = mirel::le::Get32(entry);
        const uint32_t kind = mirel::le::Get32(entry + 4);
        const uint32_t availability = mirel::le::Get32(entry + 8);
        // A new id gets an empty pointer here, filled just below. A known node keeps its object,
        // so the application's pointer to it survives each new list.
        auto& node = nodes_[id];
        if (!node) {
            node = std::make_unique<CApiNode>();
            node->Id = id;
        }
        node->Availability = availability;
        node->State = mirel::le::Get32(entry + 12);
        ApplyKind(*node, kind);
        // One entry of kind 3 stands for two nodes: id 7 gives the phone node 7, its availability
        // set to 0 whatever was reported, and a PSTN node 1007.
        if (kind == 3) {
            node->Availability = 0;
            auto& twin = nodes_[id + 1000];
            if (!twin) {
                twin = std::make_unique<CApiNode>();
                twin->Id = id + 1000;
                twin->Type = PELLMW_NODE_TYPE_PSTN;
                twin->Availability = availability;
            }
        }
    }
}

void CApiClient::UpdateCalls(const std::vector<uint8_t>& reply) {
    const uint8_t* entry = nullptr;
    const uint32_t count = ListCount(reply, mirel::protocol::kCallmuxCallListEntrySize, &entry);
    // A reply too short to hold a count gives 0 as well, and ends the calls like an empty list.
    if (count == 0) {
        calls_.clear();
        return;
    }
    for (uint32_t i = 0; i < count; ++i, entry += mirel::protocol::kCallmuxCallListEntrySize) {
        const uint32_t id = mirel::le::Get32(entry);
        // A call seen before keeps its object, and with it its address and its parties.
        auto& call = calls_[id];
        if (!call) {
            call = std::make_unique<CApiCall>();
            call->CallId = id;
        }
        call->State = mirel::le::Get32(entry + 4);
    }
}

void CApiClient::UpdateParties(CApiCall* call, const std::vector<uint8_t>& reply) {
    call->Parties.clear();
    const uint8_t* entry = nullptr;
    const uint32_t count = ListCount(reply, 4, &entry);
    for (uint32_t i = 0; i < count; ++i, entry += 4) {
        // Ids not yet in the node list are left out, so that list should be read first. The
        // parties point to nodes owned by nodes_; an id sent twice appears once.
        auto it = nodes_.find(mirel::le::Get32(entry));
        if (it != nodes_.end()) call->Parties[it->first] = it->second.get();
    }
}

bool CApiClient::IsValidNode(const void* node) const {
    if (node == nullptr) return false;
    // Compared by address only: the pointer may be anything.
    for (const auto& [id, held] : nodes_)
        if (held.get() == node) return true;
    return false;
}

bool CApiClient::IsValidCall(const void* call) const {
    if (call == nullptr) return false;
    for (const auto& [id, held] : calls_)
        if (held.get() == call) return true;
    return false;
}

// Looks at the type alone, so an unavailable node counts too.
bool CApiClient::HasNodeOfType(uint32_t type) const {
    for (const auto& [id, node] : nodes_)
        if (node->Type == type) return true;
    return false;
}
