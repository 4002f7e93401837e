// The world's commands on the adapter as vadov runs it (the USB driver on the
// simulated adapter, on the virtual clock): each verb reaches the state
// machine through the adapter's pins and audio, as a client of its queue
// hears; what the pins cannot show is refused; the ear is written as WAV.
#include "host/world_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/adapter_client.h"
#include "host/kernel_device_backend.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pnp.h"
#include "platform/win32/device_io.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/imm_codes.h"

namespace mirel::host {
namespace {

constexpr int64_t kMs = 1'000'000;

class WorldControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        win32::SetDeviceBackend(&backend_);
        ASSERT_TRUE(WriteShippedChannelOption());
        std::string error;
        ASSERT_TRUE(adapter_.Start(error)) << error;
        ASSERT_TRUE(client_.Open());
    }
    void TearDown() override {
        client_.Close();
        adapter_.Stop();
        win32::SetDeviceBackend(nullptr);
        mirel::clock::UseReal();
    }

    // Runs the clock until the client's queue holds {type, message, info},
    // at most budget_ms; whether it came.
    bool RunUntil(uint32_t type, uint32_t message, uint32_t info, int budget_ms) {
        bool seen = false;
        for (int ms = 0; ms < budget_ms && !seen; ++ms) {
            mirel::clock::Advance(kMs);
            client_.Drain([&](const IMM& imm) {
                seen = seen || (imm.Type == type && imm.Message == message && imm.Info == info);
            });
        }
        return seen;
    }

    std::string Run(const std::string& line) {
        WorldCommand command;
        std::string error;
        if (!ParseWorldCommand(line, command, error)) return "error " + error;
        return world_.Run(command);
    }

    registry::TempRegistry registry_;
    KernelDeviceBackend backend_;
    UsbAdapterHost adapter_;
    WorldControl world_{&adapter_};
    AdapterClient client_{4, "test"};
};

TEST_F(WorldControlTest, VerbsReachTheStateMachineThroughTheAdapter) {
    struct Case {
        const char* line;
        uint32_t message;
        uint32_t info;
    };
    const Case cases[] = {
        {"hook off", NOTIFY_HOOK_STATE, 0},  // HS_OffHook
        {"dial 5", NOTIFY_PHONE_DTMF_KEY, '5'},
        {"hook on", NOTIFY_HOOK_STATE, 1},  // HS_OnHook
        {"ring", NOTIFY_PSTN_RING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), "ok");
        EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, c.message, c.info, 2000));
    }
    EXPECT_EQ(Run("state"), "ok ringing=0");
    EXPECT_EQ(Run("line error").rfind("error ", 0), 0u);
    EXPECT_EQ(Run("line absent"), "ok");
}

// The PC sleeps (S3) with the telephone off hook and wakes (S0): the card
// is suspended and resumed under the call, whose keys and hook reach the
// client afterwards as before.
TEST_F(WorldControlTest, TheCallGoesOnAfterTheSystemSleepsAndWakes) {
    EXPECT_EQ(Run("hook off"), "ok");
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 0, 2000));
    ASSERT_EQ(mirel::kernel::PnpQuerySystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    // Asleep: the card is closed (its clients told so) and hears no keys.
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0, 100));
    EXPECT_EQ(Run("dial 3"), "ok");
    EXPECT_FALSE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_PHONE_DTMF_KEY, '3', 500));
    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(Run("dial 7"), "ok");
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_PHONE_DTMF_KEY, '7', 3000));
    EXPECT_EQ(Run("hook on"), "ok");
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 1, 2000));
}

// The figures that say where a stopped tick stopped move with the clock and
// account for every input completion: each is resubmitted or counted where
// its slot's stream ended.
TEST_F(WorldControlTest, HealthFiguresAccountForEveryInputCompletion) {
    auto figure = [](const std::string& line, const std::string& name) -> int64_t {
        const size_t at = (" " + line).find(" " + name + "=");
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + name.size() + 1));
    };
    const std::string before = Run("health");
    for (int ms = 0; ms < 1000; ++ms) mirel::clock::Advance(kMs);
    const std::string after = Run("health");
    ASSERT_EQ(after.rfind("ok ticks=", 0), 0u) << after;
    EXPECT_GE(figure(after, "frames") - figure(before, "frames"), 1000) << after;
    // One tick per 96 samples of 9600 Hz, one input URB per 6 ms (the stream
    // starts a few frames into the second).
    EXPECT_NEAR(figure(after, "ticks") - figure(before, "ticks"), 100, 5) << after;
    EXPECT_NEAR(figure(after, "in_done") - figure(before, "in_done"), 167, 8) << after;
    EXPECT_EQ(figure(after, "in_done"), figure(after, "resubmitted") + figure(after, "not_sent") +
                                            figure(after, "failed") + figure(after, "disabled") +
                                            figure(after, "not_responding"))
        << after;
    EXPECT_EQ(figure(after, "held_now"), 0) << after;
    EXPECT_EQ(figure(after, "enabled"), 1) << after;
    EXPECT_EQ(figure(after, "stopped"), 0) << after;
    EXPECT_EQ(Run("health extra").rfind("error ", 0), 0u);
}

