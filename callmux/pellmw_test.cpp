// The library against a fake service in the test: a plain socket where the
// service's pipe would be, read and written record by record. The library
// runs on the virtual clock, so its 5000 ms reply time-out costs nothing.
#include "callmux/pellmw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "callmux/api_client.h"
#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/win32/pipe_path.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/callmux.h"
#include "protocol/le.h"

namespace {

using Words = std::vector<uint32_t>;

struct Message {
    CallmuxHeader header{};
    std::vector<uint8_t> data;
};

std::vector<uint8_t> Bytes(const Words& words) {
    std::vector<uint8_t> out(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) mirel::le::Put32(out.data() + 4 * i, words[i]);
    return out;
}

// Runs f on its own thread; the test thread plays the service meanwhile.
template <typename F>
auto Async(F f) {
    return std::async(std::launch::async, f);
}

template <typename T>
bool Ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Moves the virtual clock until f is done (a request that must time out).
template <typename T>
T AdvanceUntil(std::future<T>& f) {
    EXPECT_TRUE(mirel::testing::WaitUntil("a request's time-out", [&] {
        if (Ready(f)) return true;
        mirel::clock::Advance(100'000'000);
        return false;
    }));
    return f.get();
}

class PellMWTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-callmux-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        env_.emplace("MIREL_PIPE_DIR", dir_);
        mirel::clock::UseVirtual();
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(PellMW_ReleaseCallmuxHandle(handle_), PELLMW_OK);
        }
        if (conn_ >= 0) close(conn_);
        if (listen_ >= 0) close(listen_);
        if (lock_ >= 0) close(lock_);
        mirel::clock::UseReal();
        env_.reset();
        ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    }

    void Serve() {
        mirel::win32::PipePaths paths;
        DWORD error = 0;
        ASSERT_TRUE(mirel::win32::MapPipeName("\\\\.\\PIPE\\VADOV\\CALLMUX", &paths, &error));
        lock_ = open(paths.lock.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_TRUE(mirel::win32::HoldPipeLock(lock_));
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_, 4), 0);
    }

    // Serves the pipe, connects a handle and takes its connection.
    void Open() {
        Serve();
        handle_ = PellMW_GetCallmuxHandle(&table_);
        ASSERT_NE(handle_, nullptr);
        conn_ = accept(listen_, nullptr, nullptr);
        ASSERT_GE(conn_, 0);
    }

    bool ReadExact(void* buffer, size_t n) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (n > 0) {
            pollfd pfd{conn_, POLLIN, 0};
            // Only a fault turns into a failure here instead of a hang.
            if (poll(&pfd, 1, 30000) <= 0) return false;
            const ssize_t got = read(conn_, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    Message Read() {
        Message m;
        uint8_t head[32];
        EXPECT_TRUE(ReadExact(head, sizeof head));
        mirel::protocol::CallmuxHeaderDecode(head, sizeof head, m.header);
        m.data.resize(m.header.DataLen);
        if (!m.data.empty()) {
            EXPECT_TRUE(ReadExact(m.data.data(), m.data.size()));
        }
        return m;
    }

    // Takes the handle's next connection, moving the virtual clock (its
    // tries come every 100 ms of it) until one waits; false when none came.
    bool AcceptReconnection() {
        bool waiting = false;
        for (int i = 0; i < 3000 && !waiting; ++i) {
            mirel::clock::Advance(100'000'000);
            pollfd pfd{listen_, POLLIN, 0};
            waiting = poll(&pfd, 1, 10) == 1;
        }
        if (!waiting) return false;
        conn_ = accept(listen_, nullptr, nullptr);
        return conn_ >= 0;
    }

    // True when the library closed its end.
    bool PeerClosed() {
        uint8_t b;
        pollfd pfd{conn_, POLLIN, 0};
        return poll(&pfd, 1, 30000) == 1 && read(conn_, &b, 1) == 0;
    }

    void Send(const CallmuxHeader& h, const std::vector<uint8_t>& data = {}) {
        uint8_t head[32];
        mirel::protocol::CallmuxHeaderEncode(h, head);
        ASSERT_EQ(write(conn_, head, sizeof head), 32);
        if (!data.empty()) {
            ASSERT_EQ(write(conn_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        }
    }

    // Answers the request just read with the given data words.
    void Answer(const Message& request, const Words& words, uint32_t kind = CALLMUX_KIND_REPLY) {
        const auto data = Bytes(words);
        Send({request.header.Cmd, request.header.Handle, kind, 0, 0, 0, 0,
              static_cast<uint32_t>(data.size())},
             data);
    }

    // One request of cmd, answered with words.
    Message Serve1(uint32_t cmd, const Words& words) {
        Message m = Read();
        EXPECT_EQ(m.header.Cmd, cmd);
        EXPECT_EQ(m.header.Kind, CALLMUX_KIND_REQUEST);
        Answer(m, words);
        return m;
    }

    std::vector<PELLMW_NODE> NodeList(const Words& reply, uint32_t* result, uint32_t room = 16) {
        std::vector<PELLMW_NODE> nodes(room);
        auto f = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), room); });
        Serve1(CALLMUX_CMD_NODE_LIST, reply);
        *result = f.get();
        return nodes;
    }

    std::vector<PELLMW_CALL> CallList(const Words& reply) {
        std::vector<PELLMW_CALL> calls(8);
        auto f = Async([&] { return PellMW_GetCallList(handle_, calls.data(), 8); });
        Serve1(CALLMUX_CMD_CALL_LIST, reply);
        EXPECT_EQ(f.get(), PELLMW_OK);
        return calls;
    }

    static Words NodeOf(PELLMW_HANDLE h, PELLMW_NODE node) {
        uint32_t type = 99, avail = 99, state = 99;
        EXPECT_EQ(PellMW_GetNodeType(h, node, &type), PELLMW_OK);
        EXPECT_EQ(PellMW_GetNodeAvailability(h, node, &avail), PELLMW_OK);
        EXPECT_EQ(PellMW_GetNodeState(h, node, &state), PELLMW_OK);
        return {static_cast<CApiNode*>(node)->Id, type, avail, state};
    }

    std::string dir_;
    std::optional<mirel::win32::testing::ScopedEnv> env_;
    int lock_ = -1;
    int listen_ = -1;
    int conn_ = -1;
    PellMW_ApiTable table_{};
    PELLMW_HANDLE handle_ = nullptr;
};

