// Caller-ID message encoding: parameters, the multiple-data message and its
// start-stop framing.
#include "drivers/jxusbvip/dsp/stream_generator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/prm_stream.h"
#include "drivers/jxusbvip/dsp/start_stop_encoder.h"

namespace {

// The message in plain bit order.
std::vector<uint8_t> Plain(const StreamGenerator* g) {
    std::vector<uint8_t> out;
    const uint8_t* m = GetStream(g);
    // GetStreamLength is 3 even while GetStream returns null, so the length cannot stand in for
    // this check.
    if (m == nullptr) return out;
    for (uint32_t i = 0; i < GetStreamLength(g); ++i) out.push_back(ReverseBits(m[i]));
    return out;
}

PrmStream Param(uint32_t type, const std::string& value) {
    PrmStream p{};
    ResetPrmStream(&p, type, static_cast<uint32_t>(value.size()), value.data());
    return p;
}

// Each test gets its own freshly reset generator; a test that builds several messages resets it in
// between.
struct Encoding : ::testing::Test {
    void SetUp() override { gen = InitializeStreamGenerator(nullptr); }
    void TearDown() override { DestroyStreamGenerator(gen); }
    StreamGenerator* gen = nullptr;
};

TEST_F(Encoding, BitReversalTable) {
    EXPECT_EQ(ReverseBits(1), 128);
    EXPECT_EQ(ReverseBits(2), 64);
    EXPECT_EQ(ReverseBits(3), 192);
    // Reversing twice gives the byte back, which is why Plain can decode with the same function
    // that encoded.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(ReverseBits(ReverseBits(i)), i);
}

TEST_F(Encoding, KnownMessages) {
    EXPECT_EQ(GetStream(gen), nullptr);  // nothing added yet
    EXPECT_EQ(GetStreamLength(gen), 3u);
    const PrmStream empty[3] = {Param(PRM_NUMBER, ""), Param(PRM_NAME, ""),
                                Param(PRM_DATE_TIME, "")};
    EXPECT_EQ(AddParamsToStream(gen, empty, 3), 1);
    // The bytes before the checksum add up to 128 + 6 + 2 + 7 + 1 = 144, and 256 - 144 is 112, the
    // closing 0x70.
    EXPECT_EQ(Plain(gen),
              (std::vector<uint8_t>{0x80, 0x06, 0x02, 0x00, 0x07, 0x00, 0x01, 0x00, 0x70}));

    ResetStreamGenerator(gen);
    const PrmStream number = Param(PRM_NUMBER, "5551234");
    EXPECT_EQ(AddParamsToStream(gen, &number, 1), 1);
    // Here the sum is 507, or 251 modulo 256, which leaves 5 for the checksum.
    EXPECT_EQ(Plain(gen), (std::vector<uint8_t>{0x80, 0x09, 0x02, 0x07, 0x35, 0x35, 0x35, 0x31,
                                                0x32, 0x33, 0x34, 0x05}));
}

TEST_F(Encoding, ChecksumMakesTheMessageSumToZero) {
    for (int n = 0; n < 40; ++n) {
        ResetStreamGenerator(gen);
        // The lengths vary separately, the number's wrapping at 21. The date and time digits alone
        // add up to 410, so the 8-bit sum overflows in every round.
        const PrmStream params[3] = {Param(PRM_NUMBER, std::string(n % 21, '0' + n % 10)),
                                     Param(PRM_NAME, std::string(n, 'A' + n % 26)),
                                     Param(PRM_DATE_TIME, "12312359")};
        ASSERT_EQ(AddParamsToStream(gen, params, 3), 1);
        const std::vector<uint8_t> m = Plain(gen);
        // The 6 are the type and length bytes of three records, the 3 the message's own type,
        // length and checksum.
        ASSERT_EQ(m.size(), 3u + 6 + n % 21 + n + 8);
        EXPECT_EQ(m[1], m.size() - 3);
        unsigned sum = 0;
        for (uint8_t b : m) sum += b;
        EXPECT_EQ(sum % 256, 0u) << n;
    }
}

TEST_F(Encoding, ARecordThatDoesNotFitIsLeftOutWithTheOnesAfterIt) {
    // 253 bytes of records, then one of exactly 2 more (L = 255) fits, and
    // nothing after it does.
    const PrmStream big = Param(PRM_NAME, std::string(251, 'x'));
    ASSERT_EQ(AddParamsToStream(gen, &big, 1), 1);
    const std::vector<uint8_t> before = Plain(gen);
    const PrmStream tooBig[2] = {Param(PRM_NUMBER, "1"), Param(PRM_DATE_TIME, "")};
    // The record for "1" takes 3 bytes, and 253 + 3 = 256 is one too many. Adding stops there, so
    // the second parameter is not tried.
    EXPECT_EQ(AddParamsToStream(gen, tooBig, 2), 0);
    // Equal bytes include the length and checksum, so a refusal must come before the sum is
    // touched.
    EXPECT_EQ(Plain(gen), before);
    const PrmStream fits[2] = {Param(PRM_DATE_TIME, ""), Param(PRM_NUMBER, "")};
    EXPECT_EQ(AddParamsToStream(gen, fits, 2), 0);  // the first fits, the second not
    const std::vector<uint8_t> m = Plain(gen);
    EXPECT_EQ(m[1], 255);
    EXPECT_EQ(m.size(), 258u);
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    EXPECT_EQ(sum % 256, 0u);
}

TEST(PrmStream, ValuesAreCutToTheRecordAndWrittenAsRecords) {
    std::vector<uint8_t> big(300, 'z');
    PrmStream* p = InitializePrmStream(nullptr, PRM_NAME, 300, big.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetPrmStreamLength(p), 256u);
    ResetPrmStream(p, PRM_NUMBER, 3, "123");
    // The record fills five bytes; the sixth is compared as well, to see that it still holds 0.
    uint8_t record[8] = {};
    WritePrmRecord(p, record);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 6),
              (std::vector<uint8_t>{2, 3, '1', '2', '3', 0}));
    DestroyPrmStream(p);
    DestroyPrmStream(nullptr);
}

