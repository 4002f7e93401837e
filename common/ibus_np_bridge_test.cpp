/*
 * Runs a bridge between a test bus and a pipe, connected or left unconnected, and checks what
 * crosses in each direction. Inbound, Frame builds raw bytes, ServerWrite sends them from the
 * server's end, and Collect records what the bridge then posts on the bus. Outbound, the tests
 * send to an address the bridge serves and watch its queue count and the pipe's OUT FIFO. The
 * bridge works on its own thread, so results are awaited, and short sleeps give unwanted effects
 * time to show.
 */
#include "common/ibus_np_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/ibus_thread_impl.h"
#include "common/log_capture.h"
#include "common/npipe_server.h"
#include "common/pipe_test_util.h"
#include "protocol/ibus_header.h"

namespace {

constexpr const char* kName = "\\\\.\\PIPE\\VADOV\\BRIDGETEST";
// The high half is 1000 and the low half 0, so the value is 65536000. Frame puts it in its headers
// and the fixture's client listens on it.
constexpr uint32_t kAddr = 1000u << 16;

struct Received {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> msgs;  // (id, data length)
    std::atomic<int> count{0};
};

// Appends before it raises count, both under the mutex, so a test that sees count at 2 and then
// takes the mutex finds two entries. The waits read count without the mutex, hence the atomic.
void Collect(iBusMessage* m, void* user) {
    Received* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->msgs.emplace_back(m->Header.Id, iBusMessageGetDataLength(m));
    ++r->count;
}

class BridgeTest : public PipeDirFixture {
  protected:
    void SetUp() override {
        PipeDirFixture::SetUp();
        iBusClientRecord rec{&received_, Collect};
        client_ = iBusRegisterClient(bus_, &rec, &kAddr, 1);
        pipe_ = NPipeCreate();
        bridge_ = iBusNPBridgeCreate();
        ASSERT_NE(bridge_, nullptr);
    }
    // The bridge goes first because its thread uses both the pipe and the bus. The client is
    // unregistered while the bus still exists.
    void TearDown() override {
        iBusNPBridgeFree(bridge_);
        NPipeFree(end_);
        NPipeFree(pipe_);
        NPipeServerFree(server_);
        iBusUnregisterClient(bus_, client_);
        test_bus_.Destroy();
        PipeDirFixture::TearDown();
    }
    void ConnectToServer() {
        server_ = NPipeServerCreate();
        NPipeServerStartRecord start{0, 0, 0};
        ASSERT_EQ(NPipeServerStart(server_, kName, &start), 0);
        ASSERT_TRUE(ConnectRetrying(pipe_, kName));
        // The assignment inside the condition keeps the popped connection: the wait repeats until
        // the pop gives a non-null end, which the fixture then owns and frees.
        ASSERT_TRUE(WaitUntilTrue([&] { return (end_ = NPipeServerPopConnection(server_)); }));
    }
    // NPipeWrite takes the wanted length in k and leaves there the length it accepted, so the
    // second check proves that no byte was left out.
    void ServerWrite(const void* bytes, uint32_t n) {
        uint32_t k = n;
        ASSERT_EQ(NPipeWrite(end_, bytes, &k), 0);
        ASSERT_EQ(k, n);
    }
    // size_field goes into the header unchecked, while the real length is 28 + data_len. The two
    // can differ, which lets a test send a header that lies about its size.
    static std::vector<uint8_t> Frame(uint32_t size_field, uint32_t id, uint32_t data_len) {
        std::vector<uint8_t> f(28 + data_len, 0x42);
        iBusMessageHeader h{size_field, kAddr, id, 1, 2, 3, 4};
        mirel::protocol::IBusHeaderEncode(h, f.data());
        return f;
    }