TEST_F(PellMWTest, NoServiceNoHandleAndTheTableUntouched) {
    PellMW_ApiTable table;
    std::memset(&table, 0xA5, sizeof table);
    EXPECT_EQ(PellMW_GetCallmuxHandle(&table), nullptr);
    EXPECT_EQ(table.Size, 0xA5A5A5A5u);
    EXPECT_EQ(PellMW_GetCallmuxHandle(nullptr), nullptr);
}

TEST_F(PellMWTest, TableHoldsTheFunctionsAndKeepsReserved) {
    table_.Reserved = 0x12345678;
    Open();
    EXPECT_EQ(table_.Size, sizeof(PellMW_ApiTable));
    EXPECT_EQ(table_.Handle, handle_);
    EXPECT_EQ(table_.Reserved, 0x12345678u);
    EXPECT_EQ(table_.GetNodeList, &PellMW_GetNodeList);
    EXPECT_EQ(table_.StopCallRecording, &PellMW_StopCallRecording);
    EXPECT_EQ(table_.GetCallerId(handle_, nullptr, &table_, nullptr), PELLMW_OK);
    EXPECT_EQ(PellMW_GetCallerId(nullptr, nullptr, nullptr, nullptr), PELLMW_OK);
}

// The node list: the request's bytes, the kind table, the twin of kind 3,
// nodes missing from a later list, and bad lists read within DataLen.
TEST_F(PellMWTest, NodeListsFollowTheKindTable) {
    Open();
    uint32_t result = 0;
    std::vector<PELLMW_NODE> nodes(16);
    auto f = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), 16); });
    Message request = Read();
    EXPECT_EQ(request.header.Cmd, CALLMUX_CMD_NODE_LIST);
    EXPECT_NE(request.header.Handle, 0u);
    EXPECT_EQ(request.header.Kind, CALLMUX_KIND_REQUEST);
    EXPECT_EQ(request.header.P1 | request.header.P2 | request.header.P3 | request.header.P4, 0u);
    EXPECT_EQ(request.header.DataLen, 0u);
    // {id, kind, availability, state}
    Answer(request,
           {7, 7, 3, 2, 5, 1, 1, 2, 0, 2, 2, 0, 9, 3, 5, 0, 0, 4, 4, 1, 0, 5, 0, 0, 0, 6, 9, 2, 3});
    ASSERT_EQ(f.get(), PELLMW_OK);
    const std::vector<Words> expected = {
        // id, type, availability, state
        {1, 3, 2, 0},    {2, 0, 0, 9}, {3, 2, 0, 0},
        {4, 1, 1, 0},    {5, 3, 0, 0},  // kind 0: a telephone
        {6, 0, 2, 3},                   // kind 9: type left as created
        {7, 3, 0, 5},  // kind 3: available; its twin takes the entry's availability
        {1007, 0, 2, 0},
    };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(NodeOf(handle_, nodes[i]), expected[i]) << i;
    EXPECT_EQ(nodes[expected.size()], nullptr);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 7u);  // node 4 is not available

    // Node 7 goes missing: still listed and still needing room, not counted.
    nodes = NodeList({1, 1, 1, 2, 0}, &result, 7);
    EXPECT_EQ(result, PELLMW_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 1u);
    nodes = NodeList({1, 1, 1, 2, 0}, &result, 8);
    EXPECT_EQ(result, PELLMW_OK);
    EXPECT_EQ(NodeOf(handle_, nodes[6]), (Words{7, 3, 1, 5}));

    // A null array still updates; counts beyond the data and data shorter
    // than a count are read as far as DataLen goes.
    auto g = Async([&] { return PellMW_GetNodeList(handle_, nullptr, 0); });
    Serve1(CALLMUX_CMD_NODE_LIST, {100, 1, 1, 2, 4, 2, 2, 0});
    EXPECT_EQ(g.get(), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 1u);  // node 2's entry is cut
    nodes = NodeList({}, &result);                    // no count at all: an empty list
    EXPECT_EQ(result, PELLMW_OK);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 0u);
    uint32_t value = 0;
    int foreign = 0;
    EXPECT_EQ(PellMW_GetNodeType(handle_, &foreign, &value), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_GetNodeType(handle_, nodes[0], nullptr), PELLMW_ERR_INVALID);
}

