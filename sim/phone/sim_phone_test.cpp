// The telephone and the line on the simulated adapter, frame by frame.
#include "sim/phone/sim_phone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "sim/card/wav_reader.h"

namespace mirel::sim {
namespace {

using mirel::usb::Handshake;

class World : public ::testing::Test {
  public:
    World() : phone_(&line_) { adapter_.SetWorld(&phone_); }
    void Write(uint8_t r, uint16_t v) {
        uint32_t actual = 0;
        USB_SETUP_PACKET s{0x40, r, v, 0, 0};
        ASSERT_EQ(adapter_.Control(s, nullptr, &actual), Handshake::Ack);
    }
    uint16_t Read(uint8_t r) {
        uint8_t d[2] = {};
        uint32_t actual = 0;
        USB_SETUP_PACKET s{0xC0, static_cast<UCHAR>(r | reg::kReadFlag), 0, 0, 2};
        EXPECT_EQ(adapter_.Control(s, d, &actual), Handshake::Ack);
        return static_cast<uint16_t>(d[0] | (d[1] << 8));
    }
    // One frame; the interrupt pipe and, when streaming, the codec pipes are served.
    void Frame() {
        adapter_.BeginFrame(frame_);
        if (streaming_) {
            uint8_t out[96];
            const uint32_t samples = adapter_.DacLevel() < 45 ? 10 : 9;
            for (uint32_t i = 0; i < samples; ++i, ++fed_) {
                const auto v = static_cast<int16_t>(
                    std::lround(8000 * std::sin(2 * std::numbers::pi * 1000 *
                                                static_cast<double>(fed_) / 9600)));
                out[2 * i] = static_cast<uint8_t>(v & 0xFF);
                out[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
            }
            adapter_.Out(ep::kCodecOut, out, samples * 2);
            uint8_t in[64];
            uint32_t actual = 0;
            adapter_.In(ep::kCodecIn, in, sizeof in, &actual);
            inSamples_ += actual / 2;
        }
        adapter_.EndFrame(frame_++);
        uint8_t r[4];
        uint32_t actual = 0;
        if (adapter_.In(ep::kInterruptIn, r, 4, &actual) == Handshake::Ack)
            reports_.push_back(r[0] | (r[1] << 8) | (r[2] << 16) |
                               (static_cast<uint32_t>(r[3]) << 24));
    }
    void StartCodec(int32_t ppm) {
        adapter_.SetPpm(ppm);
        adapter_.SetConfiguration(1);
        adapter_.SetInterface(0, 1);
        Write(reg::kFifoCtrlLow, 0x8000 | (32 << 8));
        Write(reg::kFifoCtrlHi, 58 << 8);
        Write(reg::kControlWord, 960);
        Write(reg::kAfePower, 1);
        streaming_ = true;
    }

    SimLine line_;
    SimPhone phone_;
    SimAdapter adapter_;
    uint32_t frame_ = 1;
    bool streaming_ = false;
    uint64_t fed_ = 0;
    uint64_t inSamples_ = 0;
    std::vector<uint32_t> reports_;
};

TEST_F(World, ScriptedPhoneAndLineShowInStatusAndReports) {
    Write(reg::kGpioMask, 0xC107);
    struct Step {
        const char* what;
        std::function<void(World&)> act;
        uint16_t status;
    };
    const Step steps[] = {
        {"off hook", [](World& w) { w.phone_.SetOffHook(true); }, 0x0101},
        {"parallel phone", [](World& w) { w.line_.SetParallelOffHook(true); }, 0x0001},
        {"parallel phone back", [](World& w) { w.line_.SetParallelOffHook(false); }, 0x0101},
        {"line absent", [](World& w) { w.line_.SetPresent(false); }, 0x0000},
        {"line back", [](World& w) { w.line_.SetPresent(true); }, 0x0101},
        {"record button", [](World& w) { w.phone_.SetRecordButton(true); }, 0x8101},
        {"record button up", [](World& w) { w.phone_.SetRecordButton(false); }, 0x0101},
        {"jacks swapped, switch off", [](World& w) { w.phone_.SetJacksSwapped(true); }, 0x0101},
        {"swap switch on", [](World& w) { w.Write(reg::kGpioOut, 0x2000); }, 0x0105},
        {"jacks in order", [](World& w) { w.phone_.SetJacksSwapped(false); }, 0x0101},
        {"on hook", [](World& w) { w.phone_.SetOffHook(false); }, 0x4101},
    };
    Frame();
    for (const Step& s : steps) {
        reports_.clear();
        s.act(*this);
        Frame();
        EXPECT_EQ(Read(reg::kGpioStatus), s.status) << s.what;
        const bool changed = std::string(s.what) != "jacks swapped, switch off";
        ASSERT_EQ(reports_.size(), changed ? 1u : 0u) << s.what;
        if (changed) {
            EXPECT_EQ(reports_[0] >> 16, s.status) << s.what;
        }
    }

    // One ring of 2 s in a 6 s cadence: 50 ring-sense edges a second while it
    // rings (the last one as the ring voltage goes), none in the pause.
    reports_.clear();
    line_.StartRinging(2000, 4000);
    for (int i = 0; i < 6000; ++i) Frame();
    int edges = 0;
    uint32_t last = 0x4101;
    for (uint32_t r : reports_) {
        if (((r >> 16) ^ last) & gpio_in::kRingSense) ++edges;
        last = r >> 16;
    }
    EXPECT_EQ(edges, 100);
}

// On hook the mouthpiece is off the pair: keys never reach the codec, the
// steady tone (the ring voltage's peaks it stands for) does while the
// telephone is on the adapter; on the line side the adapter hears the line.
TEST(SimPhoneOnHook, TheSteadyToneStaysOnThePairKeysDoNot) {
    SimPhone phone(nullptr);
    phone.SetMouthTone(25, 20000);
    phone.PressKeys("5", 100, 0);
    const int16_t dac[96] = {};
    int16_t adc[96];
    auto peak = [&adc] {
        int32_t p = 0;
        for (int16_t v : adc) p = std::max(p, std::abs(static_cast<int32_t>(v)));
        return p;
    };
    for (const uint16_t out : {gpio_out::kPhoneOnAdapter, uint16_t{0}}) {
        for (const bool offHook : {false, true}) {
            SCOPED_TRACE(testing::Message() << "GPIO_OUT " << out << " off hook " << offHook);
            phone.SetOffHook(offHook);
            phone.Tick(out);
            int32_t loudest = 0;
            for (int block = 0; block < 10; ++block) {  // 100 ms: a whole period of 25 Hz
                phone.Audio(dac, adc, 96, 9600);
                loudest = std::max(loudest, peak());
            }
            if (offHook)
                EXPECT_GE(loudest, 19950);  // the tone, with the key while it lasts
            else if (out != 0)
                EXPECT_NEAR(loudest, 20000, 50);  // the tone alone
            else
                EXPECT_EQ(loudest, 0);
        }
    }
}

TEST_F(World, CodecCountsAtItsClockAndTheDacPlaysWhatWasSent) {
    const std::string dir = ::testing::TempDir();
    // The mouth speaks a WAV; the DAC is recorded.
    {
        WavWriter w;
        ASSERT_TRUE(w.Open(dir + "mouth.wav", 9600));
        std::vector<int16_t> s(9600, 1000);
        for (int i = 0; i < 61; ++i) w.Write(s.data(), static_cast<uint32_t>(s.size()));
    }
    ASSERT_TRUE(phone_.SetMouthWav(dir + "mouth.wav"));
    phone_.SetOffHook(true);
    StartCodec(100);
    ASSERT_TRUE(adapter_.RecordDac(dir + "dac.wav"));
    for (int i = 0; i < 60000; ++i) Frame();
    adapter_.StopDacRecording();
    const auto& c = adapter_.GetCounters();
    // 9600 x 60 x 1.0001 = 576,057.6 samples.
    EXPECT_NEAR(static_cast<double>(c.dacPlayed + 49), 576057.6,
                1.0);  // 49 waited before the start
    EXPECT_NEAR(static_cast<double>(c.adcMade), 576057.6, 1.0);
    EXPECT_NEAR(static_cast<double>(inSamples_), 576057.6, 1.0);
    EXPECT_EQ(c.underruns, 0u);
    EXPECT_EQ(c.overruns, 0u);

    // numpy hears the 1 kHz sine at 1000 Hz in the DAC recording.
    const std::string cmd =
        "/usr/bin/python3 -c \"import numpy as np,wave,sys; w=wave.open(sys.argv[1]); "
        "x=np.frombuffer(w.readframes(w.getnframes()),dtype='<i2').astype(float); "
        "f=np.abs(np.fft.rfft(x*np.hanning(len(x)))); "
        "print(np.argmax(f)*w.getframerate()/len(x))\" " +
        dir + "dac.wav";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    double hz = 0;
    ASSERT_EQ(std::fscanf(p, "%lf", &hz), 1);
    pclose(p);
    EXPECT_NEAR(hz, 1000.0, 0.1);
}

// The relay (GPIO_OUT 0x1000) puts the telephone on the adapter or on the
// line. The codec plays 1000 throughout; the far end says 300; the line's
// hybrid returns half of what reaches the line, the telephone port's hybrid a
// quarter of what the codec plays.
TEST(PhoneAudio, TheCodecPlaysIntoTheEarOrOntoTheLineWhereItsHybridReturnsIt) {
    struct Case {
        const char* what;
        uint16_t gpioOut;
        int16_t ear, adc, toLine, echo;
    };
    const Case cases[] = {
        {"telephone on the adapter", gpio_out::kPhoneOnAdapter | 0xC8, 1000, 250, 0, 250},
        {"telephone and codec on the line", 0xC8, 1300, 800, 1000, 500},
    };
    const auto samples = [](const std::string& path) {
        uint32_t rate = 0;
        std::vector<int16_t> out;
        std::string ignored;
        ReadWav(path, rate, out, ignored);
        return out;
    };
    const std::string dir = ::testing::TempDir();
    for (const Case& c : cases) {
        {
            SimLine line;
            SimPhone phone(&line);
            std::string error;
            ASSERT_TRUE(line.Hybrid().SetEcho("delay", 20 * std::log10(2.0), 0, error)) << error;
            ASSERT_TRUE(phone.PortHybrid().SetEcho("delay", 20 * std::log10(4.0), 0, error));
            line.Hybrid().SetCaller(std::vector<int16_t>(100, 300));
            ASSERT_TRUE(phone.RecordLine(dir + "to_line.wav", 9600));
            ASSERT_TRUE(phone.RecordEcho(dir + "echo.wav", 9600));
            std::vector<int16_t> heard;
            phone.SetEarTap([&heard](const int16_t* s, uint32_t n) { heard.assign(s, s + n); });
            phone.Tick(c.gpioOut);
            const std::vector<int16_t> dac(10, 1000);
            std::vector<int16_t> adc(10, 0);
            phone.Audio(dac.data(), adc.data(), 10, 9600);
            EXPECT_EQ(heard, std::vector<int16_t>(10, c.ear)) << c.what;
            EXPECT_EQ(adc, std::vector<int16_t>(10, c.adc)) << c.what;
        }  // the recordings close with the telephone
        EXPECT_EQ(samples(dir + "to_line.wav"), std::vector<int16_t>(10, c.toLine)) << c.what;
        EXPECT_EQ(samples(dir + "echo.wav"), std::vector<int16_t>(10, c.echo)) << c.what;
    }
}

// The bell follows the driver's ring relay: it rings from the first reversal,
// rings on through a late one (a host that stalled runs the frames it owes in
// a burst before the driver's next reversal arrives) and stops in the pause.
TEST_F(World, TheBellRingsThroughALateReversalAndStopsInThePause) {
    uint16_t side = gpio_out::kRingOff;
    int starts = 0;
    uint32_t silentFrames = 0;
    bool was = false;
    auto frames = [&](uint32_t n, uint32_t halfPeriod) {
        for (uint32_t i = 1; i <= n; ++i) {
            if (halfPeriod != 0 && i % halfPeriod == 0)
                side = side == gpio_out::kRingOn ? gpio_out::kRingOff : gpio_out::kRingOn;
            phone_.Tick(side);
            if (phone_.Ringing() && !was) ++starts;
            if (!phone_.Ringing()) ++silentFrames;
            was = phone_.Ringing();
        }
    };
    frames(1000, 20);  // a burst at 25 Hz
    frames(125, 0);    // the relay late
    frames(1000, 20);  // the burst goes on
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(silentFrames, 19u);  // before the first reversal
    frames(3000, 0);               // the pause, from just after a reversal
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(phone_.Ringing());
    EXPECT_EQ(silentFrames, 19u + 3000u - (SimPhone::kRingingMs - 1));
}

}  // namespace
}  // namespace mirel::sim