    TestBus test_bus_;
    // Members are initialised in declaration order, so test_bus_ has to stay above this line.
    iBus* bus_ = test_bus_.bus;
    iBusClient* client_ = nullptr;
    Received received_;
    NPipe* pipe_ = nullptr;
    NPipe* end_ = nullptr;
    NPipeServer* server_ = nullptr;
    iBusNPBridge* bridge_ = nullptr;
};

TEST_F(BridgeTest, AFrameInPiecesIsPostedOnceAfterItsLastPiece) {
    ConnectToServer();
    // The bridge serves 77 while the frames are addressed to kAddr, so they reach the fixture's
    // client and are not sent back out through the pipe.
    const uint32_t other = 77;
    ASSERT_EQ(iBusNPBridgeStart(bridge_, bus_, &other, 1, pipe_), 1);
    EXPECT_EQ(iBusNPBridgeStart(bridge_, bus_, &other, 1, pipe_), 0);  // already has a pipe
    std::vector<uint8_t> f = Frame(28 + 600, 3, 600);
    ServerWrite(f.data(), 20);  // part of the header
    // Gives the bridge time to read these 20 bytes alone; without the pause the pieces could
    // arrive as one. The 628 bytes go as 20, 300 and 308.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ServerWrite(f.data() + 20, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(received_.count.load(), 0);
    ServerWrite(f.data() + 320, static_cast<uint32_t>(f.size() - 320));
    ASSERT_TRUE(WaitUntilTrue([&] { return received_.count.load() == 1; }));
    std::vector<uint8_t> empty = Frame(28, 9, 0);  // a header-only frame
    ServerWrite(empty.data(), 28);
    ASSERT_TRUE(WaitUntilTrue([&] { return received_.count.load() == 2; }));
    // A frame posted twice would show up in this pause, before the list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(received_.mutex);
    std::vector<std::pair<uint32_t, uint32_t>> expect = {{3, 600}, {9, 0}};
    EXPECT_EQ(received_.msgs, expect);
}

TEST_F(BridgeTest, BadFrameSizesDropTheConnection) {
    struct Case {
        uint32_t size;
        const char* line;
    };
    // 27 is one below the smallest header, 1053 announces 1025 data bytes, one too many, and the
    // last is the largest 32-bit value, which wraps as soon as anything is added to it.
    const Case cases[] = {
        {10, "iBusNPBridge: ERROR: Bad frame size (10 bytes), connection dropped"},
        {27, "iBusNPBridge: ERROR: Bad frame size (27 bytes), connection dropped"},
        {28 + 1025, "iBusNPBridge: ERROR: Bad frame size (1053 bytes), connection dropped"},
        {0xFFFFFFFF, "iBusNPBridge: ERROR: Bad frame size (4294967295 bytes), connection dropped"},
    };
    const uint32_t other = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        LogCapture log;
        ConnectToServer();
        ASSERT_EQ(iBusNPBridgeStart(bridge_, bus_, &other, 1, pipe_), 1);
        // 68 bytes are sent in every case, so only the size field can cause the refusal.
        std::vector<uint8_t> f = Frame(c.size, 3, 40);
        ServerWrite(f.data(), static_cast<uint32_t>(f.size()));
        ASSERT_TRUE(WaitDisconnected(pipe_));
        EXPECT_TRUE(log.Has(c.line));
        EXPECT_EQ(received_.count.load(), 0);
        // The owner disconnects as after any loss; the server sees it go.
        iBusNPBridgeStop(bridge_);
        NPipeDisconnect(pipe_);
        ASSERT_TRUE(WaitDisconnected(end_));
        NPipeFree(end_);
        end_ = nullptr;
        NPipeServerFree(server_);
        server_ = nullptr;
    }
}

