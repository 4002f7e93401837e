/*
 * Checks the caller-ID generator both as message bytes and as rendered samples. The tests apply
 * settings where they need them, ask for one of the three renderings (type 1, the type 2 alert,
 * the type 2 message) and then inspect the sample buffer or, through PlainMessage and Records, the
 * message behind it. The renderings share one sample buffer, one sample count and one FSK
 * oscillator, so each replaces the result of the one before, and several tests rely on that order.
 * The last test counts driver pool blocks around creation and destruction.
 */
#include "drivers/jxusbvip/dsp/caller_id.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/pattern_gen.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The stream keeps each byte with its bits reversed, so reversing them again gives the values as
// the message defines them. A missing stream gives an empty vector.
std::vector<uint8_t> PlainMessage(const CallerId* cid) {
    std::vector<uint8_t> out;
    const uint8_t* m = GetStream(cid->streamGen);
    if (m == nullptr) return out;
    for (uint32_t i = 0; i < GetStreamLength(cid->streamGen); ++i) out.push_back(ReverseBits(m[i]));
    return out;
}

// The records of a plain message: type -> value.
std::vector<std::pair<int, std::string>> Records(const std::vector<uint8_t>& m) {
    std::vector<std::pair<int, std::string>> out;
    // Skips the message type and length; the loop bound keeps the checksum out. In the 17-byte
    // default message the records start at 2, 4 and 6, and the step from 6 over 2 + 8 bytes lands
    // on 16, the checksum, which ends the loop.
    size_t i = 2;
    while (i + 1 < m.size() - 1) {
        const int type = m[i], length = m[i + 1];
        out.emplace_back(type, std::string(m.begin() + i + 2, m.begin() + i + 2 + length));
        i += 2 + length;
    }
    return out;
}

// gtest builds a new fixture for each test, so a standard, level or text set by one test does not
// reach the next.
struct CallerIdTest : ::testing::Test {
    void SetUp() override { cid = CreateCallerId(9600); }
    void TearDown() override { DestroyCallerId(cid); }
    CallerId* cid = nullptr;
};

TEST_F(CallerIdTest, FreshGeneratorSendsTheDefaultTime) {
    ASSERT_NE(cid, nullptr);
    EXPECT_EQ(GetCallerIdNumOfSamples(cid), 0);
    EXPECT_EQ(cid->amplitude, 5000);
    EXPECT_EQ(GenerateCallerIdType1Buffer(cid, 9600), 5376);
    // Type 0x80, then 14 bytes of records: an empty number (2), an empty name (7) and the time (1)
    // with eight digits. The last byte brings the sum to a multiple of 256: the others add up to
    // 568, which is 56 modulo 256, and 56 + 0xC8 (200) is 256.
    EXPECT_EQ(PlainMessage(cid),
              (std::vector<uint8_t>{0x80, 0x0E, 0x02, 0x00, 0x07, 0x00, 0x01, 0x08, 0x30, 0x34,
                                    0x30, 0x35, 0x30, 0x39, 0x30, 0x36, 0xC8}));
    EXPECT_EQ(GetCallerIdNumOfSamples(cid), 5376);  // 84 encoded bytes, 64 samples each
    EXPECT_EQ(GenerateCallerIdType2SecondBuffer(cid, 9600), 2112);  // 33 bytes
    EXPECT_EQ(GetCallerIdSamplesBuffer(cid), cid->samples);
}