TEST_F(PellMWTest, CallsPartiesAndRecordingCommands) {
    Open();
    uint32_t result = 0;
    NodeList({3, 1, 1, 0, 0, 2, 2, 0, 0, 4, 4, 1, 0}, &result);
    ASSERT_EQ(result, PELLMW_OK);

    auto calls = CallList({2, 2, 1, 5, 3});
    uint32_t state = 0;
    EXPECT_EQ(PellMW_GetCallState(handle_, calls[0], &state), PELLMW_OK);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(PellMW_GetCallState(handle_, calls[1], &state), PELLMW_OK);
    EXPECT_EQ(state, 3u);
    EXPECT_EQ(calls[2], nullptr);

    // Parties: unknown node ids are skipped; node 4 is not available.
    std::vector<PELLMW_NODE> parties(4);
    auto f = Async([&] { return PellMW_GetCallPartyList(handle_, calls[0], parties.data(), 4); });
    Message request = Serve1(CALLMUX_CMD_CALL_PARTIES, {3, 1, 4, 77});
    EXPECT_EQ(request.header.P1, 2u);
    EXPECT_EQ(f.get(), PELLMW_OK);
    EXPECT_EQ(NodeOf(handle_, parties[0])[0], 1u);
    EXPECT_EQ(parties[1], nullptr);
    auto small =
        Async([&] { return PellMW_GetCallPartyList(handle_, calls[0], parties.data(), 1); });
    Serve1(CALLMUX_CMD_CALL_PARTIES, {2, 1, 2});
    EXPECT_EQ(small.get(), PELLMW_ERR_BUFFER_TOO_SMALL);

    // Start and stop: one-way, Handle 0, P1 the call's id.
    EXPECT_EQ(PellMW_StartCallRecording(handle_, calls[1]), PELLMW_OK);
    EXPECT_EQ(PellMW_StopCallRecording(handle_, calls[0]), PELLMW_OK);
    for (auto [cmd, id] :
         {std::pair{CALLMUX_CMD_START_RECORDING, 5u}, std::pair{CALLMUX_CMD_STOP_RECORDING, 2u}}) {
        Message m = Read();
        EXPECT_EQ(m.header.Cmd, cmd);
        EXPECT_EQ(m.header.Kind, CALLMUX_KIND_NOTIFY);
        EXPECT_EQ(m.header.Handle, 0u);
        EXPECT_EQ(m.header.P1, id);
        EXPECT_EQ(m.header.DataLen, 0u);
    }

    // A non-empty list keeps calls missing from it; an empty one ends them
    // all, and their old pointers give 3 and send nothing.
    const PELLMW_CALL old = calls[0];
    calls = CallList({1, 5, 4});
    EXPECT_EQ(calls[0], old);
    EXPECT_EQ(PellMW_GetCallState(handle_, calls[1], &state), PELLMW_OK);
    EXPECT_EQ(state, 4u);
    calls = CallList({0});
    EXPECT_EQ(calls[0], nullptr);
    EXPECT_EQ(PellMW_GetCallState(handle_, old, &state), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_StartCallRecording(handle_, old), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_GetCallPartyList(handle_, old, parties.data(), 4), PELLMW_ERR_INVALID);
    std::vector<PELLMW_CALL> none(1);
    auto g = Async([&] { return PellMW_GetCallList(handle_, none.data(), 1); });
    Serve1(CALLMUX_CMD_CALL_LIST, {0});  // nothing was sent in between
    EXPECT_EQ(g.get(), PELLMW_OK);
}

