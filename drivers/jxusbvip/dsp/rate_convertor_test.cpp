#include "drivers/jxusbvip/dsp/rate_convertor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"

namespace {

std::vector<int16_t> Noise(size_t n, uint32_t seed, int amplitude = 12000) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> v(n);
    for (auto& s : v) s = static_cast<int16_t>(d(rng));
    return v;
}

// Feeds src in blocks of the given sizes (cycled) with ample room each time.
std::vector<int16_t> Convert(RateConvertor* rc, const std::vector<int16_t>& src,
                             const std::vector<ULONG>& blocks) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(64 * 1024);
    size_t at = 0;
    for (size_t b = 0; at < src.size(); ++b) {
        ULONG n = std::min<ULONG>(blocks[b % blocks.size()], static_cast<ULONG>(src.size() - at));
        ULONG produced = static_cast<ULONG>(buf.size());
        RateConvertor_Process(rc, src.data() + at, n, buf.data(), &produced);
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
        at += n;
    }
    return out;
}

TEST(RateConvertor, GetModeReducesThePairAndSearchesTheTable) {
    struct Case {
        ULONG in, out;
        int mode;
    } cases[] = {
        {16000, 9600, 20}, {9600, 16000, 21},  {9600, 9600, 24},   {11025, 9600, 25},
        {8000, 9600, 2},   {9600, 8000, 3},    {9600, 48000, 6},   {48000, 9600, 7},
        {8000, 48000, 4},  {48000, 16000, 23}, {16000, 48000, 22}, {44100, 48000, 25},
        {0, 8000, 25},     {8000, 0, 25},      {0, 0, 25},         {1, 1, 24},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RateConvertor_GetMode(c.in, c.out), c.mode) << c.in << " -> " << c.out;
    }
    // Every row is found from its own ratio, whatever the common factor.
    for (int mode = 2; mode <= 23; ++mode) {
        const RateConvertorMode* row = RateConvertor_GetModeRow(mode);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(RateConvertor_GetMode(row->M * 1600u, row->L * 1600u), mode);
    }
}

TEST(RateConvertor, CreatesOnlyModesWithAConversion) {
    for (int mode = 2; mode <= 24; ++mode) {
        RateConvertor* rc = RateConvertor_Create(mode);
        ASSERT_NE(rc, nullptr) << mode;
        EXPECT_EQ(rc->kind, mode == 24 ? kRateConvertorKindCopy : kRateConvertorKindPolyphase);
        EXPECT_EQ(rc->state == nullptr, mode == 24);
        RateConvertor_Destroy(rc);
    }
    std::vector<std::string> lines;
    mirel::trace::SetCaptureSink([&](const char* line) { lines.emplace_back(line); });
    for (int mode : {-1, 0, 1, 25, 26, 999, 1000}) {
        EXPECT_EQ(RateConvertor_Create(mode), nullptr) << mode;
    }
    mirel::trace::SetCaptureSink({});
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[3].find("ERROR: RateConvertor_Create: no conversion for mode 25"),
              std::string::npos)
        << lines[3];
    RateConvertor_Destroy(nullptr);
}

TEST(RateConvertor, CopyStopsAtTheRoom) {
    RateConvertor* rc = RateConvertor_Create(RateConvertor_GetMode(9600, 9600));
    ASSERT_NE(rc, nullptr);
    auto src = Noise(10, 1);
    std::vector<int16_t> dst(12, 0x5A5A);
    ULONG room = 4;
    RateConvertor_Process(rc, src.data(), 10, dst.data(), &room);
    EXPECT_EQ(room, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[i], src[i]);
    for (int i = 4; i < 12; ++i) EXPECT_EQ(dst[i], 0x5A5A);
    room = 12;
    RateConvertor_Process(rc, src.data(), 10, dst.data(), &room);
    EXPECT_EQ(room, 10u);
    RateConvertor_Destroy(rc);
}