// An independent reader of the framed stream: preamble, then 10-bit frames
// (start 0, eight data bits, stop 1) that must carry the message bytes, then
// marks only.
void ExpectFraming(const std::vector<uint8_t>& out, const std::vector<uint8_t>& message, int mode) {
    // Bit 0 is the top bit of byte 0; bit 9 is byte 1 shifted right by 6.
    auto bit = [&](size_t i) { return (out[i / 8] >> (7 - i % 8)) & 1; };
    size_t i = 0;
    if (mode == CID_MODE_ON_HOOK) {
        // 37 bytes of 0x55 give 296 bits and the upper half of 0x5F four more. Its lower half
        // already counts towards the 180 marks.
        for (; i < 300; ++i) ASSERT_EQ(bit(i), static_cast<int>(i % 2)) << "seizure bit " << i;
    }
    const size_t marks = mode == CID_MODE_ON_HOOK ? 180 : 80;
    for (size_t k = 0; k < marks; ++k, ++i) ASSERT_EQ(bit(i), 1) << "mark " << k;
    for (size_t m = 0; m < message.size(); ++m) {
        ASSERT_EQ(bit(i++), 0) << "start bit of byte " << m;
        int value = 0;
        for (int b = 0; b < 8; ++b) value = (value << 1) | bit(i++);
        ASSERT_EQ(value, message[m]) << "byte " << m;
        ASSERT_EQ(bit(i++), 1) << "stop bit of byte " << m;
    }
    // Frames that end on a byte boundary, such as four bytes in 40 bits, still need a mark, so the
    // encoder adds a whole byte.
    ASSERT_LT(i, 8 * out.size()) << "at least one mark after the last stop bit";
    for (; i < 8 * out.size(); ++i) ASSERT_EQ(bit(i), 1) << "fill bit " << i;
    EXPECT_EQ(out.size() % 3, 0u);
}

TEST(StartStopEncoder, LengthsAndFraming) {
    StartStopEncoder* e = InitializeStartStopEncoder(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->markBits, 180u);
    // For 17 bytes on hook: 60 preamble bytes, then 170 bits filled up to 22 bytes, make 82,
    // padded to 84. Off hook the preamble is 10 bytes, so 32 becomes 33.
    struct Case {
        int length, mode, bytes;
    } cases[] = {{17, 1, 84}, {17, 2, 33}, {13, 1, 78}, {13, 2, 27},
                 {0, 1, 63},  {4, 2, 18},  {3, 2, 15}};
    for (const Case& c : cases) {
        std::vector<uint8_t> message(c.length);
        for (int i = 0; i < c.length; ++i) message[i] = static_cast<uint8_t>(37 * i + 11);
        std::vector<uint8_t> out(StartStopMaxOutput(c.length), 0xAA);
        EXPECT_EQ(e->process(message.data(), out.data(), c.length, c.mode), c.bytes)
            << c.length << " mode " << c.mode;
    }
    // Every length a message can have, both modes: exact framing, a multiple
    // of three bytes, within the documented maximum.
    for (int mode : {CID_MODE_ON_HOOK, CID_MODE_OFF_HOOK}) {
        // 258 is the longest message: 255 parameter bytes and the 3 around them.
        for (int length = 0; length <= 258; ++length) {
            std::vector<uint8_t> message(length);
            for (int i = 0; i < length; ++i) message[i] = static_cast<uint8_t>(i * 73 + mode);
            // The 16 spare bytes let a slightly too long result fail the length check instead of
            // running past the buffer. Zero fill makes a skipped byte show up as missing marks.
            std::vector<uint8_t> out(StartStopMaxOutput(length) + 16, 0x00);
            const int n = e->process(message.data(), out.data(), length, mode);
            ASSERT_LE(static_cast<uint32_t>(n), StartStopMaxOutput(length));
            out.resize(n);
            // A failed ASSERT in there leaves ExpectFraming alone; these loops go on with the next
            // length.
            ExpectFraming(out, message, mode);
        }
    }
    ResetStartStopEncoder(e);
    // process counts markBits down to 0, so 180 here comes from the reset.
    EXPECT_EQ(e->markBits, 180u);
    DestroyStartStopEncoder(e);
}

}  // namespace
