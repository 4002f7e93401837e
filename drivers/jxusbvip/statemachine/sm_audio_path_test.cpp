// The audio data path on the simulated card: stream formats, the softphone's
// and the IVR's playback and capture, the out-of-band digit overlay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "sim/card/sim_card.h"

namespace {

using mirel::sim::SimCard;

class AudioPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(1'000'000'000);
        SDAllocMainPool();
        sm_ = SM_Create(card_.Interface());
        ASSERT_NE(sm_, nullptr);
        traces_.Clear();
    }
    void TearDown() override {
        if (sm_) SM_Destroy(sm_);
    }
    size_t Count(const std::string& text) const { return traces_.Count(text); }
    // What waits in the softphone's playback channel (channel 9), all of it.
    std::vector<int16_t> Channel9() {
        ByteQueue* q = sm_->pAudioPlayBackQueue;
        const ULONG r = ByteQueue_ReadOffset(q), w = ByteQueue_WriteOffset(q);
        const ULONG bytes = w >= r ? w - r : w + q->size - r;
        std::vector<int16_t> out(bytes / 2);
        ByteQueue_Read(out.data(), bytes, q);
        return out;
    }
    // An active VoIP call with the telephone on the VoIP side.
    void ActiveVoipCall() {
        sm_->phoneConnection = PC_VOIP;
        sm_->callVoipState = CS_ActiveCall;
    }

    SimCard card_;
    StateMachine* sm_ = nullptr;
    TestTraceLines traces_;
};

TEST_F(AudioPathTest, StreamFormatRebuildsOnlyAChangedDirection) {
    RateConvertor* before = sm_->pRateConvertorSPAudioToProcess;
    ASSERT_NE(before, nullptr);
    sm_->SM_SetStreamFormat(1001, 0, 16000, 1);  // the rate it has
    EXPECT_EQ(Count("Rate Convertor initialized"), 0u);
    sm_->SM_SetStreamFormat(3000, 0, 8000, 1);  // not a stream of ours
    EXPECT_EQ(Count("Rate Convertor initialized"), 0u);

    sm_->SM_SetStreamFormat(1001, 0, 48000, 1);
    sm_->SM_SetStreamFormat(1001, 0, 8000, 0);
    sm_->SM_SetStreamFormat(2001, 0, 9600, 1);
    sm_->SM_SetStreamFormat(2001, 0, 8000, 0);
    EXPECT_TRUE(traces_.Has(
        "StateMachine: SM_SetStreamFormat unitID=1001, dwSampleRate=48000, bPlayback=1"));
    for (const char* line :
         {"STATE_MACHINE: SP PB->PROC Rate Convertor initialized (48000 -> 9600)",
          "STATE_MACHINE: SP PROC->CAPT Rate Convertor initialized (9600 -> 8000)",
          "STATE_MACHINE: IVR PB->PROC Rate Convertor initialized (9600 -> 9600)",
          "STATE_MACHINE: IVR PROC->CAPT Rate Convertor initialized (9600 -> "
          "8000)"}) {
        EXPECT_EQ(Count(line), 1u) << line;
    }
    EXPECT_EQ(sm_->streamRates[0], 48000u);
    EXPECT_EQ(sm_->streamRates[3], 8000u);
}

TEST_F(AudioPathTest, StreamWithoutConverterDropsItsAudioAndSaysSoOnce) {
    ActiveVoipCall();
    sm_->SM_SetStreamFormat(1001, 0, 12345, 1);  // a rate no converter knows
    EXPECT_EQ(sm_->pRateConvertorSPAudioToProcess, nullptr);
    EXPECT_EQ(Count("STATE_MACHINE: Empty pointer received !!! SP PB->PROC Rate Convertor "
                    "initialization failed."),
              1u);
    const std::vector<int16_t> block(123, 1000);
    for (int i = 0; i < 5; ++i) sm_->SM_PlaybackData(1001, block.data(), 246);
    EXPECT_TRUE(Channel9().empty());
    EXPECT_EQ(Count("No SP PB->PROC Rate Convertor"), 1u);
    // A usable rate brings the stream back.
    sm_->SM_SetStreamFormat(1001, 0, 9600, 1);
    sm_->SM_PlaybackData(1001, block.data(), 192);
    EXPECT_EQ(Channel9().size(), 96u);
}

TEST_F(AudioPathTest, AttenuationScalesTruncatesAndSaturates) {
    ActiveVoipCall();
    sm_->SM_SetStreamFormat(1001, 0, 9600, 1);  // a copy: the samples arrive as scaled
    struct Case {
        float factor;
        int16_t in, out;
    };
    for (const Case& c :
         {Case{0.5f, -3, -1}, Case{0.5f, 3, 1}, Case{0.0f, -3, -3}, Case{1.0f, 1234, 1234},
          Case{1.0f, -32768, -32767}, Case{1.0f, 32767, 32767}, Case{2.0f, 20000, 32767},
          Case{2.0f, -20000, -32767}}) {
        sm_->playbackAttenuation = c.factor;
        const std::vector<int16_t> block(96, c.in);
        sm_->SM_PlaybackData(1001, block.data(), 192);
        const auto played = Channel9();
        ASSERT_EQ(played.size(), 96u);
        EXPECT_EQ(played[0], c.out) << c.factor << " x " << c.in;
        EXPECT_EQ(played[95], c.out);
    }
}

