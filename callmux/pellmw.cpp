// The library's exported functions: each finds its handle among the live
// ones (so a released or foreign handle gives PELLMW_ERR_INVALID), keeps it
// alive for the call and works on its CApiClient.
#include "callmux/pellmw.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "callmux/api_client.h"
#include "protocol/callmux.h"

// u32 size, the handle, u32 reserved, 17 functions, each in a pointer-sized
// slot: 80 bytes on a 32-bit build, 160 on x86-64.
static_assert(sizeof(PellMW_ApiTable) == 20 * sizeof(void*));
// The 4-byte size fills a whole pointer slot, so the handle is at byte 8 on x86-64 and the first
// function, after the reserved slot, at 24. A member added or moved ahead of them stops the build
// here.
static_assert(offsetof(PellMW_ApiTable, Handle) == sizeof(void*));
static_assert(offsetof(PellMW_ApiTable, ReleaseCallmuxHandle) == 3 * sizeof(void*));
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(PellMW_ApiTable) == 160);
#endif

namespace {

using mirel::protocol::CallmuxPropertyBlockSize;
using mirel::protocol::kCallmuxHeaderSize;
using mirel::protocol::kCallmuxRecordingParamSize;

// The live handles: how many calls are inside each, and whether it is
// being released (no new call enters it then).
struct LiveHandle {
    int users = 0;
    bool releasing = false;
};
// The live handles, the lock over them and the condition a release waits on
// for the calls inside a handle to leave. Never destroyed: an application's
// threads may still call in, or wait in a release, while its process ends,
// and exit must wait for neither.
struct LiveHandles {
    std::mutex mutex;
    std::condition_variable left;
    // Keyed by address, so a handle can be looked up without reading what it points to, which may
    // be freed already.
    std::map<CApiClient*, LiveHandle> live;
};
LiveHandles& Handles() {
    static LiveHandles* handles = new LiveHandles;
    return *handles;
}
// References, not objects, so nothing here is destroyed at exit.
std::mutex& g_mutex = Handles().mutex;
std::condition_variable& g_left = Handles().left;
std::map<CApiClient*, LiveHandle>& Live() {
    return Handles().live;
}

// Holds a handle for one call; client() is null for an unknown handle.
class Use {
  public:
    // The lookup and the count are one step under g_mutex; otherwise a release could delete the
    // client between them. Once counted, the client stays alive, so TakeLoss can run without the
    // global lock and does not hold up calls on other handles.
    explicit Use(PELLMW_HANDLE handle) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = Live().find(static_cast<CApiClient*>(handle));
            if (it == Live().end() || it->second.releasing) return;
            ++it->second.users;
            client_ = it->first;
        }
        // A lost connection as the application's thread sees the lists.
        client_->TakeLoss();
    }
    ~Use() {
        // An unknown or releasing handle was not counted, so there is nothing to give back.
        if (client_ == nullptr) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Live().find(client_);
        if (it != Live().end()) --it->second.users;
        // Wakes a release that waits for users to reach 0. The condition is shared by all handles,
        // and each release checks its own count again.
        g_left.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    CApiClient* client() const { return client_; }

  private:
    CApiClient* client_ = nullptr;
};

// Copies the objects of a map into an array of count pointers; the rest
// becomes null.
template <typename Map, typename Keep>
void CopyOut(const Map& map, void** array, uint32_t count, Keep keep) {
    // n counts the objects kept, so 3 of them in an array of 5 give three pointers and two nulls.
    // The pointers still belong to the map.
    uint32_t n = 0;
    for (const auto& [id, object] : map) {
        if (!keep(*object)) continue;
        if (n < count) array[n++] = &*object;
    }
    for (uint32_t i = n; i < count; ++i) array[i] = nullptr;
}

// Reads one field, chosen by the member pointer, from the node as last reported, without asking
// the service. Because Use takes a loss first, the availability after a lost connection reads 1.
uint32_t NodeValue(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t* out,
                   uint32_t CApiNode::*field) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr || out == nullptr || !client->IsValidNode(node))
        return PELLMW_ERR_INVALID;
    *out = static_cast<const CApiNode*>(node)->*field;
    return PELLMW_OK;
}