TEST_F(CallerIdTest, StandardSelectsTheFrequencyPair) {
    // Both 1 and 7 are here because any nonzero standard selects the second pair; the final 0
    // shows that the choice can be taken back.
    struct Case {
        uint32_t standard;
        int32_t mark, space;
    } cases[] = {{0, 1200, 2200}, {1, 1300, 2100}, {7, 1300, 2100}, {0, 1200, 2200}};
    for (const Case& c : cases) {
        UpdateCallerIdStandard(cid, c.standard);
        EXPECT_EQ(cid->fsk->freq1, c.mark);
        // The alert changes the oscillator; the next FSK rendering restores the pair.
        GenerateCallerIdType2FirstBuffer(cid, 9600);
        GenerateCallerIdType1Buffer(cid, 9600);
        EXPECT_EQ(cid->fsk->freq1, c.mark) << c.standard;
        EXPECT_EQ(cid->fsk->freq2, c.space) << c.standard;
        // The 180 mark bits after the 300 seizure bits are one steady tone at
        // the mark frequency: samples 2400..3839 at 9600 Hz.
        const int16_t* s = GetCallerIdSamplesBuffer(cid);
        // Correlates the samples with a cosine and a sine at the mark frequency, so the unknown
        // phase drops out of the hypotenuse. The 1440 samples hold whole periods of either mark
        // tone, 180 at 1200 Hz and 195 at 1300 Hz, so 2 / 1440 times the hypotenuse is the tone's
        // peak.
        double re = 0, im = 0, energy = 0;
        for (int i = 2400; i < 3840; ++i) {
            re += s[i] * std::cos(2 * kPi * c.mark * i / 9600.0);
            im += s[i] * std::sin(2 * kPi * c.mark * i / 9600.0);
            energy += static_cast<double>(s[i]) * s[i];
        }
        const double amplitude = 2 * std::hypot(re, im) / 1440;
        EXPECT_NEAR(amplitude, 5000, 50) << c.standard;
        // A sine of peak A has a mean square of A * A / 2. Matching this as well as the
        // correlation leaves no room for a second tone of any size.
        EXPECT_NEAR(energy / 1440, 5000.0 * 5000 / 2, 5000.0 * 5000 / 2 * 0.02);
    }
}

TEST_F(CallerIdTest, AlertIsTwoTonePairsWithRunningPhase) {
    ASSERT_EQ(GenerateCallerIdType2FirstBuffer(cid, 9600), 2208);
    const int16_t* s = GetCallerIdSamplesBuffer(cid);
    // Phases in hertz-samples of each component.
    auto model = [](long p1, long p2) {
        // Hertz-samples divided by the rate are cycles, so a change of frequency only changes the
        // step and the phase carries on.
        return 10000 * std::sin(2 * kPi * p1 / 9600.0) + 10000 * std::sin(2 * kPi * p2 / 9600.0);
    };
    for (long i = 0; i < 1440; ++i) ASSERT_NEAR(s[i], model(425 * (i + 1), 475 * (i + 1)), 60) << i;
    // The second pair starts from the phases the first pair reached after 1440 samples, 63.75 and
    // 71.25 cycles. Starting again from zero would be a quarter cycle off in both tones and fail
    // here.
    for (long k = 0; k < 768; ++k)
        ASSERT_NEAR(s[1440 + k], model(1440 * 425 + 2750 * (k + 1), 1440 * 475 + 2130 * (k + 1)),
                    60)
            << k;
    CallerId* wide = CreateCallerId(16000);
    // The alert lasts 150 ms + 80 ms, so 16000 samples per second give 230 * 16 = 3680.
    EXPECT_EQ(GenerateCallerIdType2FirstBuffer(wide, 16000), 3680);
    DestroyCallerId(wide);
}

TEST_F(CallerIdTest, AmplitudePerType) {
    auto peak = [&] {
        int p = 0;
        for (int i = 0; i < GetCallerIdNumOfSamples(cid); ++i)
            p = std::max(p, std::abs(static_cast<int>(cid->samples[i])));
        return p;
    };
    // The level set here applies to type 1 only: the type 2 message keeps its peak of 16000.
    // Rendering type 2 first also shows that it does not overwrite the stored 7000.
    UpdateCallerIdAmplitude(cid, 7000);
    GenerateCallerIdType2SecondBuffer(cid, 9600);
    EXPECT_EQ(cid->fsk->amplitude1, 16000);
    EXPECT_NEAR(peak(), 16000, 160);
    GenerateCallerIdType1Buffer(cid, 9600);
    EXPECT_EQ(cid->fsk->amplitude1, 7000);
    EXPECT_NEAR(peak(), 7000, 70);
}