// Which properties a node's type allows, and what goes on the wire.
TEST_F(PellMWTest, NodePropertiesFollowTheTypeTable) {
    Open();
    uint32_t result = 0;
    // A telephone (type 3), the PSTN line (0) and a softphone (1); no IVR.
    auto nodes = NodeList({3, 2, 2, 0, 0, 4, 4, 0, 0, 1, 1, 0, 0}, &result);
    ASSERT_EQ(result, PELLMW_OK);
    PELLMW_NODE phone = nodes[0], pstn = nodes[1], softphone = nodes[2];
    uint8_t buffer[300] = {};
    // Refused without a request: property 3 on a PSTN node; property 0 on a
    // PSTN node while no IVR node is known; type 0 property 4; an invalid node.
    EXPECT_EQ(PellMW_GetNodeProperty(handle_, pstn, 3, buffer), PELLMW_ERR_BAD_PROPERTY);
    EXPECT_EQ(PellMW_GetNodeProperty(handle_, pstn, 0, buffer), PELLMW_ERR_BAD_PROPERTY);
    EXPECT_EQ(PellMW_SetNodeProperty(handle_, pstn, 4, buffer), PELLMW_ERR_BAD_PROPERTY);
    EXPECT_EQ(PellMW_GetNodeProperty(handle_, buffer, 1, buffer), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_GetNodeProperty(handle_, phone, 4, nullptr), PELLMW_ERR_INVALID);

    // Property 1 of the PSTN node: P1 the type, P2 the property; at most
    // the 24-byte block is copied.
    std::memset(buffer, 0xEE, sizeof buffer);
    auto f = Async([&] { return PellMW_GetNodeProperty(handle_, pstn, 1, buffer); });
    Message m = Read();
    EXPECT_EQ(m.header.Cmd, CALLMUX_CMD_NODE_PROPERTY);
    EXPECT_EQ(m.header.P1, 0u);
    EXPECT_EQ(m.header.P2, 1u);
    Words block(8, 0x01010101);
    Answer(m, block);
    EXPECT_EQ(f.get(), PELLMW_OK);
    EXPECT_EQ(buffer[23], 0x01);
    EXPECT_EQ(buffer[24], 0xEE);

    // Set: one-way, the whole block of the property (24 bytes for 4).
    EXPECT_EQ(PellMW_SetNodeProperty(handle_, phone, 4, buffer), PELLMW_OK);
    m = Read();
    EXPECT_EQ(m.header.Kind, CALLMUX_KIND_NOTIFY);
    EXPECT_EQ(m.header.P1, 3u);
    EXPECT_EQ(m.header.P2, 4u);
    EXPECT_EQ(m.header.DataLen, 24u);
    EXPECT_EQ(PellMW_SetNodeProperty(handle_, softphone, 2, buffer), PELLMW_OK);
    EXPECT_EQ(Read().header.DataLen, 72u);

    // Recording parameters: a reply above 272 bytes is 2; the set sends 272.
    auto g = Async([&] { return PellMW_GetCallRecordingParam(handle_, buffer); });
    Serve1(CALLMUX_CMD_RECORDING_PARAM, Words(69, 0));
    EXPECT_EQ(g.get(), PELLMW_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(PellMW_SetCallRecordingParam(handle_, buffer), PELLMW_OK);
    m = Read();
    EXPECT_EQ(m.header.Cmd, CALLMUX_CMD_RECORDING_PARAM);
    EXPECT_EQ(m.header.Kind, CALLMUX_KIND_NOTIFY);
    EXPECT_EQ(m.header.DataLen, 272u);
}

struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CallmuxHeader> seen;
};