// Each pair of the data path converts one 10 ms block into one 10 ms block
// on every call, the phase carried from call to call.
TEST(RateConvertor, TenMillisecondBlocksStayTenMilliseconds) {
    struct Case {
        ULONG in, out;
    } cases[] = {{9600, 16000}, {16000, 9600}, {8000, 9600},
                 {9600, 8000},  {9600, 48000}, {48000, 9600}};
    for (const auto& c : cases) {
        RateConvertor* rc = RateConvertor_Create(RateConvertor_GetMode(c.in, c.out));
        ASSERT_NE(rc, nullptr);
        const ULONG in_block = c.in / 100, out_block = c.out / 100;
        auto src = Noise(in_block * 60, c.in);
        std::vector<int16_t> dst(out_block + 1, 0x7777);
        for (int call = 0; call < 60; ++call) {
            ULONG room = out_block;  // exactly the block: never more is written
            RateConvertor_Process(rc, src.data() + call * in_block, in_block, dst.data(), &room);
            EXPECT_EQ(room, out_block) << c.in << " -> " << c.out << " call " << call;
            EXPECT_EQ(dst[out_block], 0x7777);
        }
        RateConvertor_Destroy(rc);
    }
}

// Splitting the input into blocks of any sizes gives the output of one long
// call, in every mode: nothing is lost or doubled at a join.
TEST(RateConvertor, BlockJoinsAreSeamlessInEveryMode) {
    auto src = Noise(4000, 7);
    const std::vector<std::vector<ULONG>> splits = {{1}, {7, 96, 3}, {160, 0, 480}, {13, 200, 59}};
    for (int mode = 2; mode <= 24; ++mode) {
        RateConvertor* whole = RateConvertor_Create(mode);
        ASSERT_NE(whole, nullptr);
        auto reference = Convert(whole, src, {4000});
        const RateConvertorMode* row = RateConvertor_GetModeRow(mode);
        EXPECT_NEAR(static_cast<double>(reference.size()), 4000.0 * row->L / row->M, 1.0) << mode;
        for (const auto& split : splits) {
            RateConvertor_Reset(whole);
            EXPECT_EQ(Convert(whole, src, split), reference) << "mode " << mode;
        }
        RateConvertor_Destroy(whole);
    }
}

// Room exhausted mid-block: nothing is written past it and the input left
// over is dropped.
TEST(RateConvertor, NeverWritesPastTheRoom) {
    for (int mode : {2, 6, 7, 21}) {
        RateConvertor* rc = RateConvertor_Create(mode);
        auto src = Noise(480, 3);
        std::vector<int16_t> dst(200, 0x1234);
        for (ULONG room : {0u, 1u, 17u}) {
            ULONG produced = room;
            RateConvertor_Process(rc, src.data(), 480, dst.data(), &produced);
            EXPECT_EQ(produced, room) << mode;
            for (size_t i = room; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0x1234) << mode;
        }
        RateConvertor_Destroy(rc);
    }
}

// A constant input settles at the phase gain: unity, one half for modes 18
// and 19, one third for mode 22.
TEST(RateConvertor, ConstantInputSettlesAtThePhaseGain) {
    std::vector<int16_t> dc(3000, 12000);
    for (int mode = 2; mode <= 24; ++mode) {
        RateConvertor* rc = RateConvertor_Create(mode);
        auto out = Convert(rc, dc, {100});
        double gain = mode == 18 || mode == 19 ? 0.5 : mode == 22 ? 1.0 / 3.0 : 1.0;
        for (size_t i = out.size() / 2; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], 12000 * gain, mode == 22 ? 40 : 2) << "mode " << mode << " " << i;
        }
        RateConvertor_Destroy(rc);
    }
}

TEST(RateConvertor, ResetStartsAgainFromSilence) {
    auto src = Noise(960, 11);
    RateConvertor* rc = RateConvertor_Create(21);
    auto first = Convert(rc, src, {96});
    RateConvertor_Reset(rc);
    EXPECT_EQ(Convert(rc, src, {96}), first);
    RateConvertor_Destroy(rc);
}