// Texts from outside are cut to the field bounds; all three parameters then
// always fit into one message.
TEST_F(CallerIdTest, FieldsAreBounded) {
    // Each text is longer than its field: 40 characters are cut to 20, 300 to 50 and 16 to the
    // first 8.
    const std::string longNumber(40, '9'), longName(300, 'N'), longTime = "0102030405060708";
    struct Case {
        const char* number;
        const char* name;
        const char* time;
        std::string expectNumber, expectName, expectTime;
    } cases[] = {
        {"", "", "", "", "", ""},
        {nullptr, nullptr, nullptr, "", "", ""},
        {"5551234", "Alexandra Richardson", "12312359", "5551234", "Alexandra Richardson",
         "12312359"},
        {longNumber.c_str(), longName.c_str(), longTime.c_str(), std::string(20, '9'),
         std::string(50, 'N'), "01020304"},
    };
    for (const Case& c : cases) {
        UpdateCallerIdNumber(cid, c.number);
        UpdateCallerIdName(cid, c.name);
        UpdateCallerIdTime(cid, c.time);
        ASSERT_GT(GenerateCallerIdType1Buffer(cid, 9600), 0);
        const auto records = Records(PlainMessage(cid));
        // Empty and null texts still give a record, with length 0, so the count stays at three.
        // The assertion stops the test before the indexing below.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0], std::make_pair(2, c.expectNumber));
        EXPECT_EQ(records[1], std::make_pair(7, c.expectName));
        EXPECT_EQ(records[2], std::make_pair(1, c.expectTime));
    }
    // A field that fills its bound without a terminator is read no further.
    char unterminated[kCallerIdMaxNumber];
    std::memset(unterminated, '7', sizeof(unterminated));
    UpdateCallerIdNumber(cid, unterminated);
    EXPECT_EQ(cid->number->length, kCallerIdMaxNumber);
}

TEST_F(CallerIdTest, NothingIsRenderedWhenNoParameterFitsOrTheBufferIsTooSmall) {
    GenerateCallerIdType1Buffer(cid, 9600);
    ASSERT_GT(GetCallerIdNumOfSamples(cid), 0);
    // Parameters that bypass the bounds: none fits into a message.
    const std::string huge(256, 'h');
    // Writes the parameter streams directly, since the UpdateCallerId functions would cut the
    // text. A length of 256 is one more than a record's length byte can express.
    ResetPrmStream(cid->number, PRM_NUMBER, 256, huge.data());
    ResetPrmStream(cid->name, PRM_NAME, 256, huge.data());
    ResetPrmStream(cid->dateTime, PRM_DATE_TIME, 256, huge.data());
    EXPECT_EQ(GenerateCallerIdType1Buffer(cid, 9600), 0);
    EXPECT_EQ(GetCallerIdNumOfSamples(cid), 0);
    EXPECT_EQ(GenerateCallerIdType2SecondBuffer(cid, 9600), 0);
    // A rate whose rendering would overflow the sample buffer.
    UpdateCallerIdNumber(cid, "5551234");
    UpdateCallerIdName(cid, "");
    UpdateCallerIdTime(cid, "01010101");
    // The texts are short again, so the rate alone makes this rendering fail. The count must read
    // 0, not the size of an earlier rendering.
    EXPECT_EQ(GenerateCallerIdType1Buffer(cid, 200000), 0);
    EXPECT_EQ(GetCallerIdNumOfSamples(cid), 0);
    EXPECT_EQ(GenerateCallerIdType2FirstBuffer(cid, 500000), 0);
    EXPECT_EQ(GetCallerIdNumOfSamples(cid), 0);
    // A refused rendering leaves the generator usable at a rate that fits.
    EXPECT_GT(GenerateCallerIdType1Buffer(cid, 9600), 0);
}

// Every record the generators create comes from the driver pool and goes
// back with them.
TEST(SignalGenerators, DestroyReleasesEveryBlock) {
    // Only differences from this count are compared, so blocks held elsewhere do not matter.
    const ULONG before = SDCountUnfreedBlocks();
    CallerId* cid = CreateCallerId(9600);
    PatternGen* patterns = InitializePatternGen(nullptr, 9600);
    ASSERT_NE(cid, nullptr);
    ASSERT_NE(patterns, nullptr);
    EXPECT_EQ(SDCountUnfreedBlocks(), before + 6 + 1 + 3);  // caller ID: 7, patterns: 3
    DestroyCallerId(cid);
    DestroyPatternGen(patterns);
    EXPECT_EQ(SDCountUnfreedBlocks(), before);
}

}  // namespace