void OnEvent(uint32_t event, const void* message, void* context) {
    auto* e = static_cast<Events*>(context);
    CallmuxHeader h;
    mirel::protocol::CallmuxHeaderDecode(static_cast<const uint8_t*>(message), 32, h);
    std::lock_guard<std::mutex> lock(e->mutex);
    if (event == PELLMW_EVENT_CHANGED) e->seen.push_back(h);
    e->cv.notify_all();
}

// Replies and events: only the waiting request's Cmd and Handle answer it;
// a reply after the time-out is dropped; Cmd 12 reaches the handler, Cmd 7
// does not.
TEST_F(PellMWTest, RepliesMatchTheirRequestAndEventsReachTheHandler) {
    LogCapture log;
    Open();
    Events events;
    EXPECT_EQ(PellMW_RegisterEventHandler(handle_, &OnEvent, &events), PELLMW_OK);

    std::vector<PELLMW_NODE> nodes(4);
    auto f = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), 4); });
    Message request = Read();
    const uint32_t id = request.header.Handle;
    Send({CALLMUX_CMD_EVENT, 0, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 0});
    Send({CALLMUX_CMD_NODE_LIST, id + 1, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 4}, Bytes({0}));
    Send({CALLMUX_CMD_CALL_LIST, id, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 4}, Bytes({0}));
    Send({7, 0, CALLMUX_KIND_NOTIFY, 1, 0, 0, 0, 0});
    Answer(request, {1, 1, 1, 0, 0}, CALLMUX_KIND_REQUEST);  // kind 0 answers too
    Send({CALLMUX_CMD_EVENT, 0, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 0});
    EXPECT_EQ(f.get(), PELLMW_OK);
    ASSERT_NE(nodes[0], nullptr);  // the list of the answer, not of a foreign reply
    EXPECT_EQ(static_cast<CApiNode*>(nodes[0])->Id, 1u);
    {
        std::unique_lock<std::mutex> lock(events.mutex);
        ASSERT_TRUE(events.cv.wait_for(lock, mirel::testing::kWaitBound,
                                       [&] { return events.seen.size() >= 2; }));
        EXPECT_EQ(events.seen.size(), 2u);
        for (const auto& h : events.seen) EXPECT_EQ(h.Cmd, CALLMUX_CMD_EVENT);
    }
    EXPECT_TRUE(log.HasPrefix("CApiClient: reply Cmd=0 Handle="));
    EXPECT_TRUE(log.HasPrefix("CApiClient: reply Cmd=4 Handle="));
    EXPECT_TRUE(log.HasPrefix("CApiClient::RegisterEventHandler: EventHandler = 0x"));

    // No reply within 5000 ms: 1, nothing updated. Its reply comes late and
    // must not answer the next request (a node list read as a call list).
    auto late = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), 4); });
    request = Read();
    EXPECT_EQ(AdvanceUntil(late), PELLMW_ERR_NO_REPLY);
    Answer(request, {2, 1, 1, 0, 0, 2, 2, 0, 0});
    std::vector<PELLMW_CALL> calls(4);
    auto next = Async([&] { return PellMW_GetCallList(handle_, calls.data(), 4); });
    Serve1(CALLMUX_CMD_CALL_LIST, {1, 2, 3});
    EXPECT_EQ(next.get(), PELLMW_OK);
    EXPECT_EQ(static_cast<CApiCall*>(calls[0])->CallId, 2u);
    EXPECT_EQ(calls[1], nullptr);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 1u);

    // A null handler turns events off.
    EXPECT_EQ(PellMW_RegisterEventHandler(handle_, nullptr, nullptr), PELLMW_OK);
    Send({CALLMUX_CMD_EVENT, 0, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 0});
    auto last = Async([&] { return PellMW_GetCallList(handle_, calls.data(), 4); });
    Serve1(CALLMUX_CMD_CALL_LIST, {0});
    EXPECT_EQ(last.get(), PELLMW_OK);
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.seen.size(), 2u);
}