// The type and property checks of the property functions.
uint32_t CheckProperty(const CApiClient& client, PELLMW_NODE node, uint32_t property,
                       bool need_peers) {
    // The pointer comes from the application, so it is matched against the known nodes before its
    // Type is read.
    if (!client.IsValidNode(node)) return PELLMW_ERR_INVALID;
    const uint32_t type = static_cast<const CApiNode*>(node)->Type;
    // Keeps the type within the rows of the table below.
    if (type > PELLMW_NODE_TYPE_PHONE) return PELLMW_ERR_INVALID;
    // The row is the node's Type, and its two entries are the properties allowed; a row with one
    // allowed property repeats it. A Type 1 node takes 0 and 2, a Type 2 node only 3, and property
    // 1 on Type 1 gives PELLMW_ERR_BAD_PROPERTY.
    static constexpr uint32_t kValid[4][2] = {{0, 1}, {0, 2}, {3, 3}, {4, 4}};
    if (property != kValid[type][0] && property != kValid[type][1]) return PELLMW_ERR_BAD_PROPERTY;
    // By the table, property 0 gets this far only for Types 0 and 1. It then needs a node of the
    // opposite kind, a softphone for a PSTN node and a PSTN node otherwise, and an IVR node as
    // well.
    if (need_peers && property == 0) {
        const uint32_t other =
            type == PELLMW_NODE_TYPE_PSTN ? PELLMW_NODE_TYPE_SOFTPHONE : PELLMW_NODE_TYPE_PSTN;
        if (!client.HasNodeOfType(other) || !client.HasNodeOfType(PELLMW_NODE_TYPE_IVR))
            return PELLMW_ERR_BAD_PROPERTY;
    }
    return PELLMW_OK;
}

// Starting and stopping differ only in cmd. The message is a notification with handle 0 and the
// call's id as first parameter; no reply is awaited, so PELLMW_OK means that the handle and the
// call were valid.
uint32_t Recording(PELLMW_HANDLE handle, PELLMW_CALL call, uint32_t cmd) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr || !client->IsValidCall(call)) return PELLMW_ERR_INVALID;
    client->SendRequest(cmd, CALLMUX_KIND_NOTIFY, 0, static_cast<CApiCall*>(call)->CallId, 0, 0, 0,
                        nullptr, 0);
    return PELLMW_OK;
}

}  // namespace

extern "C" {

PELLMW_HANDLE PellMW_GetCallmuxHandle(PellMW_ApiTable* table) {
    if (table == nullptr) return nullptr;
    auto* client = new CApiClient();
    // Connected before anything is published: on failure the table is left untouched and no live
    // entry exists.
    if (!client->Connect()) {
        delete client;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Entered before the handle is returned, as every other function looks it up here.
        Live()[client] = LiveHandle{};
    }
    table->Size = sizeof(PellMW_ApiTable);
    table->Handle = client;
    table->ReleaseCallmuxHandle = &PellMW_ReleaseCallmuxHandle;
    table->GetNumberOfNodes = &PellMW_GetNumberOfNodes;
    table->GetNodeList = &PellMW_GetNodeList;
    table->GetNodeType = &PellMW_GetNodeType;
    table->GetNodeState = &PellMW_GetNodeState;
    table->GetNodeAvailability = &PellMW_GetNodeAvailability;
    table->GetNodeProperty = &PellMW_GetNodeProperty;
    table->SetNodeProperty = &PellMW_SetNodeProperty;
    table->GetCallList = &PellMW_GetCallList;
    table->GetCallState = &PellMW_GetCallState;
    table->GetCallPartyList = &PellMW_GetCallPartyList;
    table->GetCallerId = &PellMW_GetCallerId;
    table->RegisterEventHandler = &PellMW_RegisterEventHandler;
    table->GetCallRecordingParam = &PellMW_GetCallRecordingParam;
    table->SetCallRecordingParam = &PellMW_SetCallRecordingParam;
    table->StartCallRecording = &PellMW_StartCallRecording;
    table->StopCallRecording = &PellMW_StopCallRecording;
    return client;
}

uint32_t PellMW_ReleaseCallmuxHandle(PELLMW_HANDLE handle) {
    auto* client = static_cast<CApiClient*>(handle);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Live().find(client);
        // The flag is set under the same lock as this test, so of two threads releasing one handle
        // the second gets PELLMW_ERR_INVALID and the client is deleted once.
        if (it == Live().end() || it->second.releasing) return PELLMW_ERR_INVALID;
        it->second.releasing = true;
    }
    // Stop the pipe and wake a waiting request, then wait until no call is
    // inside the handle before it goes.
    client->Shutdown();
    {
        // g_mutex is not held during Shutdown, which joins threads, and the wait gives it up as
        // well, because a call needs it to leave. A thread inside Transact wakes on broken_,
        // returns PELLMW_ERR_NO_REPLY, and its Use brings users from 1 to 0.
        std::unique_lock<std::mutex> lock(g_mutex);
        g_left.wait(lock, [&] { return Live()[client].users == 0; });
        // Erased under the lock that saw the count at 0, so no call can enter before the delete.
        Live().erase(client);
    }
    delete client;
    return PELLMW_OK;
}

