// A client bus in this process talks to a server in another process
// (tools/ibus_pipe_peer) over a named pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ibus_imm.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/pipe_test_util.h"
#include "platform/win32/named_pipe.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"

extern char** environ;

namespace {

constexpr const char* kName = "\\\\.\\PIPE\\VADOV\\IOMAN";
constexpr uint32_t kToService = 1000u << 16;  // client 0
constexpr uint32_t kToClient = 1000u;

std::string PeerPath() {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../bin/ibus_pipe_peer";
}

pid_t StartServer() {
    std::string path = PeerPath();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("server"),
                    const_cast<char*>(kName), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int r = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

struct Inbox {
    std::mutex mutex;
    std::vector<IMM> imms;
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return imms.size();
    }
};

void Receive(iBusMessage* m, void* user) {
    Inbox* in = static_cast<Inbox*>(user);
    IMM imm;
    if (m->Header.Id != 3 || !iBusInterMessageConvertBusToIMM(m, &imm, nullptr)) return;
    std::lock_guard<std::mutex> lock(in->mutex);
    in->imms.push_back(imm);
}

class TwoProcessTest : public PipeDirFixture {
  protected:
    void SetUp() override {
        PipeDirFixture::SetUp();
        ASSERT_EQ(access(PeerPath().c_str(), X_OK), 0) << PeerPath();
        iBusClientRecord rec{&inbox_, Receive};
        me_ = iBusRegisterClient(bus_, &rec, &kToClient, 1);
        pipe_ = NPipeCreate();
        bridge_ = iBusNPBridgeCreate();
    }
    void TearDown() override {
        iBusNPBridgeFree(bridge_);
        NPipeFree(pipe_);
        iBusUnregisterClient(bus_, me_);
        test_bus_.Destroy();
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        PipeDirFixture::TearDown();
    }
    // Whether the server process still runs, for the waits on it.
    std::function<bool()> ServerRunning() {
        return [this] { return mirel::testing::ProcessAlive(server_); };
    }
    // Connects as the I/O manager does: the hello first, then the bridge.
    void Connect() {
        ASSERT_TRUE(ConnectRetrying(pipe_, kName, ServerRunning()));
        uint8_t hello[4];
        mirel::le::Put32(hello, 0);
        uint32_t n = 4;
        ASSERT_EQ(NPipeWrite(pipe_, hello, &n), 0);
        ASSERT_EQ(iBusNPBridgeStart(bridge_, bus_, &kToService, 1, pipe_), 1);
    }
    // Sends one IMM and waits for the server's echo (Info + 1).
    void RoundTrip(uint32_t k) {
        IMM imm = mirel::protocol::ImmZero();
        imm.Type = MSG_TYPE_CALL_EVENT;
        imm.Message = CALL_STATUS_RINGING;
        imm.Info = k;
        std::snprintf(imm.Str1, sizeof(imm.Str1), "555%04u", k);
        imm.Data[k % 512] = static_cast<uint8_t>(k | 1);
        const uint32_t extra = 0xF000000A;
        size_t before = inbox_.Count();
        ASSERT_EQ(iBusPostIMM(bus_, kToService, 3, &extra, &imm), 1);
        ASSERT_TRUE(WaitUntilTrue([&] { return inbox_.Count() == before + 1; }, ServerRunning()));
        std::lock_guard<std::mutex> lock(inbox_.mutex);
        IMM back = inbox_.imms.back();
        EXPECT_EQ(back.Info, k + 1);
        back.Info = k;
        EXPECT_EQ(std::memcmp(&back, &imm, sizeof(IMM)), 0);
    }

    TestBus test_bus_;
    iBus* bus_ = test_bus_.bus;
    iBusClient* me_ = nullptr;
    Inbox inbox_;
    NPipe* pipe_ = nullptr;
    iBusNPBridge* bridge_ = nullptr;
    pid_t server_ = -1;
};

TEST_F(TwoProcessTest, FramesCrossAndALostServerIsSeenAndAReconnectStartsClean) {
    server_ = StartServer();
    ASSERT_GT(server_, 0);
    Connect();
    // The name is the other process's: this one cannot serve it too.
    EXPECT_EQ(CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (uint32_t k = 1; k <= 20; ++k) RoundTrip(k);

    // The server dies: the client's connected flag clears.
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
    ASSERT_TRUE(WaitDisconnected(pipe_));
    iBusNPBridgeStop(bridge_);
    // Half a frame written after the loss belongs to no connection.
    uint8_t junk[10] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6};
    uint32_t n = sizeof(junk);
    NPipeWrite(pipe_, junk, &n);
    int available = 1;
    NPipeIsAvailable(kName, &available);
    EXPECT_EQ(available, 0);

    // A new server: the reconnect sends the hello first (the server drops a
    // connection whose first bytes are not a client index), then frames.
    server_ = StartServer();
    ASSERT_GT(server_, 0);
    Connect();
    for (uint32_t k = 100; k < 105; ++k) RoundTrip(k);
}

}  // namespace