// A DataLen the IN FIFO can never hold ends the connection at once, and the
// waiting request returns 1 without waiting for its time-out.
TEST_F(PellMWTest, OversizedDataLenEndsTheConnectionAtOnce) {
    LogCapture log;
    Open();
    std::vector<PELLMW_NODE> nodes(4);
    auto f = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), 4); });
    Message request = Read();
    Send({CALLMUX_CMD_NODE_LIST, request.header.Handle, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 993});
    // The virtual clock has not moved: the request must end by itself (the
    // real-time limit only turns a hang into a failure).
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(AdvanceUntil(f), PELLMW_ERR_NO_REPLY);
    EXPECT_TRUE(PeerClosed());
    EXPECT_TRUE(log.Has("CApiClient: message with DataLen 993 refused; connection closed"));
    EXPECT_EQ(PellMW_GetNodeList(handle_, nodes.data(), 4), PELLMW_ERR_NO_REPLY);
}

// Waits (real time, bounded) until the handler has heard n events.
bool HeardEvents(Events& events, size_t n) {
    std::unique_lock<std::mutex> lock(events.mutex);
    return events.cv.wait_for(lock, std::chrono::seconds(30),
                              [&] { return events.seen.size() >= n; });
}

// The service goes away (vadov ended) and comes back. A request under way
// returns 1 at once; the handler hears the loss as an event of the
// service's form (Cmd 12); meanwhile requests return 1 at once, every node
// is unavailable and the calls are gone. The handle connects again by
// itself (every 100 ms of the virtual clock), the handler hears that too,
// and the lists come from the service again.
TEST_F(PellMWTest, AServiceThatGoesAndComesBackIsReportedAndReconnected) {
    LogCapture log;
    Open();
    Events events;
    EXPECT_EQ(PellMW_RegisterEventHandler(handle_, &OnEvent, &events), PELLMW_OK);
    uint32_t result = 0;
    auto nodes = NodeList({2, 1, 1, 2, 0, 4, 4, 0, 0}, &result);
    ASSERT_EQ(result, PELLMW_OK);
    auto calls = CallList({1, 6, 5});
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 2u);

    auto f = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), 16); });
    Read();
    mirel::win32::PipePaths paths;
    DWORD error = 0;
    ASSERT_TRUE(mirel::win32::MapPipeName("\\\\.\\PIPE\\VADOV\\CALLMUX", &paths, &error));
    close(conn_);
    close(listen_);
    close(lock_);
    conn_ = listen_ = lock_ = -1;
    unlink(paths.socket.c_str());
    // The virtual clock has not moved: the request ends by itself.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), PELLMW_ERR_NO_REPLY);
    ASSERT_TRUE(HeardEvents(events, 1));
    EXPECT_EQ(PellMW_GetNodeList(handle_, nodes.data(), 16), PELLMW_ERR_NO_REPLY);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 0u);
    EXPECT_EQ(NodeOf(handle_, nodes[0]), (Words{1, 3, 1, 0}));
    uint32_t state = 0;
    EXPECT_EQ(PellMW_GetCallState(handle_, calls[0], &state), PELLMW_ERR_INVALID);
    EXPECT_TRUE(log.Has("CApiClient: the connection to the service was lost; connecting again"));
    // Away for a few tries.
    for (int i = 0; i < 5; ++i) mirel::clock::Advance(100'000'000);

    Serve();
    ASSERT_TRUE(AcceptReconnection());
    ASSERT_TRUE(HeardEvents(events, 2));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        for (const auto& h : events.seen) {
            EXPECT_EQ(h.Cmd, CALLMUX_CMD_EVENT);
            EXPECT_EQ(h.Kind, CALLMUX_KIND_NOTIFY);
            EXPECT_EQ(h.Handle, 0u);
        }
    }
    EXPECT_TRUE(log.Has("CApiClient: connected to the service again"));
    auto count = Async([&] { return PellMW_GetNumberOfNodes(handle_); });
    Serve1(CALLMUX_CMD_NODE_LIST, {1, 1, 1, 2, 0});
    EXPECT_EQ(count.get(), 1u);
    nodes = NodeList({1, 1, 1, 2, 0}, &result);
    ASSERT_EQ(result, PELLMW_OK);
    EXPECT_EQ(NodeOf(handle_, nodes[0]), (Words{1, 3, 2, 0}));
    EXPECT_EQ(NodeOf(handle_, nodes[1]), (Words{4, 1, 1, 0}));
}

