/*
 * Drives the trace layer and compares the exact lines that reach its sinks. The fixture installs a
 * capture sink, which fills lines_, and a debugger sink, which writes tagged lines to seen_. The
 * device callback and the hook are plain functions without a context, so they reach the same seen_
 * through g_seen. Levels, OS flags and sinks are process-wide, so the fixture resets them around
 * each of its tests. The remaining tests check the minor function names, the debug query keys and
 * the decimal packing of levels.
 */
#include "drivers/jxusbvip/base/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/irql.h"

namespace {

// Every sink's lines, tagged with the sink, in the order they arrived.
std::vector<std::string>* g_seen = nullptr;
void DeviceCallback(const char* line) {
    g_seen->push_back(std::string("device:") + line);
}
void Hook(const char* line) {
    g_seen->push_back(std::string("hook:") + line);
}
// The trace layer is handed this provider rather than the callback itself, so a test can control
// when the callback is picked up.
mirel::trace::DebugDeviceCallback ProvideDevice() {
    return DeviceCallback;
}
// 1 is the flavour that OsFlavour() then reports; with no probe set, the tests below expect 2.
int Win98Family() {
    return 1;
}

class TraceTest : public ::testing::Test {
  protected:
    // The sinks go in after the reset. They also outlast later resets: tests that call
    // ResetForLoad() midway still receive capture and debugger lines.
    void SetUp() override {
        g_seen = &seen_;
        mirel::trace::ResetForLoad();
        mirel::trace::SetKernelDebuggerOutput(
            [this](const char* line) { seen_.push_back(std::string("debugger:") + line); });
        mirel::trace::SetCaptureSink([this](const char* line) { lines_.emplace_back(line); });
    }
    // Both lambdas hold this, so they must be replaced before the fixture is destroyed, or a later
    // trace line would write into freed vectors.
    void TearDown() override {
        mirel::trace::SetCaptureSink({});
        mirel::trace::SetKernelDebuggerOutput({});
        mirel::trace::SetDebugDeviceProvider(nullptr);
        mirel::trace::SetOsFlavourProbe(nullptr);
        mirel::trace::ResetForLoad();
        g_bWin98 = FALSE;
        g_bDebugSpacePrints = FALSE;
        g_DspTraceLevel = 0;
        g_DriverChannel.m_Level = 0;
        g_seen = nullptr;
    }
    // Hands out the captured lines and leaves the vector empty, so each check sees just the lines
    // printed since the previous call.
    std::vector<std::string> Take() { return std::exchange(lines_, {}); }

