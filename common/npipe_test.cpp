#include "common/npipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/log_capture.h"
#include "common/npipe_server.h"
#include "common/os_layer.h"
#include "common/pipe_test_util.h"
#include "platform/clock/clock.h"
#include "platform/win32/waitable.h"

namespace {

constexpr const char* kName = "\\\\.\\PIPE\\VADOV\\NPTEST";

// Waits until pipe's IN FIFO holds exactly count bytes.
bool WaitReadCount(NPipe* pipe, uint32_t count) {
    return WaitUntilTrue([&] {
        uint32_t c = 0;
        NPipeGetReadCount(pipe, &c);
        return c == count;
    });
}

class NPipeTest : public PipeDirFixture {
  protected:
    void StartServer() {
        server_ = NPipeServerCreate();
        ASSERT_NE(server_, nullptr);
        NPipeServerStartRecord start{0, 0, 0};
        ASSERT_EQ(NPipeServerStart(server_, kName, &start), 0);
        ASSERT_EQ(NPipeServerStart(server_, kName, &start), 4);
        ASSERT_TRUE(WaitUntilTrue([&] {
            int a = 0;
            NPipeIsAvailable(kName, &a);
            return a == 1;
        }));
    }
    // Connects client_ and returns the server's end of the connection.
    NPipe* Connect() {
        int connected = 0;
        EXPECT_EQ(NPipeConnect(client_, kName, &connected), 0);
        EXPECT_EQ(connected, 1);
        NPipe* end = nullptr;
        EXPECT_TRUE(WaitUntilTrue([&] { return (end = NPipeServerPopConnection(server_)); }));
        return end;
    }
    void SetUp() override {
        PipeDirFixture::SetUp();
        client_ = NPipeCreate();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        NPipeFree(client_);
        NPipeServerFree(server_);
        PipeDirFixture::TearDown();
    }
    NPipe* client_ = nullptr;
    NPipeServer* server_ = nullptr;
};

TEST_F(NPipeTest, NoServerReturnsAtOnceNotConnected) {
    char* name = NPipeMakeName(nullptr, "VADOV\\NPTEST");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, kName);
    // On the virtual clock a connect that waited for a server would never
    // come back: returning at all shows it did not wait.
    mirel::clock::UseVirtual();
    int connected = 1;
    EXPECT_EQ(NPipeConnect(client_, name, &connected), 0);
    mirel::clock::UseReal();
    EXPECT_EQ(connected, 0);
    OsFree(name);
    EXPECT_EQ(NPipeMakeName("host", ""), nullptr);
    name = NPipeMakeName("host", "x");
    EXPECT_STREQ(name, "\\\\host\\PIPE\\x");
    OsFree(name);
    EXPECT_EQ(NPipeConnect(client_, nullptr, &connected), 1);
    EXPECT_EQ(NPipeConnect(nullptr, kName, &connected), 1);
}

TEST_F(NPipeTest, WriteAcceptsWhatFitsAndBytesCrossBothWays) {
    uint32_t n = 1500;
    std::vector<uint8_t> big(1500, 0xAB);
    ASSERT_EQ(NPipeWrite(client_, big.data(), &n), 0);  // not connected: the FIFO still takes it
    EXPECT_EQ(n, 1024u);
    n = 0;
    EXPECT_EQ(NPipeWrite(client_, big.data(), &n), 1);

    StartServer();
    NPipe* end = Connect();
    ASSERT_NE(end, nullptr);
    uint32_t space = 0;
    NPipeGetWriteSpace(client_, &space);
    EXPECT_EQ(space, 1024u);  // a new connection starts with empty FIFOs

    std::vector<uint8_t> sent(3000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13);
    size_t put = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(WaitUntilTrue([&] {
        if (put < sent.size()) {
            uint32_t k = static_cast<uint32_t>(sent.size() - put);
            NPipeWrite(client_, sent.data() + put, &k);
            put += k;
        }
        uint8_t buf[512];
        uint32_t r = sizeof(buf);
        NPipeRead(end, buf, &r);
        got.insert(got.end(), buf, buf + r);
        return got.size() == sent.size();
    }));
    EXPECT_TRUE(got == sent);

    uint32_t k = 5;
    NPipeWrite(end, "reply", &k);
    char reply[8] = {};
    ASSERT_TRUE(WaitReadCount(client_, 5));
    uint32_t r = 5;
    NPipePeek(client_, reply, &r);
    EXPECT_STREQ(reply, "reply");
    uint32_t count = 0;
    NPipeGetReadCount(client_, &count);
    EXPECT_EQ(count, 5u);  // a peek does not consume
    NPipeDisconnect(end);
    NPipeFree(end);
}

struct CallbackCounts {
    std::atomic<int> data{0};
    std::atomic<int> space{0};
    std::atomic<int> closed{0};
};

void OnData(NPipe*, void* u) {
    ++static_cast<CallbackCounts*>(u)->data;
}
void OnSpace(NPipe*, void* u) {
    ++static_cast<CallbackCounts*>(u)->space;
}
void OnClosed(NPipe*, void* u) {
    ++static_cast<CallbackCounts*>(u)->closed;
}

