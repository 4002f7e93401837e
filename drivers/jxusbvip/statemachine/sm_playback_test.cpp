// Playback channels, the DMA path, ringing and call waiting on the simulated
// card.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"
#include "sim/card/sim_card.h"

namespace {

using mirel::sim::SimCard;

// One full tick's worth of a constant value, so that a played block can be compared as a whole.
std::vector<int16_t> Block(int16_t value) {
    return std::vector<int16_t>(kSmSamplesPerTick, value);
}

// Runs the state machine on the simulated card and records three things for the tests: messages to
// the agent, the names of card calls, and trace text. Many tests then set the state machine's
// fields directly and advance it with Tick.
class PlaybackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock is made virtual before the state machine is created, so no part of its life
        // runs on real time.
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        card_.onAgentMessage = [this](const IMM& m) { msgs_.push_back(m); };
        card_.onCall = [this](const mirel::sim::CardCall& c) { calls_.push_back(c.name); };
        mirel::trace::SetCaptureSink([this](const char* line) { traces_ += line; });
        sm_ = SM_Create(card_.Interface());
        ASSERT_NE(sm_, nullptr);
        // The telephone is on hook; the state machine starts from off hook and
        // confirms the change after its debounce.
        for (int i = 0; i < 110; ++i) Tick();
        ASSERT_EQ(sm_->hookState, ULONG(HS_OnHook));
        // Whatever was recorded while settling on hook is dropped, so counts in the tests begin at
        // zero.
        msgs_.clear();
        calls_.clear();
        traces_.clear();
    }
    void TearDown() override {
        if (sm_) SM_Destroy(sm_);
        // The capture sink holds a pointer to this fixture and must not outlive it. It is replaced
        // only after SM_Destroy, whose traces can still reach traces_.
        mirel::trace::SetCaptureSink({});
    }
    // One tick as the card runs it; returns the 96 samples the state machine
    // wrote into the playback ring.
    std::vector<int16_t> Tick() {
        int16_t ear[kSmSamplesPerTick];
        card_.MoveBlock(ear);
        // The offset has to be taken before the interrupt, which moves it. The copy below assumes
        // that the tick writes its block from exactly here, as 16-bit samples and without crossing
        // the ring's end; a test that changes the sample width cannot use the result.
        const ULONG at = ByteQueue_WriteOffset(sm_->pDMA_PlayBackQueue);
        sm_->SM_OnInterrupt(card_.HookPin(), card_.LinePin());
        std::vector<int16_t> written(kSmSamplesPerTick);
        std::memcpy(written.data(), sm_->pDMA_PlayBackQueue->start + at,
                    kSmSamplesPerTick * sizeof(int16_t));
        return written;
    }
    size_t Count(const std::string& text) const {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches would be counted
        // too.
        for (size_t at = traces_.find(text); at != std::string::npos;
             at = traces_.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    SimCard card_;
    StateMachine* sm_ = nullptr;
    std::vector<IMM> msgs_;
    std::vector<std::string> calls_;
    std::string traces_;
};

TEST_F(PlaybackTest, LowestFlaggedChannelWinsAndSilenceOtherwise) {
    struct Case {
        std::vector<ULONG> written;
        ULONG chosen;
    };
    // The channels are written in the listed order, and 7, 3, 5 shows that the number decides and
    // not the order of writing.
    const Case cases[] = {
        {{}, kSmSilenceChannel}, {{9}, 9},    {{8, 9}, 8},       {{2, 9}, 2},
        {{7, 3, 5}, 3},          {{0, 1}, 0}, {{4, 6, 8, 9}, 4},
    };
    for (const Case& c : cases) {
        for (ULONG channel : c.written) {
            const auto block = Block(static_cast<int16_t>(100 + channel));
            sm_->WriteToPlaybackChannel(block.data(), kSmSamplesPerTick, channel);
        }
        EXPECT_EQ(sm_->ChooseBufferForPlayBack(), c.chosen) << c.written.size();
        // Softphone audio waits in its queue and stays flagged until it is read.
        ByteQueue_Reset(sm_->pAudioPlayBackQueue);
        // Must follow the queue reset. The other way round, channel 9 would be flagged again and
        // carried into the next case.
        sm_->ResetPlaybackChannelFlags();
    }
}

TEST_F(PlaybackTest, ChannelWritesAreBoundedAndShortBlocksEndInSilence) {
    const auto ones = Block(1);
    const std::vector<int16_t> longer(kSmSamplesPerTick + 1, 7);
    sm_->WriteToPlaybackChannel(longer.data(), ULONG(longer.size()), 2);
    EXPECT_EQ(sm_->ChooseBufferForPlayBack(), kSmSilenceChannel) << "longer than a block";

    sm_->WriteToPlaybackChannel(ones.data(), kSmSamplesPerTick, 3);
    // Ten samples go over a block full of ones: index 9 is the last one copied and index 10 the
    // first that must have been cleared.
    sm_->WriteToPlaybackChannel(longer.data(), 10, 3);
    const int16_t* block = sm_->pBuffersArray[3];
    EXPECT_EQ(block[9], 7);
    EXPECT_EQ(block[10], 0) << "nothing of the earlier block is left";
    EXPECT_EQ(block[kSmSamplesPerTick - 1], 0);

    // The write itself is accepted, but channel 3, still flagged from above, remains the choice.
    sm_->WriteToPlaybackChannel(ones.data(), 20, kSmSilenceChannel);
    EXPECT_EQ(sm_->ChooseBufferForPlayBack(), 3u) << "channel 10 is never flagged";
    sm_->ResetPlaybackChannelFlags();
    EXPECT_EQ(sm_->ChooseBufferForPlayBack(), kSmSilenceChannel);
}

TEST_F(PlaybackTest, DialToneRanksAboveWaitingSoftphoneAudio) {
    const auto voice = Block(1234);
    sm_->WriteToPlaybackChannel(voice.data(), kSmSamplesPerTick, 9);
    sm_->bDialToneOn = 1;
    const ULONG read = ByteQueue_ReadOffset(sm_->pAudioPlayBackQueue);
    for (int i = 0; i < 8; ++i) {
        const auto heard = Tick();
        // The expected tone repeats after four blocks, so eight ticks go through it twice and
        // cover the return to its start.
        const int16_t* tone = sm_->pVoipDialToneBuffer + (i % 4) * kSmSamplesPerTick;
        EXPECT_EQ(0, std::memcmp(heard.data(), tone, sizeof(int16_t) * kSmSamplesPerTick)) << i;
    }
    EXPECT_EQ(ByteQueue_ReadOffset(sm_->pAudioPlayBackQueue), read) << "the voice still waits";
    sm_->bDialToneOn = 0;
    // The single block written before the loop comes out unchanged once the tone is off, and it
    // empties the queue for the check that follows.
    EXPECT_EQ(Tick(), voice);
    EXPECT_EQ(Tick(), Block(0)) << "queue empty: silence";
}

// The expected values rest on a minimum gap of 960 bytes and a target of 1920. For a write offset
// of 958 and a codec position of 0, the filler adds 962 bytes.
TEST_F(PlaybackTest, GapFillerTopsUpOnlyBelowTheMinimum) {
    const HWCardInterface* hw = card_.Interface();
    struct Case {
        ULONG write, hwPosition, expectFill;
    };
    const ULONG size = hw->dwDMAPlaybackBufferSize;
    const Case cases[] = {
        {1920, 0, 0},                             // a full gap
        {960, 0, 0},                              // at the minimum
        {958, 0, 1920 - 958},                     // just below it
        {100, 3000, 1920 - (100 + size - 3000)},  // the gap wraps around the ring
        {500, 500, 1920},                         // codec caught up: a whole gap
        {400, size + 100, 1920 - 300},            // a position past the ring is wrapped
    };
    for (const Case& c : cases) {
        ByteQueue_SetPositions(sm_->pDMA_PlayBackQueue, c.write, c.write);
        sm_->writeSilentGap(c.hwPosition);
        const ULONG now = ByteQueue_WriteOffset(sm_->pDMA_PlayBackQueue);
        // Adding the ring size before the modulo gives the bytes written even when the offset has
        // passed the ring's end.
        EXPECT_EQ((now + size - c.write) % size, c.expectFill) << c.write << " " << c.hwPosition;
    }
}

TEST_F(PlaybackTest, WidePlaybackSamplesCarryTheMask) {
    // Any width other than 1 selects the 32-bit form, so three samples fill the 12 bytes of out.
    sm_->diffPlayBackByteSize = 2;
    sm_->playbackMaskValue = 0xAB0000;
    const int16_t samples[3] = {1, -1, 0x1234};
    UCHAR out[12];
    sm_->insertMaskToSamples(out, samples, 3);
    // The middle value is the one that matters: -1 must fill only the lower 16 bits and leave 0xAB
    // above them.
    const ULONG expect[3] = {0xAB0001, 0xABFFFF, 0xAB1234};
    EXPECT_EQ(0, std::memcmp(out, expect, sizeof(out)));
}

TEST_F(PlaybackTest, ToneStartsRestartTheirPosition) {
    sm_->bUnknownNumberToneOn = 1;
    for (int i = 0; i < 5; ++i) Tick();
    // Five ticks advance the tone by 480 samples. This holds only while the pattern is longer than
    // that, since the position would otherwise have wrapped.
    EXPECT_EQ(sm_->unknownNumberTonePosition, 5 * kSmSamplesPerTick);
    sm_->startUnknownNumberTone();
    EXPECT_EQ(sm_->unknownNumberTonePosition, 0u);
    // Checks the sound as well as the counter: the tick after the restart must play the pattern's
    // first block again.
    const auto heard = Tick();
    EXPECT_EQ(0, std::memcmp(heard.data(), sm_->pUnknownNumberToneBuffer,
                             sizeof(int16_t) * kSmSamplesPerTick));
}

// ---- Call waiting ----

class CallWaitingTest : public PlaybackTest {
  protected:
    // The VoIP call-waiting cycle up to the end of the alert.
    void ToEndOfAlert() {
        sm_->setHW_StartVoipCallWaitingTone();
        // The caller ID's first buffer must be generated by tick 400 and not sooner, so the count
        // is checked on both sides of that tick.
        for (int i = 0; i < 399; ++i) Tick();
        EXPECT_EQ(Count("GenerateCallerIdType2FirstBuffer"), 0u);
        Tick();
        ASSERT_EQ(Count("GenerateCallerIdType2FirstBuffer"), 1u);
        while (sm_->voipCallWaitingCounter1 < sm_->callerIdAlertLength) Tick();
    }
};

TEST_F(CallWaitingTest, AcknowledgementRendersTheCallerIdNextTickAndPlaysItAfter) {
    // The number is set before the cycle starts, because the first caller ID buffer is generated
    // during it.
    UpdateCallerIdNumber(sm_->pCallerID, "5551234");
    ToEndOfAlert();
    for (int i = 0; i < 5; ++i) Tick();
    // Tick k: the telephone's D is detected before the tick's call-waiting step.
    sm_->OnCallWaitingAcknowledged();
    EXPECT_EQ(Tick(), Block(0));
    EXPECT_FALSE(sm_->bCallerIdFskStarted);
    EXPECT_EQ(Tick(), Block(0));  // k + 1: rendered, not yet played
    EXPECT_TRUE(sm_->bCallerIdFskStarted);
    // Compared with the start of the rendered samples, so a block lost between rendering and
    // playing would show up here.
    const auto first = Tick();  // k + 2: the first block of the caller ID
    EXPECT_EQ(0, std::memcmp(first.data(), GetCallerIdSamplesBuffer(sm_->pCallerID),
                             sizeof(int16_t) * kSmSamplesPerTick));
    while (sm_->bCallerIdForWaitingCallPending) Tick();
    EXPECT_EQ(Count("Finished callerId for callwaiting"), 1u);
}

TEST_F(CallWaitingTest, WithoutAcknowledgementNothingIsSentAfter37Ticks) {
    ToEndOfAlert();
    // The loop covers the whole wait for an acknowledgement. The finish trace has to be absent
    // after tick 37 and present after tick 38.
    for (int i = 0; i < 37; ++i) EXPECT_EQ(Tick(), Block(0)) << i;
    EXPECT_EQ(Count("Finished callerId for callwaiting"), 0u);
    Tick();
    EXPECT_EQ(Count("Finished callerId for callwaiting"), 1u);
    EXPECT_FALSE(sm_->bCallerIdFskStarted);
    // Then every 4 s + 650 ms the call-waiting tone.
    for (int i = 0; i < 399; ++i) EXPECT_EQ(Tick(), Block(0));
    // After 399 silent ticks, the 400th must carry the first block of the call-waiting tone.
    const auto tone = Tick();
    EXPECT_EQ(0, std::memcmp(tone.data(), sm_->pVoipCallWaitingToneBuffer,
                             sizeof(int16_t) * kSmSamplesPerTick));
}

// ---- Ringing ----

TEST_F(PlaybackTest, CallerIdWithoutSamplesKeepsTheCadence) {
    sm_->bRingActive = 1;
    sm_->resetValueForIncomingVoipCall();
    // Set after the reset, so that the reset cannot replace it. The sequence must then reach its
    // finish without a start, and the ring bursts must go on being counted; in all 1000 ticks no
    // samples are heard.
    sm_->pCallerID->numSamples = 0;  // a caller ID that rendered nothing
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(Tick(), Block(0)) << i;
    EXPECT_EQ(Count("CallerId Start"), 0u);
    EXPECT_EQ(Count("CallerId Finish"), 1u);
    EXPECT_EQ(sm_->nofVoipRingToneExecuted, 2u);
}

// One row of the pick-up table: the mode, card capabilities and PSTN state going in, then whether
// an answer message is expected. Of the context values the test tells only 8 from the rest; 1 and
// 2 both expect IVRS_VOIP_CALL.
struct PickUpCase {
    const char* name;
    ULONG mode;
    ULONG caps;
    ULONG pstnState;
    bool answered;
    ULONG context;  // 8: no IVR session
};

class IvrPickUpTest : public PlaybackTest, public ::testing::WithParamInterface<PickUpCase> {};

TEST_P(IvrPickUpTest, TakesTheCallAfterTheTriggerBurst) {
    const PickUpCase& c = GetParam();
    card_.Interface()->dwCaps = c.caps;
    CFParams prm{};
    prm.eMode = c.mode;
    prm.Trigger = 3;
    sm_->SM_UpdateIVRTriggeredByVOIPParams(&prm);
    sm_->hookState = HS_OnHook;
    sm_->callPstnState = c.pstnState;
    sm_->bRingActive = 1;
    sm_->resetValueForIncomingVoipCall();
    msgs_.clear();
    // Each comparison adds 0 or 1, so the sum is the number of answer messages since msgs_ was
    // cleared.
    auto answers = [this] {
        size_t n = 0;
        for (const IMM& m : msgs_) n += m.Type == MSG_TYPE_CALL_EVENT && m.Message == 5;
        return n;
    };
    // The check inside the loop proves that no answer is sent early; the one after it belongs to
    // the tick in which the count reaches 3, the value of Trigger.
    while (sm_->nofVoipRingToneExecuted < 3) {
        EXPECT_EQ(answers(), 0u);
        Tick();
    }
    // The end of the third burst is the tick of the pick-up.
    EXPECT_EQ(answers(), c.answered ? 1u : 0u) << c.name;
    EXPECT_EQ(sm_->eIVRState, c.context == 8 ? ULONG(IVRS_IDLE) : ULONG(IVRS_VOIP_CALL));
    // Taken after the pick-up, so the 50 further ticks can show that neither the answer nor the
    // notification is repeated.
    const size_t notified = Count("request code = 12");
    for (int i = 0; i < 50; ++i) Tick();
    EXPECT_EQ(answers(), c.answered ? 1u : 0u) << "answered once";
    EXPECT_EQ(Count("request code = 12"), notified) << "no notification without a change";
}

// The two rows with a waiting PSTN call differ only in their capabilities: with kHwCapsUsbAdapter
// the call is left alone, with 0x2FE it is answered. The mode 3 row is answered but must leave the
// IVR state idle.
INSTANTIATE_TEST_SUITE_P(
    Modes, IvrPickUpTest,
    ::testing::Values(PickUpCase{"mode1", 1, kHwCapsUsbAdapter, CS_Idle, true, 2},
                      PickUpCase{"mode2_forward", 2, kHwCapsUsbAdapter, CS_Idle, true, 1},
                      PickUpCase{"mode2_pstn_busy", 2, kHwCapsUsbAdapter, CS_CallWaiting, false, 8},
                      PickUpCase{"mode2_no_hook_control", 2, 0x2FE, CS_CallWaiting, true, 2},
                      PickUpCase{"mode3_answer_only", 3, kHwCapsUsbAdapter, CS_Idle, true, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, CallForwardDigitsTakeTwentySixTicksEachAfterTheWait) {
    // Forwarding is set up by hand here, with both positions at 0 and the next digit allowed to
    // start; bCallFwDialing is set last and turns the dialling on.
    std::snprintf(sm_->callForwardNumber, sizeof(sm_->callForwardNumber), "%s", "123");
    sm_->silenceDtmfPeriod = 400;
    sm_->callForwardWaitCounter = 0;
    sm_->callForwardDigitIndex = 0;
    sm_->dtmfDigitPosition = 0;
    sm_->bCallFwNextDigitMayStart = 1;
    sm_->bCallFwDialing = 1;
    int firstTone = 0, toneTicks = 0, endTick = 0;
    // The loop runs past the expected end at tick 479, so a late finish is still recorded as a
    // tick and not left at 0.
    for (int tick = 1; tick <= 500; ++tick) {
        const auto block = Tick();
        // A tick counts as sound when at least one sample is not 0, so the silent blocks inside a
        // digit are left out of toneTicks.
        bool sound = false;
        for (int16_t s : block) sound = sound || s != 0;
        if (sound && firstTone == 0) firstTone = tick;
        toneTicks += sound ? 1 : 0;
        if (!sm_->bCallFwDialing && endTick == 0) endTick = tick;
    }
    EXPECT_EQ(firstTone, 401);         // 400 ticks of silence first
    EXPECT_EQ(toneTicks, 45);          // three digits of 15 tone blocks (150 ms)
    // The digits take ticks 401 to 426, 427 to 452 and 453 to 478. Tick 479 finds the index past
    // the last digit and clears bCallFwDialing.
    EXPECT_EQ(endTick, 401 + 3 * 26);  // 25 blocks of each digit and one to prepare the next
}

}  // namespace
