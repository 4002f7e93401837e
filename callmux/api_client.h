// CApiClient: one connection of the call-manager library to the adapter
// service's call-manager pipe (\\.\PIPE\VADOV\CALLMUX), with the nodes and
// calls the service last reported.
//
// Every message in both directions is a CallmuxHeader and DataLen bytes.
// Requests wait for their reply at most 5000 ms on platform/clock; only a
// reply with the waiting request's Cmd and Handle answers it (anything else,
// and a reply that comes after its request gave up, is dropped with a log
// line). A header whose DataLen could never fit the pipe's IN FIFO ends the
// connection for good, and a waiting request returns at once. Events (Kind
// 2, Cmd 12) reach the registered handler on the pipe's thread.
//
// A connection the service ends (vadov stopped or restarted) is looked for
// again every kReconnectMs by a thread of the handle. Meanwhile requests
// return PELLMW_ERR_NO_REPLY at once, every known node counts as unavailable
// (Availability 1) and the calls are gone (as after an empty call list),
// from the application's next call into the handle on. The application
// hears both changes as events of the service's own form, Cmd 12 "the call
// model changed" (Kind 2, Handle 0, no data): one when the connection is
// lost, one when it is back; it reads the lists again on each.
//
// The lists are kept without a lock: one application thread at a time per
// handle (the handler must not call back into its handle). Handlers are
// called one at a time (the pipe's thread and the reconnecting thread take
// turns).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "callmux/pellmw.h"
#include "protocol/callmux.h"

struct NPipe;

// A node as the service reported it. Type follows the kind in the node list;
// Availability 1 also marks a node missing from the latest list.
struct CApiNode {
    uint32_t Id = 0;
    uint32_t Type = 0;
    uint32_t Availability = 0;
    uint32_t State = 0;
};
static_assert(offsetof(CApiNode, Id) == 0, "applications read the id through the pointer");

// A call and its parties (the client's own node objects, by id). CallId
// comes first: applications read it through the call's pointer.
struct CApiCall {
    uint32_t CallId = 0;
    uint32_t State = 0;
    std::map<uint32_t, CApiNode*> Parties;
};

class CApiClient {
  public:
    static constexpr int64_t kReplyTimeoutMs = 5000;
    static constexpr int64_t kSendRetryMs = 50;
    static constexpr int64_t kReconnectMs = 100;

    CApiClient();
    ~CApiClient();
    CApiClient(const CApiClient&) = delete;
    CApiClient& operator=(const CApiClient&) = delete;

    // Connects to the service's pipe; false when it is not there. Once
    // connected, the handle reconnects by itself after a loss.
    bool Connect();
    // Ends the connection (no handler runs after it returns) and makes a
    // waiting request, and every later one, return PELLMW_ERR_NO_REPLY.
    void Shutdown();

    // The handle's id on the wire: non-zero, unique in the process.
    uint32_t Id() const { return id_; }

    // Writes header + data whole; waits (50 ms steps) for room while the
    // connection lasts. False when it could not be sent.
    bool SendRequest(uint32_t cmd, uint32_t kind, uint32_t handle, uint32_t p1, uint32_t p2,
                     uint32_t p3, uint32_t p4, const void* data, uint32_t length);
    // Sends a request of this handle and waits for its reply: PELLMW_OK with
    // the reply (header + data) in reply, else PELLMW_ERR_NO_REPLY.
    uint32_t Transact(uint32_t cmd, uint32_t p1, uint32_t p2, std::vector<uint8_t>& reply);

    // The lists, updated from a reply message (header + data), read within
    // DataLen.
    void UpdateNodes(const std::vector<uint8_t>& reply);
    void UpdateCalls(const std::vector<uint8_t>& reply);
    void UpdateParties(CApiCall* call, const std::vector<uint8_t>& reply);

    // On the application's thread, before it looks at the lists: a lost
    // connection makes every node unavailable and ends the calls.
    void TakeLoss();
    // The node list has not been read since the connection was lost.
    bool NodesStale() const { return nodesStale_; }

    bool IsValidNode(const void* node) const;
    bool IsValidCall(const void* call) const;
    const std::map<uint32_t, std::unique_ptr<CApiNode>>& Nodes() const { return nodes_; }
    const std::map<uint32_t, std::unique_ptr<CApiCall>>& Calls() const { return calls_; }
    bool HasNodeOfType(uint32_t type) const;

    void SetEventHandler(PellMW_EventHandler handler, void* context);

    // Pipe side (the pipe's I/O thread).
    void OnPipeData();

  private:
    static void OnPipeDataThunk(NPipe* pipe, void* user);
    static void OnPipeClosedThunk(NPipe* pipe, void* user);
    // Connects the pipe with its callbacks; true when connected.
    bool ConnectPipe();
    void OnPipeClosed();
    // Just after a connection counted as made: a loss that came before is
    // counted now.
    void TakeEarlyLoss();
    void OnMessage(std::vector<uint8_t>&& message, const CallmuxHeader& header);
    void OnEvent(const std::vector<uint8_t>& message, const CallmuxHeader& header);
    // Calls the handler with message, one call at a time.
    void CallHandler(const uint8_t* message);
    // Calls the handler with a Cmd 12 event of the service's form.
    void TellModelChanged();
    // The reconnecting thread: waits for a loss, tells it, connects again
    // every kReconnectMs, tells that; until Shutdown.
    void Reconnect();
    // Ends a connection whose peer broke the framing.
    void Refuse(uint32_t data_len);
    void Disconnect();

    const uint32_t id_;
    NPipe* pipe_ = nullptr;
    std::mutex pipeMutex_;  // disconnecting

    std::mutex mutex_;  // the reply slot, the handler, the flags
    std::condition_variable changed_;
    bool waiting_ = false;
    uint32_t waitCmd_ = 0;
    uint32_t waitHandle_ = 0;
    bool replied_ = false;
    std::vector<uint8_t> reply_;
    bool broken_ = false;  // refused or shut down: nothing waits any more
    bool connected_ = false;
    uint64_t losses_ = 0;    // connections lost so far
    bool lossTaken_ = true;  // TakeLoss has seen the last loss
    std::thread reconnector_;
    PellMW_EventHandler handler_ = nullptr;
    void* context_ = nullptr;
    bool inCallback_ = false;         // the handler runs on the pipe's thread
    std::thread::id callbackThread_;  // that thread, once it has called one

    std::map<uint32_t, std::unique_ptr<CApiNode>> nodes_;
    std::map<uint32_t, std::unique_ptr<CApiCall>> calls_;
    bool nodesStale_ = false;  // application's thread
};