TEST_F(NPipeTest, CallbacksAtTheirThresholdsAndOnLoss) {
    StartServer();
    NPipe* end = Connect();
    ASSERT_NE(end, nullptr);
    CallbackCounts counts;
    NPipeSetDataCallback(client_, OnData, &counts, 32);
    NPipeSetSpaceCallback(client_, OnSpace, &counts, 1024);
    NPipeSetClosedCallback(client_, OnClosed, &counts);

    // The space callback comes on every pass while the OUT FIFO is empty, so
    // it counts the I/O thread's passes.
    auto two_more_passes = [&] {
        const int from = counts.space.load();
        return WaitUntilTrue([&] { return counts.space.load() >= from + 2; });
    };

    // Below the threshold: no data callback.
    uint8_t bytes[64] = {};
    uint32_t n = 31;
    NPipeWrite(end, bytes, &n);
    ASSERT_TRUE(WaitReadCount(client_, 31));
    ASSERT_TRUE(two_more_passes());
    EXPECT_EQ(counts.data.load(), 0);

    // At 32 the callback comes on every pass until the owner reads.
    n = 1;
    NPipeWrite(end, bytes, &n);
    ASSERT_TRUE(WaitUntilTrue([&] { return counts.data.load() >= 3; }));
    uint8_t sink[64];
    uint32_t r = sizeof(sink);
    NPipeRead(client_, sink, &r);
    EXPECT_EQ(r, 32u);
    ASSERT_TRUE(two_more_passes());  // a pass that began before the read may still call
    int after_read = counts.data.load();
    ASSERT_TRUE(two_more_passes());
    EXPECT_EQ(counts.data.load(), after_read);

    // The server goes: the client's I/O thread ends, the flag clears, the
    // closed callback runs once.
    NPipeDisconnect(end);
    NPipeFree(end);
    ASSERT_TRUE(WaitDisconnected(client_));
    ASSERT_TRUE(WaitUntilTrue([&] { return counts.closed.load() == 1; }));
    NPipeDisconnect(client_);  // joins the I/O thread: no callback can follow
    EXPECT_EQ(counts.closed.load(), 1);
}

// The I/O event comes when the FIFOs reach what the owner asked for, not on
// every move, and once more when the connection ends. The waits below are
// bounded only so a fault fails instead of hanging.
TEST_F(NPipeTest, IoEventComesWhenTheOwnersWantIsMet) {
    StartServer();
    NPipe* end = Connect();
    ASSERT_NE(end, nullptr);
    HANDLE ev = NPipeGetIoEvent(end);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(NPipeSetIoWanted(nullptr, 1, 1), 1);

    ASSERT_EQ(NPipeSetIoWanted(end, 100, 0), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    uint8_t bytes[1024] = {};
    uint32_t n = 40;
    NPipeWrite(client_, bytes, &n);
    ASSERT_TRUE(WaitReadCount(end, 40));
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // 40 < 100
    n = 60;
    NPipeWrite(client_, bytes, &n);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    // Asking for what is already there sets it at once.
    NPipeSetIoWanted(end, 100, 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    // Room: a full OUT FIFO drained by the I/O thread wakes the writer.
    HANDLE cev = NPipeGetIoEvent(client_);
    NPipeSetIoWanted(client_, 0, 1024);
    EXPECT_EQ(WaitForSingleObject(cev, 0), WAIT_OBJECT_0);  // empty: room already there
    n = sizeof(bytes);
    NPipeWrite(client_, bytes, &n);
    EXPECT_EQ(n, 1024u);
    EXPECT_EQ(WaitForSingleObject(cev, 5000), WAIT_OBJECT_0);

    // The peer goes: the event comes whatever was asked for.
    NPipeSetIoWanted(client_, 0, 0);
    NPipeDisconnect(end);
    NPipeFree(end);
    EXPECT_EQ(WaitForSingleObject(cev, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitDisconnected(client_));
}

TEST_F(NPipeTest, AReconnectStartsClean) {
    StartServer();
    NPipe* end = Connect();
    ASSERT_NE(end, nullptr);
    // Bytes the first server sent that the owner never read, and bytes the
    // owner queued after the loss, belong to the old connection.
    uint32_t n = 7;
    NPipeWrite(end, "garbage", &n);
    ASSERT_TRUE(WaitReadCount(client_, 7));
    NPipeDisconnect(end);
    NPipeFree(end);
    ASSERT_TRUE(WaitDisconnected(client_));
    n = 4;
    NPipeWrite(client_, "half", &n);

    LogCapture log;
    end = Connect();
    ASSERT_NE(end, nullptr);
    EXPECT_TRUE(log.Has(
        "NPIPE: NOTE: 7 bytes not read and 4 bytes not sent on the earlier connection dropped"));
    uint32_t count = 1;
    NPipeGetReadCount(client_, &count);
    EXPECT_EQ(count, 0u);
    n = 5;
    NPipeWrite(client_, "hello", &n);
    char got[8] = {};
    ASSERT_TRUE(WaitUntilTrue([&] {
        uint32_t c = 0;
        NPipeGetReadCount(end, &c);
        return c >= 5;
    }));
    // Bytes of the old connection would come first.
    uint32_t r = 5;
    NPipeRead(end, got, &r);
    EXPECT_EQ(r, 5u);
    EXPECT_STREQ(got, "hello");
    NPipeFree(end);
}

TEST_F(NPipeTest, ServerRefusesANameItCannotServe) {
    server_ = NPipeServerCreate();
    NPipeServerStartRecord start{0, 0, 0};
    for (const char* name : {"VADOV\\NPTEST", "\\\\host\\PIPE\\NPTEST", "\\\\.\\PIPE\\"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(NPipeServerStart(server_, name, &start), 1);
    }
}

TEST_F(NPipeTest, ServerRefusesAClientConnectOnItsInstances) {
    StartServer();
    NPipe* end = Connect();
    ASSERT_NE(end, nullptr);
    int connected = 0;
    EXPECT_EQ(NPipeConnect(end, kName, &connected), 4);
    NPipeIsConnected(end, &connected);
    EXPECT_EQ(connected, 1);
    NPipeFree(end);
}

}  // namespace