// The dot product saturates: a window of full-scale samples matching the
// taps' signs sums to more than 2^29 and gives 32767; the negated window
// gives -32768. Mode 23 has one phase of 120 taps and needs one input per
// three outputs, so the 121st input completes an output over inputs 2..121.
TEST(RateConvertor, DotProductClampsToSixteenBits) {
    const RateConvertorMode* row = RateConvertor_GetModeRow(23);
    ASSERT_EQ(row->L, 1);
    long sum_abs = 0;
    for (int k = 0; k < row->T; ++k) sum_abs += std::abs(row->coefficients[k]);
    ASSERT_GT(32767L * sum_abs, 1L << 29);
    for (int sign : {1, -1}) {
        std::vector<int16_t> src(121, 0);
        for (int k = 0; k < row->T; ++k) {
            int c = row->coefficients[k];
            src[1 + k] = static_cast<int16_t>(c == 0 ? 0 : (c > 0 ? sign : -sign) * 32767);
        }
        RateConvertor* rc = RateConvertor_Create(23);
        auto out = Convert(rc, src, {121});
        ASSERT_EQ(out.size(), 41u);
        EXPECT_EQ(out.back(), sign > 0 ? 32767 : -32768);
        RateConvertor_Destroy(rc);
    }
}

// The converter's arithmetic one output at a time, as the table defines it:
// the T newest inputs against the phase's taps, oldest first, the phase
// advancing by M and one input taken per L passed. It runs on to the last
// output its input allows; the converter may leave the last few for the
// next call.
std::vector<int16_t> DirectForm(int mode, const std::vector<int16_t>& src) {
    const RateConvertorMode* row = RateConvertor_GetModeRow(mode);
    std::vector<int16_t> window(static_cast<size_t>(row->T), 0);
    int phase = row->M % row->L;
    int need = row->M >= row->L ? 1 : 0;
    size_t at = 0;
    std::vector<int16_t> out;
    for (;;) {
        for (; need > 0; --need) {
            if (at == src.size()) return out;
            window.erase(window.begin());
            window.push_back(src[at++]);
        }
        uint32_t acc = 0;
        for (int k = 0; k < row->T; ++k) {
            acc += static_cast<uint32_t>(row->coefficients[phase * row->T + k] * window[k]);
        }
        const int32_t v = static_cast<int32_t>(acc) >> 14;
        out.push_back(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
        need = (phase + row->M) / row->L;
        phase = (phase + row->M) % row->L;
    }
}

// Every vector width gives the direct form's samples bit for bit, in every
// mode, on noise and on a full-scale square wave whose overshoot clamps.
TEST(RateConvertor, EveryVectorWidthGivesTheDirectFormExactly) {
    std::vector<int16_t> square(2000);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 3) % 2 ? 32767 : -32768;
    const std::vector<int16_t> inputs[] = {Noise(2000, 11), square};
    const RateConvertorKernel widest = RateConvertor_GetKernel();
    int clamped = 0;
    for (auto kernel :
         {RateConvertorKernel::Plain, RateConvertorKernel::Sse2, RateConvertorKernel::Avx2}) {
        if (!RateConvertor_SelectKernel(kernel)) continue;
        for (int mode = 2; mode <= 23; ++mode) {
            for (const auto& src : inputs) {
                const auto direct = DirectForm(mode, src);
                clamped += static_cast<int>(std::count(direct.begin(), direct.end(), 32767));
                RateConvertor* rc = RateConvertor_Create(mode);
                for (const auto& split : std::vector<std::vector<ULONG>>{{2000}, {7, 96, 3}}) {
                    RateConvertor_Reset(rc);
                    const auto out = Convert(rc, src, split);
                    const int L = RateConvertor_GetModeRow(mode)->L;
                    ASSERT_LE(out.size(), direct.size()) << "mode " << mode;
                    ASSERT_LT(direct.size() - out.size(), static_cast<size_t>(L))
                        << "mode " << mode;
                    EXPECT_TRUE(std::equal(out.begin(), out.end(), direct.begin()))
                        << "mode " << mode << " width " << static_cast<int>(kernel);
                }
                RateConvertor_Destroy(rc);
            }
        }
    }
    EXPECT_GT(clamped, 0);
    RateConvertor_SelectKernel(widest);
}

