// The codec interfaces against the simulated adapter on the bus: detection,
// control words, rates, gains, limits and masks as they go over the wire.
#include "drivers/jxusbvip/device/codec_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/jxusbvip/device/testing/adapter_bus_fixture.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

using Wire = std::vector<std::string>;

// The adapter's input pins, as the test sets them.
class Pins final : public mirel::sim::AdapterWorld {
  public:
    // One status word answers for each argument, so a case sets its pins once before the codec
    // looks at them.
    uint16_t InputPins(uint16_t) override { return status; }
    void Tick(uint16_t) override {}
    void Audio(const int16_t*, int16_t* adc, uint32_t n, uint32_t) override {
        for (uint32_t i = 0; i < n; ++i) adc[i] = 0;
    }
    uint16_t status = 0;
};

// Both interfaces work on the one queue_ of the base fixture, so their register writes land in one
// wire log and the tests can check their order across the two ports.
class Codec : public AdapterOnBus {
  protected:
    void SetUp() override {
        // The pins are handed over before the base set-up runs, and the interfaces are built after
        // it because they take the queue's raw pointer.
        adapter_.SetWorld(&pins_);
        AdapterOnBus::SetUp();
        modem_ = std::make_unique<K7550CodecInterface>(queue_.get(), CODEC_PORT_MODEM);
        voice_ = std::make_unique<KVoiceCodecInterface>(queue_.get());
    }
    void TearDown() override {
        // The interfaces hold a raw pointer to the queue, so they go before the base fixture is
        // torn down.
        modem_.reset();
        voice_.reset();
        AdapterOnBus::TearDown();
    }
    Pins pins_;
    std::unique_ptr<K7550CodecInterface> modem_;
    std::unique_ptr<KVoiceCodecInterface> voice_;
};