    std::vector<std::string> lines_;
    std::vector<std::string> seen_;
};

// A line holds at most 255 characters before its newline, prefix included. "UsbDriver: " takes 11,
// so 300 x's are cut to 244, while 244 y's fit exactly. A leading '?' drops the prefix and frees
// all 255 for text; an empty or null channel name gives no prefix either.
TEST_F(TraceTest, LineFormat) {
    const std::string longText(300, 'x');
    struct Case {
        const char* channel;
        const char* format;
        std::string arg;
        std::string line;
    } cases[] = {
        {"IOQueue", "Out(0x1A=>0x2B)%s", "", "IOQueue: Out(0x1A=>0x2B)\n"},
        {"UsbDriver", "?MaximumPacketSize = %s", "64", "MaximumPacketSize = 64\n"},
        {"", "no prefix %s", "here", "no prefix here\n"},
        {nullptr, "%s", "null name", "null name\n"},
        {"UsbDriver", "%s", longText, "UsbDriver: " + std::string(255 - 11, 'x') + "\n"},
        {"UsbDriver", "?%s", longText, std::string(255, 'x') + "\n"},
        {"UsbDriver", "%s", std::string(244, 'y'), "UsbDriver: " + std::string(244, 'y') + "\n"},
    };
    for (const Case& c : cases) {
        cTraceChannel channel(c.channel);
        channel.Print(c.format, c.arg.c_str());
        EXPECT_EQ(Take(), std::vector<std::string>{c.line}) << c.format;
    }
}

// A statement prints when its level is not above the channel's: 2 passes at 3, 6 fails at 5, and
// at -1 even level 0 is silent while -1 still passes.
TEST_F(TraceTest, LevelsGateBeforeFormatting) {
    struct Case {
        LONG channelLevel;
        LONG statementLevel;
        bool printed;
    } cases[] = {{0, 0, true}, {0, 1, false}, {-1, 0, false}, {-1, -1, true},
                 {6, 6, true}, {5, 6, false}, {3, 2, true}};
    for (const Case& c : cases) {
        cTraceChannel channel("Lvl");
        channel.m_Level = c.channelLevel;
        int evaluated = 0;
        // The increment is the probe: it stays at 0 when the gate is closed, which shows that the
        // macro does not evaluate its arguments then.
        TRACE_CH(channel, c.statementLevel, "n=%d", ++evaluated);
        EXPECT_EQ(evaluated, c.printed ? 1 : 0);
        EXPECT_EQ(Take().size(), c.printed ? 1u : 0u) << c.channelLevel << " " << c.statementLevel;

        // The same table is run against the global level that SD_TRACE uses in place of a
        // channel's.
        g_DspTraceLevel = c.channelLevel;
        SD_TRACE(c.statementLevel, "n=%d", ++evaluated);
        EXPECT_EQ(Take().size(), c.printed ? 1u : 0u);
    }
    // Print is called directly here, without the level gate of TRACE_CH, so the output flags alone
    // decide.
    cTraceChannel muted("Muted");
    muted.m_OutputFlags = 4;  // print bit off
    muted.Print("never");
    EXPECT_TRUE(Take().empty());
}

// The text "level 100% reached" arrives as an argument. If the finished line were used as a format
// again, its '%' would start a new conversion and spoil the text. These lines carry no channel
// prefix, yet a leading '?' is still removed and the limit of 255 characters holds.
TEST_F(TraceTest, DspLinesAreFormattedOnce) {
    SDPrint("%s", "level 100% reached");
    SDPrint("?dropped mark %d", 5);
    SDPrint("STATE_MACHINE: %c%d.%06d", '-', 3, 250000);
    SDPrint("%s", std::string(400, 'z').c_str());
    EXPECT_EQ(Take(), (std::vector<std::string>{"level 100% reached\n", "dropped mark 5\n",
                                                "STATE_MACHINE: -3.250000\n",
                                                std::string(255, 'z') + "\n"}));
}

// The debugger gets the line on the Win98 family or when g_bDebugSpacePrints is set, the device
// callback only off that family, and the hook in all three cases. The vectors also fix the order:
// debugger, device, hook.
TEST_F(TraceTest, SinksByOsFamily) {
    struct Case {
        BOOLEAN win98;
        BOOLEAN debugSpacePrints;
        std::vector<std::string> seen;
    } cases[] = {
        {FALSE, FALSE, {"device:UsbDriver: a\n", "hook:UsbDriver: a\n"}},
        {FALSE, TRUE, {"debugger:UsbDriver: a\n", "device:UsbDriver: a\n", "hook:UsbDriver: a\n"}},
        {TRUE, FALSE, {"debugger:UsbDriver: a\n", "hook:UsbDriver: a\n"}},
    };
    for (const Case& c : cases) {
        // The reset makes each case's Print the first line again, and that is the line that
        // fetches the callback from the provider.
        mirel::trace::ResetForLoad();
        mirel::trace::SetDebugDeviceProvider(ProvideDevice);
        SetTraceHook(Hook, 0);
        g_bWin98 = c.win98;
        g_bDebugSpacePrints = c.debugSpacePrints;
        seen_.clear();
        g_DriverChannel.Print("a");
        EXPECT_EQ(seen_, c.seen) << int(c.win98) << int(c.debugSpacePrints);
        EXPECT_EQ(Take(), std::vector<std::string>{"UsbDriver: a\n"}) << "capture sees every line";
    }
}

TEST_F(TraceTest, DspPrinterDecidesTheFlavourOnceAtPassiveLevel) {
    mirel::trace::SetOsFlavourProbe(Win98Family);
    mirel::trace::SetDebugDeviceProvider(ProvideDevice);
    {
        // The raised level lasts for this block only. The flavour is not decided here and stays 0,
        // so the next line at passive level can still settle it.
        mirel::kernel::ScopedIrql dispatch(DISPATCH_LEVEL);
        SDPrint("early");
        EXPECT_EQ(mirel::trace::OsFlavour(), 0);
    }
    EXPECT_TRUE(seen_.empty()) << "flavour unknown, debugger off: no system sink";
    SDPrint("later");
    EXPECT_EQ(mirel::trace::OsFlavour(), 1);
    EXPECT_EQ(seen_, std::vector<std::string>{"debugger:later\n"});

    // A reset lets the flavour be decided anew. The provider set at the top is still in force, as
    // the device line below shows.
    mirel::trace::ResetForLoad();
    mirel::trace::SetOsFlavourProbe(nullptr);  // NT family
    seen_.clear();
    SDPrint("nt");
    EXPECT_EQ(mirel::trace::OsFlavour(), 2);
    EXPECT_EQ(seen_, std::vector<std::string>{"device:nt\n"});
}

// The first line uses up the automatic attempt even when the IRQL is too high for it, so "second"
// finds no callback although it runs at passive level. An explicit GetDebugDeviceCallback() is
// what recovers.
TEST_F(TraceTest, DebugDeviceCallbackIsTakenAtPassiveLevelOnly) {
    mirel::trace::SetDebugDeviceProvider(ProvideDevice);
    {
        mirel::kernel::ScopedIrql dispatch(DISPATCH_LEVEL);
        g_DriverChannel.Print("first");  // the first line tries, but not here
    }
    g_DriverChannel.Print("second");  // only the first line tries
    EXPECT_TRUE(seen_.empty());
    GetDebugDeviceCallback();  // the worker tick's retry
    g_DriverChannel.Print("third");
    EXPECT_EQ(seen_, std::vector<std::string>{"device:UsbDriver: third\n"});
    SetTraceHook(nullptr, 1);  // reset forgets the callback
    seen_.clear();
    g_DriverChannel.Print("fourth");
    EXPECT_TRUE(seen_.empty());
}

// Code 23 is the last one named and 24 the first beyond it; 0xFFFFFFFF checks that a huge code is
// not used as an index.
TEST(IrpMinorNameTest, Names) {
    struct Case {
        ULONG code;
        const char* name;
    } cases[] = {{0, "IRP_MN_START_DEVICE"},
                 {2, "IRP_MN_REMOVE_DEVICE"},
                 {13, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
                 {14, "IRP_MN_RESERVED_0Eh"},
                 {19, "IRP_MN_QUERY_ID"},
                 {23, "IRP_MN_SURPRISE_REMOVAL"},
                 {24, "<unknown minor function>"},
                 {0xFFFFFFFF, "<unknown minor function>"}};
    for (const Case& c : cases) EXPECT_STREQ(IrpMinorName(c.code), c.name) << c.code;
}

int g_dumps = 0;
// Adds the context's value instead of a constant, so a count of 1 proves both the call and the
// context passed with it.
void Dump(void* context) {
    g_dumps += *static_cast<int*>(context);
}

TEST_F(TraceTest, DebugQueryKeys) {
    cTraceChannel device("UsbDevice");
    cTraceChannel ioQueue("IOQueue");
    device.m_Level = 2;
    ioQueue.m_Level = 3;
    int step = 1;
    g_dumps = 0;
    DebugQueryTargets targets{&device, &ioQueue, Dump, &step, 0xAB12, 0x7F};

    // Key 0 prints the menu with the current levels of both channels; only its first line carries
    // a prefix.
    DebugQuery(targets, 0);
    EXPECT_EQ(Take(),
              (std::vector<std::string>{"UsbDriver: Query server:\n", "[V]ariables\n", "[I]O\n",
                                        "[D]ebug level = 2\n", "IO deb[u]g level = 3\n"}));
    DebugQuery(targets, 'v');
    EXPECT_EQ(Take(), (std::vector<std::string>{"---------------------------------\n",
                                                "Link AB12, client 7F\n",
                                                "---------------------------------\n"}));
    DebugQuery(targets, 'L');
    EXPECT_EQ(Take(), std::vector<std::string>{"UsbDriver: Current IRQL = 0\n"});
    DebugQuery(targets, 'i');
    EXPECT_EQ(g_dumps, 1);

    // D and U step the levels, 6 going to -1 and on to 0.
    const LONG expect[] = {3, 4, 5, 6, -1, 0};
    for (LONG want : expect) {
        DebugQuery(targets, 'D');
        EXPECT_EQ(device.m_Level, want);
    }
    // Starting from 3, this moves the queue's channel alone. Keys work in both cases here: 'D' and
    // 'L' as well as 'u', 'v' and 'i'.
    DebugQuery(targets, 'u');
    EXPECT_EQ(ioQueue.m_Level, 4);

    // The device channel's level silences these lines, although they carry the UsbDriver prefix.
    device.m_Level = -1;  // the query's own lines are silent now
    DebugQuery(targets, 0);
    DebugQuery(targets, 'L');
    DebugQuery(targets, 'x');
    EXPECT_TRUE(Take().empty());
}

// The units digit goes to the first channel, the tens to the second and so on, so 4321 gives 1, 2,
// 3, 4. Missing digits set a level to 0, and a fifth is ignored: 98765 gives 5, 6, 7, 8.
TEST(DebugLevelDigitsTest, EachDigitSetsOneChannel) {
    cTraceChannel device("UsbDevice"), ioQueue("IOQueue"), isoModem("IsoModem"),
        isoVoice("IsoVoice");
    struct Case {
        ULONG n;
        LONG levels[4];
    } cases[] = {{4321, {1, 2, 3, 4}}, {0, {0, 0, 0, 0}}, {98765, {5, 6, 7, 8}}, {6, {6, 0, 0, 0}}};
    for (const Case& c : cases) {
        SetDebugLevelDigits(c.n, &device, &ioQueue, &isoModem, &isoVoice);
        EXPECT_EQ(device.m_Level, c.levels[0]) << c.n;
        EXPECT_EQ(ioQueue.m_Level, c.levels[1]) << c.n;
        EXPECT_EQ(isoModem.m_Level, c.levels[2]) << c.n;
        EXPECT_EQ(isoVoice.m_Level, c.levels[3]) << c.n;
    }
    // A null channel is skipped, so a caller may pass just the ones it has.
    SetDebugLevelDigits(1111, &device, nullptr, nullptr, nullptr);
    EXPECT_EQ(device.m_Level, 1);
}

}  // namespace