// The room reached mid-block, in every width and in each kind of loop (the
// telephone path's up-samplers and decimator, others): the call ends with the
// output that fills the room, the input after that output's window is
// dropped, and the next call goes on as if the block had ended there.
TEST(RateConvertor, RoomReachedMidBlockDropsTheRestOfTheBlock) {
    const auto first = Noise(480, 5), second = Noise(480, 6);
    const RateConvertorKernel widest = RateConvertor_GetKernel();
    for (auto kernel :
         {RateConvertorKernel::Plain, RateConvertorKernel::Sse2, RateConvertorKernel::Avx2}) {
        if (!RateConvertor_SelectKernel(kernel)) continue;
        for (int mode : {2, 4, 6, 7, 21, 23}) {
            const int L = RateConvertor_GetModeRow(mode)->L;
            for (ULONG room : {1u, 5u, 17u, 45u}) {
                RateConvertor* rc = RateConvertor_Create(mode);
                std::vector<int16_t> out(4096);
                ULONG made = room;
                RateConvertor_Process(rc, first.data(), 480, out.data(), &made);
                ASSERT_EQ(made, room);
                ULONG more = 4096 - room;
                RateConvertor_Process(rc, second.data(), 480, out.data() + room, &more);
                out.resize(room + more);
                RateConvertor_Destroy(rc);
                // The inputs taken: the fewest whose direct form fills the room.
                size_t lo = 0, hi = first.size();
                while (lo < hi) {
                    const size_t mid = (lo + hi) / 2;
                    const std::vector<int16_t> part(first.begin(), first.begin() + mid);
                    if (DirectForm(mode, part).size() >= room) {
                        hi = mid;
                    } else {
                        lo = mid + 1;
                    }
                }
                std::vector<int16_t> taken(first.begin(), first.begin() + lo);
                taken.insert(taken.end(), second.begin(), second.end());
                const auto direct = DirectForm(mode, taken);
                ASSERT_LE(out.size(), direct.size()) << "mode " << mode << " room " << room;
                ASSERT_LT(direct.size() - out.size(), static_cast<size_t>(L)) << "mode " << mode;
                EXPECT_TRUE(std::equal(out.begin(), out.end(), direct.begin()))
                    << "mode " << mode << " room " << room << " width " << static_cast<int>(kernel);
            }
        }
    }
    RateConvertor_SelectKernel(widest);
}

// A skipped block leaves the converter as converting it would, in every
// mode and whatever the block sizes: the same count, then the same samples.
TEST(RateConvertor, SkippingABlockLeavesWhatConvertingItWould) {
    const auto src = Noise(3000, 5);
    for (int mode = 2; mode <= 24; ++mode) {
        for (ULONG block : {1u, 7u, 96u, 480u}) {
            RateConvertor* converted = RateConvertor_Create(mode);
            RateConvertor* skipped = RateConvertor_Create(mode);
            ASSERT_NE(skipped, nullptr);
            std::vector<int16_t> a(4000), b(4000);
            size_t at = 0;
            for (int call = 0; at + block <= src.size() && call < 40; ++call, at += block) {
                ULONG made = static_cast<ULONG>(a.size()), counted = made;
                RateConvertor_Process(converted, src.data() + at, block, a.data(), &made);
                if (call % 3 == 1) {
                    RateConvertor_Skip(skipped, src.data() + at, block, &counted);
                } else {
                    RateConvertor_Process(skipped, src.data() + at, block, b.data(), &counted);
                    ASSERT_TRUE(std::equal(a.begin(), a.begin() + made, b.begin()))
                        << "mode " << mode << " block " << block << " call " << call;
                }
                ASSERT_EQ(made, counted) << "mode " << mode << " block " << block;
            }
            RateConvertor_Destroy(converted);
            RateConvertor_Destroy(skipped);
        }
    }
    ULONG room = 5;
    RateConvertor* copy = RateConvertor_Create(kRateConvertorModeCopy);
    RateConvertor_Skip(copy, src.data(), 9, &room);
    EXPECT_EQ(room, 5u);
    RateConvertor_Skip(copy, nullptr, 9, &room);
    EXPECT_EQ(room, 0u);
    RateConvertor_Destroy(copy);
}

TEST(RateConvertor, ToleratesMissingArguments) {
    RateConvertor* rc = RateConvertor_Create(2);
    int16_t s[4] = {};
    ULONG room = 4;
    RateConvertor_Process(nullptr, s, 4, s, &room);
    EXPECT_EQ(room, 0u);
    room = 4;
    RateConvertor_Process(rc, nullptr, 4, s, &room);
    EXPECT_EQ(room, 0u);
    RateConvertor_Process(rc, s, 4, s, nullptr);
    RateConvertor_Destroy(rc);
}

}  // namespace