// A wire entry is a register access in hex: "W23=3C0" writes 0x3C0 to register 23 and "R1" reads
// register 1. With cancel set, force7550 alone picks the model. Without it bit 14 of the pins
// decides and force7550 is ignored, which the last two cases show by passing the opposite flag.
TEST_F(Codec, DetectionDecidesTheModelAndInitialisesItsCodec) {
    struct Case {
        const char* what;
        BOOLEAN cancel, force7550;
        uint16_t pins;
        const char* trace;
        const char* name;
        Wire wire;
    };
    const Case cases[] = {
        // As the device starts it: cancelled, 7550 forced whatever the pins say.
        {"forced 7550",
         1,
         1,
         0x4002,
         "K7550CodecInterface: Codec 7550 forced...",
         "ST7550",
         {"W1=1", "R1", "W23=3C0", "W14=2", "R14"}},
        {"forced 75951",
         1,
         0,
         0,
         "Codec 75951 forced...",
         "ST75951",
         {"W1=3", "W23=3050", "W23=3C0", "W1=2", "R1", "W14=2", "R14"}},
        // Detected from GPIO_STATUS bit 14 (which is also the hook sense).
        {"detected 7550",
         0,
         0,
         0x0002,
         "Codec 7550 detected...",
         "ST7550",
         {"R21", "W1=1", "R1", "W23=3C0", "W14=2", "R14"}},
        {"detected 75951",
         0,
         1,
         0x4000,
         "Codec 75951 detected...",
         "ST75951",
         {"R21", "W1=3", "W23=3050", "W23=3C0", "W1=2", "R1", "W14=2", "R14"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestTraceLines trace;
        pins_.status = c.pins;
        // A fresh interface for each case keeps the model and shadow of the previous one from
        // carrying over.
        K7550CodecInterface codec(queue_.get(), CODEC_PORT_MODEM);
        if (c.cancel) {
            // A cancelled detection does not read the status register itself (there is no R21 in
            // its expected wire), so the mirror is filled first for the StatusBit1 check. Drain
            // then takes this read out of the log.
            queue_->In(SGS7554_GPIO_STATUS);
            Drain();
        }
        codec.Detect(c.cancel, c.force7550);
        EXPECT_EQ(TakeWire(), c.wire);
        EXPECT_TRUE(trace.Has(c.trace));
        EXPECT_EQ(trace.Has("Codec detection cancelled..."), c.cancel != 0);
        EXPECT_STREQ(codec.GetName(), c.name);
        // Bit 1 comes through unshifted: pins 0x4002 give 2 and pins 0x4000 give 0.
        EXPECT_EQ(codec.StatusBit1(), c.pins & 2u);
    }
    // The voice port's detection only stops its serial port.
    voice_->Detect(0, 0);
    // The voice port's control register is 2 where the modem's is 1, and no codec word follows
    // because no model is looked for.
    EXPECT_EQ(TakeWire(), (Wire{"W2=0", "R2"}));
    EXPECT_STREQ(voice_->GetName(), "Unknown");
}

// The word index travels in the bits from 12 up, above 12 bits of value: index 3 with 0xABC goes
// out as 0x3ABC. Bit 15 is the read request, so a value that reaches into the upper bits has to be
// cut before it is sent.
TEST_F(Codec, St75951ControlWordsCarryTheirIndexAndAreReadBack) {
    TestTraceLines trace;
    modem_->Detect(1, 0);
    // The wire of the detection is thrown away so that the comparisons below see only their own
    // words.
    TakeWire();
    struct Case {
        ULONG index, value, answer;
        Wire wire;
    };
    const Case writes[] = {
        {1, 0x8123, 1, {"W23=1123"}},  // corrected to 0x0123
        {3, 0x0ABC, 1, {"W23=3ABC"}},
        {4, 0x0001, 0, {}},  // no such control word
    };
    for (const Case& c : writes) {
        EXPECT_EQ(modem_->WriteControlWord(c.index, c.value), c.answer);
        EXPECT_EQ(Drain(), c.wire);
    }
    EXPECT_TRUE(trace.Has("ERROR: Incorrect ControlWord value 8123. Corrected to 123"));
    // Only 0x8123 does not fit its 12 bits, so the two other writes must leave no such trace.
    EXPECT_EQ(trace.Count("ERROR: Incorrect ControlWord"), 1u);
    // A read asks the codec for the word (bit 15) and waits for the answer.
    EXPECT_EQ(modem_->ReadControlWord(1), 0x123u);
    // 0x9000 is the read bit 0x8000 with index 1 at bit 12. The request must precede the register
    // read, or the register would not yet hold the word asked for.
    EXPECT_EQ(TakeWire(), (Wire{"W23=9000", "R23"}));
    EXPECT_EQ(modem_->ReadControlWord(3), 0xABCu);
    // An index without a control word reads as 0, matching the refused write above.
    EXPECT_EQ(modem_->ReadControlWord(4), 0u);
    TakeWire();
    // Powering an ST75951 up rewrites its rate word.
    modem_->Power(1);
    EXPECT_EQ(Drain(), (Wire{"W1=1", "R1", "W23=3C0"}));
    // The connection bit: an ST75951 connects on a without b.
    ULONG set = 0, clear = 0;
    // The same two arguments give the opposite result on an ST7550, as the next test checks.
    modem_->AdjustConnectionBit(true, false, &set, &clear);
    EXPECT_EQ(set, CODEC_CONNECTION_BIT);
    modem_->AdjustConnectionBit(true, true, &set, &clear);
    EXPECT_EQ(clear, CODEC_CONNECTION_BIT);
}

// No index goes over the wire here: word 7 with 0x0123 is sent as plain 0x123, and a read is a
// single register read with no request before it.
TEST_F(Codec, St7550ControlWordsGoAsTheyAre) {
    modem_->Detect(1, 1);
    TakeWire();
    EXPECT_EQ(modem_->WriteControlWord(7, 0x0123), 1u);
    EXPECT_EQ(Drain(), (Wire{"W23=123"}));
    modem_->ReadControlWord(0);
    EXPECT_EQ(Drain(), (Wire{"R23"}));
    // The read brought back the word written last, and the mirror keeps it.
    EXPECT_EQ(queue_->Mirror(SGS7554_CODEC_CONTROL), 0x123);
    ULONG set = 0, clear = 0;
    modem_->AdjustConnectionBit(true, false, &set, &clear);
    EXPECT_EQ(clear, CODEC_CONNECTION_BIT);
    modem_->AdjustConnectionBit(true, true, &set, &clear);
    EXPECT_EQ(set, CODEC_CONNECTION_BIT);
    // Bit 1 of word 0 is set and cleared without touching the shadow.
    modem_->SetRate(9600, 0);
    // 0x3C0 becomes 0x3C2 and returns to 0x3C0. The shadow stays at 0x3C0 throughout, so a later
    // rate or gain word does not carry the bit along.
    modem_->SetControlBit1();
    modem_->ClearControlBit1();
    EXPECT_EQ(Drain(), (Wire{"W23=3C0", "W23=3C2", "W23=3C0"}));
    EXPECT_EQ(modem_->Shadow(), 0x3C0);
}

// The cases build on each other: a period is computed from the rate set before it, and a gain
// changes the word left by the previous case. Moving or dropping a case changes the words expected
// after it.
TEST_F(Codec, RatesGainsAndPeriods) {
    modem_->Detect(1, 1);
    TakeWire();
    TestTraceLines trace;
    // The level is raised before the cases run, as the lines looked up after the loop are written
    // during them.
    modem_->m_Trace.m_Level = 2;
    struct Case {
        const char* what;
        // The calls are stored and run one by one in the loop, not while the table is built. The
        // period calls answer 0 through the comma operator, so for them only the wire is a real
        // check.
        std::function<ULONG()> op;
        ULONG answer;
        Wire wire;
    };
    auto& m = *modem_;
    // The period register holds the samples per period less one: 100 ms at 8000 is 800 - 1 =
    // 0x31F, and 2 ms at 9600 is 19.2, cut to 19, less one = 0x12. A period of 0 stays 0. In the
    // control word, Rx 60 sets bit 2 (3C0 to 3C4) and Tx -60 clears bit 6 (3C4 to 384). Values
    // outside a range write nothing.
    const Case cases[] = {
        {"8000", [&] { return ULONG{m.SetRate(8000, 0)}; }, 1, {"W23=3C8"}},
        {"100 ms at 8000", [&] { return m.SetPTCPeriod(100), 0u; }, 0, {"W4=31F"}},
        {"16000", [&] { return ULONG{m.SetRate(16000, 0)}; }, 1, {"W23=3F0"}},
        {"attenuation and gain in", [&] { return ULONG{m.SetRate(9600, 3)}; }, 1, {"W23=384"}},
        {"9600", [&] { return ULONG{m.SetRate(9600, 0)}; }, 1, {"W23=3C0"}},
        {"unsupported rate", [&] { return ULONG{m.SetRate(11025, 0)}; }, 0, {}},
        {"9600 again", [&] { return ULONG{m.SetRate(9600, 0)}; }, 1, {"W23=3C0"}},
        {"no period", [&] { return m.SetPTCPeriod(0), 0u; }, 0, {"W4=0"}},
        {"2 ms", [&] { return m.SetPTCPeriod(2), 0u; }, 0, {"W4=12"}},
        {"5 ms", [&] { return m.SetPTCPeriod(5), 0u; }, 0, {"W4=2F"}},
        {"10 ms", [&] { return m.SetPTCPeriod(10), 0u; }, 0, {"W4=5F"}},
        {"Rx 60", [&] { return m.SetPGAValue(PGA_RX, 60); }, 1, {"W23=3C4"}},
        {"Tx -60", [&] { return m.SetPGAValue(PGA_TX, -60); }, 1, {"W23=384"}},
        {"Tx 30 out of range", [&] { return m.SetPGAValue(PGA_TX, 30); }, 0, {}},
        {"Rx 61 out of range", [&] { return m.SetPGAValue(PGA_RX, 61); }, 0, {}},
        {"index 2", [&] { return m.SetPGAValue(2, 0); }, 0, {}},
        {"Tx 0", [&] { return m.SetPGAValue(PGA_TX, 0); }, 1, {"W23=3C4"}},
        {"Rx 0", [&] { return m.SetPGAValue(PGA_RX, 0); }, 1, {"W23=3C0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), c.answer);
        EXPECT_EQ(Drain(), c.wire);
    }
    EXPECT_TRUE(trace.Has("K7550CodecInterface::SetPTCPeriod(5)"));
    EXPECT_TRUE(trace.Has("K7550CodecInterface::SetPGAValue(Tx, 30)"));
    EXPECT_TRUE(trace.Has("K7550CodecInterface::WriteControlWord(0,3c4) returns 1"));
    // The refused 11025 did not replace the rate in use.
    EXPECT_EQ(m.Rate(), 9600u);
    // Gains as the shadow holds them.
    m.SetPGAValue(PGA_RX, 60);
    m.SetPGAValue(PGA_TX, -60);
    EXPECT_EQ(m.GetPGAValue(PGA_RX), 60);
    EXPECT_EQ(m.GetPGAValue(PGA_TX), -60);
    EXPECT_EQ(m.GetPGAValue(2), PGA_UNSET);
    // A range word packs min, max and step at bits 0, 11 and 22, each bound as a 10-bit magnitude
    // with its sign above it. Rx is 0 to 60, and Tx is -60 to 0, hence the sign at bit 10.
    EXPECT_EQ(m.GetRangeWord(PGA_RX), 60u << 11 | 60u << 22);
    EXPECT_EQ(m.GetRangeWord(PGA_TX), 60u | 1u << 10 | 60u << 22);
    EXPECT_EQ(m.GetRangeWord(2), 0u);
    // The two gain words are cleared from the log, or the empty check below would find them.
    Drain();
    // A gone device takes no rate or gain words and no power changes.
    m.SetDeviceGone(1);
    // A rate is still accepted on a gone device, while a gain is refused; neither reaches the
    // wire.
    EXPECT_TRUE(m.SetRate(8000, 0));
    EXPECT_EQ(m.SetPGAValue(PGA_RX, 0), 0u);
    m.Power(1);
    EXPECT_TRUE(Drain().empty());
    // The voice port takes 8000 only; its period goes to SSI_COUNTER.
    EXPECT_FALSE(voice_->SetRate(9600, 0));
    // The refused rate leaves the voice port with none, so the period below uses the 8000 set
    // after it: 80 - 1 = 0x4F.
    EXPECT_EQ(voice_->Rate(), 0u);
    EXPECT_TRUE(voice_->SetRate(8000, 0));
    voice_->SetPTCPeriod(10);
    EXPECT_EQ(Drain(), (Wire{"W6=4F"}));
    EXPECT_EQ(voice_->BytesPerSample(), 1u);
    EXPECT_EQ(m.BytesPerSample(), 2u);
}

// The two ports share registers 3, 25 and 26, and each write must carry the other port's part
// along unchanged. The order of the cases therefore matters, as each expected word contains what
// earlier ones left.
TEST_F(Codec, FifoLimitsMaskFlagsRhomAndPowerPerPort) {
    // The writes are composed from the mirror, so it is filled from the adapter before the first
    // of them.
    queue_->ReadAll();
    Drain();  // the mirror as the adapter holds it
    struct Case {
        const char* what;
        std::function<void()> op;
        Wire wire;
    };
    auto& m = *modem_;
    auto& v = *voice_;
    // In registers 25 and 26 the modem has the high byte and the voice port the low one: 200 is
    // cut to 7F, 58 is 3A, and RHOM is the top bit of each byte. In the mask register, flag bits 0
    // to 3 sit at bits 4 to 7 for the modem and 0 to 3 for voice, bit 4 at 12 and 8. So modem 0x1F
    // gives 10F0, and voice 0x14 adds 0x104 for 11F4.
    const Case cases[] = {
        {"modem limits cut to 127",
         [&] { m.SetFifoLimits(200, 58); },
         {"W25=7F00", "R25", "W26=3A00", "R26"}},
        {"voice limits", [&] { v.SetFifoLimits(32, 200); }, {"W25=7F20", "R25", "W26=3A7F", "R26"}},
        {"modem mask", [&] { m.SetFIFOInterruptsMask(0x1F); }, {"W3=10F0", "R3"}},
        {"voice mask keeps the modem's", [&] { v.SetFIFOInterruptsMask(0x14); }, {"W3=11F4", "R3"}},
        {"modem mask again", [&] { m.SetFIFOInterruptsMask(CODEC_FIFO_PERIOD); }, {"W3=184", "R3"}},
        {"modem RHOM", [&] { m.SetRHOM(1); }, {"W26=BA7F", "R26"}},
        {"voice RHOM", [&] { v.SetRHOM(1); }, {"W26=BAFF", "R26"}},
        {"modem RHOM off", [&] { m.SetRHOM(0); }, {"W26=3AFF", "R26"}},
        {"modem power", [&] { m.Power(1); }, {"W1=1", "R1"}},
        {"modem power again (forced)", [&] { m.Power(1); }, {"W1=1", "R1"}},
        {"voice power", [&] { v.Power(1); }, {"W2=21", "R2"}},
        {"both off", [&] { m.Power(0), v.Power(0); }, {"W1=0", "R1", "W2=0", "R2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.op();
        EXPECT_EQ(Drain(), c.wire);
    }
    struct Flags {
        ULONG raw, modem, voice;
    };
    // This is the mask layout read backwards: 0x01FF has the modem's four low flags but not bit
    // 12, so the modem sees 0x0F and voice 0x1F. In 0x40021000 the bits above 12 are ignored.
    const Flags flags[] = {
        {0x0010, CODEC_FIFO_ABOVE_LOW, 0},
        {0x10F0, 0x1F, 0},
        {0x01FF, 0x0F, 0x1F},
        {0x40021000, CODEC_FIFO_ABOVE_HIGH, 0},
    };
    for (const Flags& f : flags) {
        EXPECT_EQ(m.TranslateInterruptFlags(f.raw), f.modem) << std::hex << f.raw;
        EXPECT_EQ(v.TranslateInterruptFlags(f.raw), f.voice) << std::hex << f.raw;
    }
    // The plain interface does nothing and answers 0.
    KCodecInterface none(queue_.get(), 3);
    // An unset gain is told apart from a gain of 0 by its own value.
    EXPECT_EQ(none.GetPGAValue(PGA_RX), PGA_UNSET);
    EXPECT_EQ(none.TranslateInterruptFlags(0xFFFF), 0u);
    none.Power(1);
    none.SetFifoLimits(1, 2);
    EXPECT_TRUE(Drain().empty());
}

// A bound must fit a 10-bit magnitude, so 1023 passes and 1024 does not. Max may not lie below
// min, and the step may be neither negative nor larger than the span: 60 passes for 0 to 60, 61
// fails.
TEST(PGAGainRange, AcceptsOnlySoundRanges) {
    struct Case {
        LONG min, max, step;
        bool ok;
    };
    const Case cases[] = {
        {0, 60, 60, true},    {-60, 0, 60, true},  {-1023, 1023, 1023, true},
        {-1024, 0, 1, false}, {0, 1024, 1, false}, {0, 60, 61, false},
        {10, 0, 0, false},    {0, 60, -1, false},  {0, 1023, 1024, false},
    };
    for (const Case& c : cases) {
        KPGAGainRange r;
        EXPECT_EQ(r.SetPGARange(PGA_TX, c.min, c.max, c.step) != 0, c.ok)
            << c.min << " " << c.max << " " << c.step;
        // After a refused range even 0 counts as out of range, so a failed set-up cannot let a
        // gain through.
        EXPECT_EQ(r.IsPGAValueInRange(PGA_TX, 0) != 0, c.ok && c.min <= 0 && 0 <= c.max);
    }
    // Negative bounds are stored as magnitude and sign, not in two's complement: -1023 is 0x3FF
    // with bit 10, and -1 is 1 at bit 11 with bit 21.
    EXPECT_EQ(KPGAGainRange::PackRange(-1023, -1, 5),
              0x3FFu | 1u << 10 | 1u << 11 | 1u << 21 | 5u << 22);
}

}  // namespace
