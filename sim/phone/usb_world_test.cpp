// The scenario runner's world verbs on the telephone and line behind the
// simulated adapter, as the adapter's pins show them.
#include "sim/phone/usb_world.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/adapter/adapter_registers.h"

namespace mirel::sim {
namespace {

using mirel::usb::Handshake;

class WorldVerbs : public ::testing::Test {
  protected:
    WorldVerbs() { world_.PlugInto(adapter_); }
    void Write(uint8_t r, uint16_t v) {
        uint32_t actual = 0;
        USB_SETUP_PACKET s{0x40, r, v, 0, 0};
        ASSERT_EQ(adapter_.Control(s, nullptr, &actual), Handshake::Ack);
    }
    // Runs ms frames; returns the ring-sense edges seen.
    int Run(uint32_t ms) {
        int edges = 0;
        for (uint32_t i = 0; i < ms; ++i) {
            adapter_.BeginFrame(frame_);
            adapter_.EndFrame(frame_++);
            const bool sense = (adapter_.GpioStatus() & gpio_in::kRingSense) != 0;
            if (sense != sense_) ++edges;
            sense_ = sense;
        }
        return edges;
    }

    SimAdapter adapter_;
    UsbWorld world_;
    uint32_t frame_ = 0;
    bool sense_ = false;
};

TEST_F(WorldVerbs, EachVerbShowsOnThePins) {
    struct Case {
        const char* verb;
        std::function<void(UsbWorld&)> act;
        uint16_t mask;
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"as plugged in", [](UsbWorld&) {}, 0xC107, 0x4101},
        {"hook off", [](UsbWorld& w) { w.SetHook(0); }, gpio_in::kOnHook, 0},
        {"hook on", [](UsbWorld& w) { w.SetHook(1); }, gpio_in::kOnHook, gpio_in::kOnHook},
        {"line absent",
         [](UsbWorld& w) {
             std::string e;
             ASSERT_TRUE(w.SetLine(2, e));
         },
         0x0101, 0},
        {"line parallel",
         [](UsbWorld& w) {
             std::string e;
             ASSERT_TRUE(w.SetLine(4, e));
         },
         0x0101, 0x0001},
        {"line present",
         [](UsbWorld& w) {
             std::string e;
             ASSERT_TRUE(w.SetLine(1, e));
         },
         0x0101, 0x0101},
        {"line active",
         [](UsbWorld& w) {
             std::string e;
             ASSERT_TRUE(w.SetLine(3, e));
         },
         0x0101, 0x0001},
        // The swap sense reads only through the swap switch (GPIO_OUT 0x2000).
        {"jacks swapped", [](UsbWorld& w) { w.SetJacksSwapped(true); }, gpio_in::kSwapSense, 0},
        {"jacks swapped, switch on",
         [this](UsbWorld&) { Write(reg::kGpioOut, gpio_out::kSwapSwitch); }, gpio_in::kSwapSense,
         gpio_in::kSwapSense},
        {"jacks normal", [](UsbWorld& w) { w.SetJacksSwapped(false); }, gpio_in::kSwapSense, 0},
        {"record button down", [](UsbWorld& w) { w.SetRecordButton(true); }, gpio_in::kRecordButton,
         gpio_in::kRecordButton},
        {"record button up", [](UsbWorld& w) { w.SetRecordButton(false); }, gpio_in::kRecordButton,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        c.act(world_);
        Run(1);
        EXPECT_EQ(adapter_.GpioStatus() & c.mask, c.expected);
    }
    std::string error;
    EXPECT_FALSE(world_.SetLine(0, error));
    EXPECT_NE(error.find("cannot show"), std::string::npos);
}

TEST_F(WorldVerbs, RingsAreCadencedAndQueue) {
    world_.Ring();
    // 2 s of ring voltage at 50 edges a second, then the 4 s pause; then nothing.
    EXPECT_EQ(Run(2000), 99);  // the last one falls at the start of the pause
    EXPECT_EQ(Run(4000), 1);
    EXPECT_EQ(Run(6000), 0);
    // A second ring asked for during the first comes after it.
    world_.Ring();
    int edges = Run(1000);
    world_.Ring();
    edges += Run(11000);
    EXPECT_EQ(edges, 200);
    EXPECT_EQ(Run(6000), 0);
}

TEST_F(WorldVerbs, RecordsOnlyTheEarTheLineAndTheEcho) {
    std::string error;
    EXPECT_FALSE(world_.Record("softphone", "x.wav", 9600, error));
    EXPECT_NE(error.find("record phone|line|echo"), std::string::npos);
    EXPECT_FALSE(world_.Record("phone", "/nonexistent-dir/ear.wav", 9600, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
}  // namespace mirel::sim