// Faults from outside: packets lost on the wire (counted; the call goes on,
// a key still reaches the client), the bus's completions held a while, the
// adapter pulled out (its client hears NOTIFY_CLOSE_DEVICE) and put back (a
// new device: a client opened on it hears NOTIFY_OPEN_DEVICE and the keys).
TEST_F(WorldControlTest, FaultsLosePacketsHoldCompletionsAndUnplugTheAdapter) {
    auto figure = [](const std::string& line, const std::string& name) -> int64_t {
        const size_t at = (" " + line).find(" " + name + "=");
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + name.size() + 1));
    };
    EXPECT_EQ(Run("hook off"), "ok");
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 0, 2000));
    EXPECT_EQ(Run("drop in 30"), "ok");
    EXPECT_EQ(Run("drop out 20"), "ok");
    for (int ms = 0; ms < 200; ++ms) mirel::clock::Advance(kMs);
    EXPECT_EQ(figure(Run("health"), "dropped"), 50);
    EXPECT_EQ(Run("dial 5"), "ok");
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_PHONE_DTMF_KEY, '5', 3000));

    EXPECT_EQ(Run("delay 50"), "ok");
    EXPECT_EQ(Run("delay 50").rfind("error ", 0), 0u);  // one at a time
    for (int ms = 0; ms < 10; ++ms) mirel::clock::Advance(kMs);
    EXPECT_GT(figure(Run("health"), "held_now"), 0);
    // Released by the delay's own thread once the clock has passed the end.
    for (int ms = 0; ms < 5000 && figure(Run("health"), "held_now") != 0; ++ms)
        mirel::clock::Advance(kMs);
    EXPECT_EQ(figure(Run("health"), "held_now"), 0);
    EXPECT_EQ(Run("delay 10"), "ok");

    EXPECT_EQ(Run("adapter plug").rfind("error ", 0), 0u);
    // Gone: the client's next request finds it so and closes its handle,
    // as the service's clients do.
    EXPECT_EQ(Run("adapter unplug"), "ok");
    client_.Drain([](const IMM&) {});
    EXPECT_FALSE(client_.IsOpen());
    EXPECT_EQ(Run("health").rfind("ok no adapter frames=", 0), 0u);
    EXPECT_EQ(Run("adapter unplug").rfind("error ", 0), 0u);
    EXPECT_EQ(Run("drop in 5").rfind("error ", 0), 0u);
    EXPECT_EQ(Run("adapter plug"), "ok");
    ASSERT_TRUE(client_.Open());
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, 0, 2000));
    EXPECT_EQ(Run("dial 7"), "ok");
    EXPECT_TRUE(RunUntil(MSG_TYPE_HW_EVENT, NOTIFY_PHONE_DTMF_KEY, '7', 3000));
}

TEST_F(WorldControlTest, TheEarIsWrittenAtTheCodecsRate) {
    // The file is the rest of the line, blanks and all.
    const std::string path = ::testing::TempDir() + "world ear.wav";
    std::remove(path.c_str());
    EXPECT_EQ(Run("ear /nonexistent/folder/ear.wav"),
              "error cannot write /nonexistent/folder/ear.wav (No such file or directory)");
    EXPECT_EQ(Run("ear"), "error ear FILE.wav|off");
    EXPECT_EQ(Run("ear " + path), "ok");
    for (int ms = 0; ms < 200; ++ms) mirel::clock::Advance(kMs);
    EXPECT_EQ(Run("ear off"), "ok");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> head(44);
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    const uint32_t rate = head[24] | head[25] << 8 | head[26] << 16 | head[27] << 24;
    const uint32_t data = head[40] | head[41] << 8 | head[42] << 16 | head[43] << 24;
    EXPECT_EQ(rate, 9600u);
    EXPECT_EQ(data, static_cast<uint32_t>(size - 44));
    // 200 ms of 16-bit samples at 9600 Hz, give or take a frame's.
    EXPECT_NEAR(static_cast<double>(data), 3840.0, 64.0);
}

}  // namespace
}  // namespace mirel::host