TEST_F(AudioPathTest, IvrReachesTheSoftphoneByteForByteAtEqualRates) {
    sm_->SM_SetStreamFormat(2001, 0, 16000, 1);
    sm_->SM_SetStreamFormat(1001, 0, 16000, 0);
    sm_->eIVRState = IVRS_VOIP_CALL;
    std::vector<int16_t> speech(160 * 3);
    for (size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<int16_t>(i * 37 - 9000);
    sm_->SM_PlaybackData(2001, speech.data(), 320 * 3);
    // The capture queue starts 9600 bytes of silence ahead of its reader.
    std::vector<UCHAR> primed(9600);
    sm_->SM_CaptureData(1001, primed.data(), 9600);
    EXPECT_EQ(primed, std::vector<UCHAR>(9600, 0));
    std::vector<int16_t> heard(speech.size());
    sm_->SM_CaptureData(1001, heard.data(), 320 * 3);
    EXPECT_EQ(heard, speech);
    EXPECT_TRUE(Channel9().empty());  // the telephone is out of the path
}

TEST_F(AudioPathTest, OutOfBandDigitOverlaysTwentyBlocksOfPlaybackOnly) {
    ActiveVoipCall();
    sm_->SM_SetStreamFormat(1001, 0, 9600, 1);
    auto* digit = reinterpret_cast<int16_t*>(sm_->DtmfDigitBuffer);
    for (ULONG i = 0; i < kSmDtmfDigitBufferSize / 2; ++i) digit[i] = static_cast<int16_t>(i + 1);
    sm_->bReceivedDigitPlaying = 1;
    sm_->receivedDigitPosition = 0;
    const std::vector<int16_t> voice(96, -7);
    std::vector<int16_t> played;
    for (int block = 0; block < 21; ++block) {
        sm_->SM_PlaybackData(1001, voice.data(), 192);
        const auto got = Channel9();
        played.insert(played.end(), got.begin(), got.end());
    }
    ASSERT_EQ(played.size(), 21u * 96);
    for (ULONG i = 0; i < 20 * 96; ++i) ASSERT_EQ(played[i], static_cast<int16_t>(i + 1)) << i;
    for (ULONG i = 20 * 96; i < 21 * 96; ++i) ASSERT_EQ(played[i], -7) << i;
    EXPECT_EQ(sm_->bReceivedDigitPlaying, 0u);
    EXPECT_EQ(Count("STATE_MACHINE: SM_PlaybackData() dtmfGenerationInProgress"), 1u);

    // A digit near its end copies only what remains of it.
    sm_->bReceivedDigitPlaying = 1;
    sm_->receivedDigitPosition = kSmDtmfDigitBufferSize - 40;
    sm_->SM_PlaybackData(1001, voice.data(), 192);
    const auto tail = Channel9();
    ASSERT_EQ(tail.size(), 96u);
    EXPECT_EQ(tail[19], 1920);
    EXPECT_EQ(tail[20], -7);
}

TEST_F(AudioPathTest, ForwardedCaptureIsDoubledWithSaturation) {
    // Every edge of the saturation, then a ramp through the whole range: 41
    // samples, five runs of 8 at a time and one alone.
    std::vector<int16_t> samples = {1000,   -1000,  20000, -20000, 16383,  16384,
                                    -16383, -16384, 32767, -32767, -32768, 0};
    for (int v = -32768; v <= 32767; v += 2339) samples.push_back(static_cast<int16_t>(v));
    const ULONG bytes = static_cast<ULONG>(samples.size() * sizeof(int16_t));
    ByteQueue* q = sm_->pSample_CaptureQueue;
    sm_->bCallFwVoipToPstn = 1;
    // Into a buffer at an odd address, with one byte beyond the samples: the
    // odd byte at the end is delivered as read.
    for (const ULONG extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        std::vector<UCHAR> in(bytes + 1, 0x5A);
        std::memcpy(in.data(), samples.data(), bytes);
        ByteQueue_SetPositions(q, 0, 0);
        ByteQueue_Write(in.data(), bytes + extra, q);
        std::vector<UCHAR> out(bytes + 2, 0);
        EXPECT_EQ(sm_->SM_CaptureData(1001, out.data() + 1, bytes + extra), bytes + extra);
        for (size_t i = 0; i < samples.size(); ++i) {
            int16_t got;
            std::memcpy(&got, out.data() + 1 + 2 * i, 2);
            const int want = std::clamp(2 * samples[i], -32767, 32767);
            ASSERT_EQ(got, want) << "sample " << i << " = " << samples[i];
        }
        EXPECT_EQ(out[1 + bytes], extra ? 0x5A : 0);
    }
}

}  // namespace