// Answers from the known nodes, and asks the service only when there are none or a loss has made
// them stale. If that request fails after a loss, all nodes are still marked 1 and the result is
// 0, the same as for an unknown handle.
uint32_t PellMW_GetNumberOfNodes(PELLMW_HANDLE handle) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr) return 0;
    if (client->Nodes().empty() || client->NodesStale()) {
        std::vector<uint8_t> reply;
        if (client->Transact(CALLMUX_CMD_NODE_LIST, 0, 0, reply) == PELLMW_OK)
            client->UpdateNodes(reply);
    }
    uint32_t count = 0;
    for (const auto& [id, node] : client->Nodes())
        if (node->Availability != 1) ++count;
    return count;
}

// Asks the service on each call. The reply is taken into the handle's list before the array is
// looked at, so a call with a null array still refreshes the nodes.
uint32_t PellMW_GetNodeList(PELLMW_HANDLE handle, PELLMW_NODE* nodes, uint32_t count) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr) return PELLMW_ERR_INVALID;
    std::vector<uint8_t> reply;
    if (client->Transact(CALLMUX_CMD_NODE_LIST, 0, 0, reply) != PELLMW_OK)
        return PELLMW_ERR_NO_REPLY;
    client->UpdateNodes(reply);
    if (nodes == nullptr) return PELLMW_ERR_INVALID;
    // Nothing is written to an array that is too small: 3 known nodes and a count of 2 leave it as
    // it was. The size counts unavailable nodes too, which PellMW_GetNumberOfNodes leaves out.
    if (count < client->Nodes().size()) return PELLMW_ERR_BUFFER_TOO_SMALL;
    CopyOut(client->Nodes(), nodes, count, [](const CApiNode&) { return true; });
    return PELLMW_OK;
}

uint32_t PellMW_GetNodeType(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t* type) {
    return NodeValue(handle, node, type, &CApiNode::Type);
}

uint32_t PellMW_GetNodeState(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t* state) {
    return NodeValue(handle, node, state, &CApiNode::State);
}

uint32_t PellMW_GetNodeAvailability(PELLMW_HANDLE handle, PELLMW_NODE node,
                                    uint32_t* availability) {
    return NodeValue(handle, node, availability, &CApiNode::Availability);
}

uint32_t PellMW_GetNodeProperty(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t property,
                                void* buffer) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr) return PELLMW_ERR_INVALID;
    // Passes true, so reading property 0 also requires the matching nodes to exist; setting a
    // property skips that test.
    const uint32_t checked = CheckProperty(*client, node, property, true);
    if (checked != PELLMW_OK) return checked;
    if (buffer == nullptr) return PELLMW_ERR_INVALID;
    std::vector<uint8_t> reply;
    // The service is asked by the node's type, not its id, so two nodes of one type send the same
    // request.
    if (client->Transact(CALLMUX_CMD_NODE_PROPERTY, static_cast<const CApiNode*>(node)->Type,
                         property, reply) != PELLMW_OK)
        return PELLMW_ERR_NO_REPLY;
    CallmuxHeader header;
    mirel::protocol::CallmuxHeaderDecode(reply.data(), reply.size(), header);
    // The smallest of three bounds: what the header claims, what arrived, and the block size of
    // the property, which the caller's buffer must hold. With a block of 24 and a DataLen of 40,
    // 24 bytes are copied; a shorter reply leaves the rest of the buffer unchanged.
    const size_t n = std::min<size_t>(
        {header.DataLen, reply.size() - kCallmuxHeaderSize, CallmuxPropertyBlockSize(property)});
    if (n > 0) std::memcpy(buffer, reply.data() + kCallmuxHeaderSize, n);
    return PELLMW_OK;
}

uint32_t PellMW_SetNodeProperty(PELLMW_HANDLE handle, PELLMW_NODE node, uint32_t property,
                                const void* data) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr) return PELLMW_ERR_INVALID;
    const uint32_t checked = CheckProperty(*client, node, property, false);
    if (checked != PELLMW_OK) return checked;
    if (data == nullptr) return PELLMW_ERR_INVALID;
    // Sent as a notification, so no answer is awaited. The length comes from the property alone,
    // and data must be readable for that whole block.
    client->SendRequest(CALLMUX_CMD_NODE_PROPERTY, CALLMUX_KIND_NOTIFY, client->Id(),
                        static_cast<const CApiNode*>(node)->Type, property, 0, 0, data,
                        static_cast<uint32_t>(CallmuxPropertyBlockSize(property)));
    return PELLMW_OK;
}