TEST_F(BridgeTest, ALargeQueuedMessageHoldsTheOnesBehindItUntilItFits) {
    // Not connected: the OUT FIFO only fills, so the test controls its room.
    std::vector<uint8_t> filler(524, 0);
    uint32_t n = 524;
    NPipeWrite(pipe_, filler.data(), &n);
    const uint32_t out_addr = 55;
    ASSERT_EQ(iBusNPBridgeStart(bridge_, bus_, &out_addr, 1, pipe_), 1);
    std::vector<uint8_t> data(900 - 28, 1);
    iBusSendMessage(bus_, out_addr, 1, nullptr, 0, data.data(), 900 - 28, nullptr);
    iBusSendMessage(bus_, out_addr, 2, nullptr, 0, data.data(), 700 - 28, nullptr);
    ASSERT_TRUE(WaitUntilTrue([&] { return iBusNPBridgeGetQueueCount(bridge_) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(iBusNPBridgeGetQueueCount(bridge_), 2u);  // 500 free: neither moves
    EXPECT_EQ(ByteFifoGetFree(&pipe_->Out), 500u);

    // Room for the first: it goes, whole; the second waits for its own room.
    uint8_t sink[1024];
    // The test plays the reader here. With all 1024 bytes free the 900-byte frame goes in and
    // leaves 124, too few for the 700-byte one.
    ByteFifoRead(&pipe_->Out, sink, 524);
    ASSERT_TRUE(WaitUntilTrue([&] { return iBusNPBridgeGetQueueCount(bridge_) == 1; }));
    EXPECT_EQ(ByteFifoGetCount(&pipe_->Out), 900u);
    ASSERT_EQ(ByteFifoRead(&pipe_->Out, sink, 28), 28u);
    iBusMessageHeader h;
    mirel::protocol::IBusHeaderDecode(sink, 28, h);
    EXPECT_EQ(h.Size, 900u);
    EXPECT_EQ(h.Id, 1u);
    // 872 is the rest of the 900-byte frame after its 28-byte header, so the FIFO is empty again.
    ByteFifoRead(&pipe_->Out, sink, 872);
    ASSERT_TRUE(WaitUntilTrue([&] { return iBusNPBridgeGetQueueCount(bridge_) == 0; }));
    EXPECT_EQ(ByteFifoGetCount(&pipe_->Out), 700u);

    // A message that can never fit is dropped, not left to block the queue.
    LogCapture log;
    // Throws away the 700 bytes, so that the count of 28 awaited below can only be the header-only
    // message 6, sent behind the oversized one.
    ByteFifoReset(&pipe_->Out);
    std::vector<uint8_t> huge(1100, 3);
    iBusSendMessage(bus_, out_addr, 5, nullptr, 0, huge.data(), 1100, nullptr);
    iBusSendMessage(bus_, out_addr, 6, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_TRUE(WaitUntilTrue([&] { return ByteFifoGetCount(&pipe_->Out) == 28; }));
    EXPECT_TRUE(
        log.Has("iBusNPBridge: ERROR: Message too large for the pipe (1128 bytes), dropped"));
}

TEST_F(BridgeTest, FreeingTheBridgeReleasesItsQueue) {
    const uint32_t out_addr = 55;
    std::vector<uint8_t> filler(1024, 0);
    uint32_t n = 1024;
    NPipeWrite(pipe_, filler.data(), &n);  // no room: messages stay queued
    ASSERT_EQ(iBusNPBridgeStart(bridge_, bus_, &out_addr, 1, pipe_), 1);
    // The creator holds one reference of its own, apart from those of the bus and the bridge, so m
    // stays valid to the end of the test.
    iBusMessage* m = iBusMessageCreate(bus_, out_addr, 1, nullptr, 0, "x", 1);
    iBusPostMessage(bus_, m, nullptr);
    ASSERT_TRUE(WaitUntilTrue([&] { return iBusNPBridgeGetQueueCount(bridge_) == 1; }));
    iBusNPBridgeStop(bridge_);
    EXPECT_EQ(iBusNPBridgeGetQueueCount(bridge_), 1u);  // a stop keeps them
    iBusNPBridgeFree(bridge_);
    // Keeps TearDown from freeing the same bridge again.
    bridge_ = nullptr;
    // Only our own reference is left: this release frees the message.
    LogCapture log;
    EXPECT_EQ(iBusMessageRelease(bus_, m), 1);
    EXPECT_EQ(iBusMessageRelease(bus_, m), 0);
    EXPECT_TRUE(log.Has("IBUS: Release ERROR: message is not alive!"));
}

}  // namespace