// A service that ends each connection as soon as it has taken it (a vadov
// that dies as it starts, again and again): however soon after its
// connection a loss comes, the handle sees it and connects again; once the
// service stays, the lists come from it. (A stress: a loss that came before
// the handle counted its new connection as made used to go unseen, and the
// handle then never connected again. One that comes while the pipe still
// connects is a failed try, looked for again without events.)
TEST_F(PellMWTest, AConnectionEndedAsSoonAsMadeIsLookedForAgain) {
    LogCapture log;
    Open();
    Events events;
    EXPECT_EQ(PellMW_RegisterEventHandler(handle_, &OnEvent, &events), PELLMW_OK);
    for (int i = 0; i < 40; ++i) {
        close(conn_);
        conn_ = -1;
        ASSERT_TRUE(AcceptReconnection()) << "no connection after " << i + 1 << " losses";
    }
    // Every loss the handle saw was told and then its return: the last one
    // told, it counts the connection just taken as made.
    const std::string lost = "CApiClient: the connection to the service was lost; connecting again";
    const auto lines = log.Lines();
    const size_t losses = static_cast<size_t>(std::count(lines.begin(), lines.end(), lost));
    ASSERT_TRUE(HeardEvents(events, 2 * losses));
    uint32_t result = 0;
    auto nodes = NodeList({1, 1, 1, 2, 0}, &result);
    EXPECT_EQ(result, PELLMW_OK);
}

// Released while a request waits: the request returns 1, the handle goes
// only after it (the sanitizer build sees any use of freed memory), and the
// released handle is refused afterwards.
TEST_F(PellMWTest, ReleaseWhileARequestWaits) {
    Open();
    std::vector<PELLMW_NODE> nodes(4);
    auto f = Async([&] { return PellMW_GetNodeList(handle_, nodes.data(), 4); });
    Read();
    EXPECT_EQ(PellMW_ReleaseCallmuxHandle(handle_), PELLMW_OK);
    EXPECT_EQ(f.get(), PELLMW_ERR_NO_REPLY);
    EXPECT_TRUE(PeerClosed());
    EXPECT_EQ(PellMW_GetNodeList(handle_, nodes.data(), 4), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_ReleaseCallmuxHandle(handle_), PELLMW_ERR_INVALID);
    EXPECT_EQ(PellMW_GetNumberOfNodes(handle_), 0u);
    handle_ = nullptr;
}

// An application that ends while one thread releases a handle and another
// thread's call is still inside it (callmux/peer/release_at_exit): its exit
// waits for neither.
TEST_F(PellMWTest, AnApplicationEndsWhileAReleaseWaitsForACall) {
    mirel::desktop::testing::ChildProcess app(
        {mirel::desktop::testing::TestProgram("release_at_exit")});
    EXPECT_EQ(app.ReadLine(), "exiting");
    EXPECT_EQ(app.Wait(), 0);
}

}  // namespace