// Works as the node list does: the calls are refreshed first and the array checked after. The
// pointers handed out belong to the client and end when a loss or an empty list clears the calls.
uint32_t PellMW_GetCallList(PELLMW_HANDLE handle, PELLMW_CALL* calls, uint32_t count) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr) return PELLMW_ERR_INVALID;
    std::vector<uint8_t> reply;
    if (client->Transact(CALLMUX_CMD_CALL_LIST, 0, 0, reply) != PELLMW_OK)
        return PELLMW_ERR_NO_REPLY;
    client->UpdateCalls(reply);
    if (calls == nullptr) return PELLMW_ERR_INVALID;
    if (count < client->Calls().size()) return PELLMW_ERR_BUFFER_TOO_SMALL;
    CopyOut(client->Calls(), calls, count, [](const CApiCall&) { return true; });
    return PELLMW_OK;
}

// Gives the state from the last call list read, without a request.
uint32_t PellMW_GetCallState(PELLMW_HANDLE handle, PELLMW_CALL call, uint32_t* state) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr || state == nullptr || !client->IsValidCall(call))
        return PELLMW_ERR_INVALID;
    *state = static_cast<const CApiCall*>(call)->State;
    return PELLMW_OK;
}

uint32_t PellMW_GetCallPartyList(PELLMW_HANDLE handle, PELLMW_CALL call, PELLMW_NODE* nodes,
                                 uint32_t count) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr || !client->IsValidCall(call)) return PELLMW_ERR_INVALID;
    // The cast is sound only after IsValidCall has found this very address among the client's
    // calls.
    auto* held = static_cast<CApiCall*>(call);
    std::vector<uint8_t> reply;
    if (client->Transact(CALLMUX_CMD_CALL_PARTIES, held->CallId, 0, reply) != PELLMW_OK)
        return PELLMW_ERR_NO_REPLY;
    client->UpdateParties(held, reply);
    if (nodes == nullptr) return PELLMW_ERR_INVALID;
    // Checked against all parties, although only available ones are written, so the loop below
    // cannot run past the array. Three parties with one unavailable need a count of 3 and give two
    // pointers and a null.
    if (count < held->Parties.size()) return PELLMW_ERR_BUFFER_TOO_SMALL;
    uint32_t n = 0;
    for (const auto& [id, node] : held->Parties)
        if (node->Availability != 1) nodes[n++] = node;
    for (uint32_t i = n; i < count; ++i) nodes[i] = nullptr;
    return PELLMW_OK;
}

uint32_t PellMW_GetCallerId(PELLMW_HANDLE, void*, void*, void*) {
    return PELLMW_OK;
}

uint32_t PellMW_RegisterEventHandler(PELLMW_HANDLE handle, PellMW_EventHandler handler,
                                     void* context) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr) return PELLMW_ERR_INVALID;
    // May wait for a handler running on another thread, and this call counts as inside the handle
    // until then.
    client->SetEventHandler(handler, context);
    return PELLMW_OK;
}

uint32_t PellMW_GetCallRecordingParam(PELLMW_HANDLE handle, void* buffer) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr || buffer == nullptr) return PELLMW_ERR_INVALID;
    std::vector<uint8_t> reply;
    if (client->Transact(CALLMUX_CMD_RECORDING_PARAM, 0, 0, reply) != PELLMW_OK)
        return PELLMW_ERR_NO_REPLY;
    CallmuxHeader header;
    mirel::protocol::CallmuxHeaderDecode(reply.data(), reply.size(), header);
    // A longer block is refused, not cut as in PellMW_GetNodeProperty, and the buffer stays
    // untouched. The caller provides kCallmuxRecordingParamSize bytes.
    if (header.DataLen > kCallmuxRecordingParamSize) return PELLMW_ERR_BUFFER_TOO_SMALL;
    // The reply may hold fewer bytes than DataLen says, so the copy stops at what arrived.
    const size_t n = std::min<size_t>(header.DataLen, reply.size() - kCallmuxHeaderSize);
    if (n > 0) std::memcpy(buffer, reply.data() + kCallmuxHeaderSize, n);
    return PELLMW_OK;
}

uint32_t PellMW_SetCallRecordingParam(PELLMW_HANDLE handle, const void* block) {
    Use use(handle);
    CApiClient* client = use.client();
    if (client == nullptr || block == nullptr) return PELLMW_ERR_INVALID;
    // A notification under the handle's own id, with no answer awaited. The size is fixed, so
    // block must be readable for all kCallmuxRecordingParamSize bytes.
    client->SendRequest(CALLMUX_CMD_RECORDING_PARAM, CALLMUX_KIND_NOTIFY, client->Id(), 0, 0, 0, 0,
                        block, kCallmuxRecordingParamSize);
    return PELLMW_OK;
}

uint32_t PellMW_StartCallRecording(PELLMW_HANDLE handle, PELLMW_CALL call) {
    return Recording(handle, call, CALLMUX_CMD_START_RECORDING);
}

uint32_t PellMW_StopCallRecording(PELLMW_HANDLE handle, PELLMW_CALL call) {
    return Recording(handle, call, CALLMUX_CMD_STOP_RECORDING);
}

}  // extern "C"
