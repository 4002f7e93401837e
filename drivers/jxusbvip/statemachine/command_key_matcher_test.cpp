/*
 * Drives CommandKeyMatcher with simulated time and checks completions, partial matches, time-outs
 * and registration. The fixture loads the built-in table before each test, and Type feeds a string
 * key by key, leaving the outputs of the last key in the fixture's members. Progress carries over
 * from one Type call to the next within a test, so tests call ResetAll where they need a fresh
 * start.
 */
#include "drivers/jxusbvip/statemachine/command_key_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "platform/clock/clock.h"

namespace {

int64_t NowMs() {
    return GetTimeInMs();
}

class MatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual();
        // Sequence records come from the driver pool, so it is set up before the table is loaded.
        SDAllocMainPool();
        ASSERT_EQ(m_.LoadSequences(kBuiltInKeySequences, kBuiltInKeySequenceCount), 1u);
    }
    // Feeds the keys ms apart; returns what the last one gave.
    ULONG Type(const std::string& keys, int64_t gapMs = 100) {
        ULONG id = 0;
        for (char k : keys) {
            // The clock moves before every key, the first included, so the gap also separates this
            // call from the previous one. Milliseconds are scaled by a million for Advance.
            mirel::clock::Advance(gapMs * 1'000'000);
            // The count is room on entry and result on return, so it has to be set again for each
            // key. The 65 bytes hold 64 keys and the zero.
            matchedCount_ = sizeof(matched_);
            // Only the last key's id survives; a completion earlier in the string is overwritten.
            id = m_.ProcessKey(k, &partialId_, &partialLength_, matched_, &matchedCount_);
        }
        return id;
    }

    CommandKeyMatcher m_{&NowMs};
    ULONG partialId_ = 0, partialLength_ = 0, matchedCount_ = 0;
    char matched_[65] = {};
};

TEST_F(MatcherTest, BuiltInSequencesComplete) {
    const struct {
        const char* keys;
        ULONG id;
    } cases[] = {
        {"*", DTMF_SEQUENCE_SEND},
        {"##", DTMF_SEQUENCE_SWITCH},
        {"#1", DTMF_SEQUENCE_HOLD},
        {"#2", DTMF_SEQUENCE_CONFERENCE},
        {"#3", DTMF_SEQUENCE_HOLD_VOIP_ONLY},
        {"#7", DTMF_SEQUENCE_START_RECORDER},
        {"#8", DTMF_SEQUENCE_STOP_RECORDER},
        {"#9", DTMF_SEQUENCE_SET_REMINDER},
        {"5", 0},
        {"#5", 0},
        {"1#1", DTMF_SEQUENCE_HOLD},  // a leading digit does not disturb
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        m_.ResetAll();
        EXPECT_EQ(Type(c.keys), c.id);
        if (c.id != 0) {
            // The expected keys are the last one for the send command and the last two otherwise,
            // so "1#1" must give "#1" without the leading digit.
            const std::string tail = std::string(c.keys).substr(
                std::string(c.keys).size() - (c.id == DTMF_SEQUENCE_SEND ? 1 : 2));
            EXPECT_EQ(std::string(matched_, matchedCount_), tail);
            EXPECT_EQ(matched_[matchedCount_], 0);
            EXPECT_EQ(partialLength_, 0u);
            EXPECT_EQ(partialId_, 0u);
        } else {
            EXPECT_EQ(matchedCount_, 0u);
            // Without a completion nothing is copied, and the terminator lands in the first byte.
            EXPECT_EQ(matched_[0], 0);
        }
    }
}

TEST_F(MatcherTest, HashIsAPartialOfTheNewestSequence) {
    EXPECT_EQ(Type("#"), 0u);
    EXPECT_EQ(partialLength_, 1u);
    // Seven sequences have one matched key after "#". Only a strictly longer match replaces the
    // current one, so the first record in the list wins the tie.
    EXPECT_EQ(partialId_, DTMF_SEQUENCE_SET_REMINDER);  // registered last: examined first
    ULONG id = 0, len = 0;
    m_.GetLongestPartial(&id, &len);
    EXPECT_EQ(id, DTMF_SEQUENCE_SET_REMINDER);
    EXPECT_EQ(len, 1u);
}

TEST_F(MatcherTest, InterKeyTimeOutBreaksASequence) {
    // 999 ms is just inside the default of 1000 ms, and the next call shows that 1000 ms itself is
    // already too long.
    EXPECT_EQ(Type("#1", 999), DTMF_SEQUENCE_HOLD);
    m_.ResetAll();
    EXPECT_EQ(Type("#1", 1000), 0u);  // the pause cleared "#"; "1" starts nothing
    EXPECT_EQ(partialLength_, 0u);

    // The partial match also expires for GetLongestPartial.
    Type("#");
    ULONG id = 0, len = 0;
    mirel::clock::Advance(999'000'000);
    m_.GetLongestPartial(&id, &len);
    EXPECT_EQ(len, 1u);
    // This last millisecond brings the pause since "#" to 1000 ms, and the query itself drops the
    // partial match.
    mirel::clock::Advance(1'000'000);
    m_.GetLongestPartial(&id, &len);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(id, 0u);
}

TEST_F(MatcherTest, OwnTimeOutsAndNoClock) {
    const char keys[] = "123";
    ASSERT_EQ(m_.AddSequence(keys, 3, 20, 0, 0, CommandKeyMatcher::kNoTimeOut), 1u);
    ASSERT_EQ(m_.AddSequence("45", 2, 21, 0, 0, 200), 1u);
    // Gaps of 5000 ms would break a sequence that used the default of 1000 ms.
    EXPECT_EQ(Type("12", 5000), 0u);
    EXPECT_EQ(Type("3", 5000), 20u);  // -1: no time-out at all
    EXPECT_EQ(Type("45", 199), 21u);
    // At exactly 200 ms the '4' is forgotten, and '5' starts nothing.
    EXPECT_EQ(Type("45", 200), 0u);

    CommandKeyMatcher noClock;
    // The default argument is 1000, but without a clock it is stored as 0, so the minutes that
    // pass below change nothing.
    EXPECT_EQ(noClock.InterKeyTimeOut(), 0u);
    noClock.AddSequence("#1", 2, DTMF_SEQUENCE_HOLD, 0, 0, 0);
    mirel::clock::Advance(60'000'000'000);
    EXPECT_EQ(noClock.ProcessKey('#', nullptr, nullptr, nullptr, nullptr), 0u);
    mirel::clock::Advance(60'000'000'000);
    EXPECT_EQ(noClock.ProcessKey('1', nullptr, nullptr, nullptr, nullptr),
              static_cast<ULONG>(DTMF_SEQUENCE_HOLD));
}

TEST_F(MatcherTest, DeferredSendKeyNeverInterruptsAnotherSequence) {
    // The send key "1" with "#1" as hold: "#1" holds, "1" alone sends.
    ASSERT_EQ(m_.AddSequence("1", 1, DTMF_SEQUENCE_SEND, 0, 1, 0), 1u);
    // The '1' continues "#1", so the deferred "1" stays back wherever the two stand in the list.
    // This registration also replaced "*" as the send key.
    EXPECT_EQ(Type("#1"), DTMF_SEQUENCE_HOLD);
    EXPECT_EQ(Type("1"), DTMF_SEQUENCE_SEND);
    EXPECT_EQ(std::string(matched_, matchedCount_), "1");
    EXPECT_EQ(Type("5"), 0u);
    EXPECT_EQ(Type("1"), DTMF_SEQUENCE_SEND);

    // A deferred sequence may start beside others that start with the same
    // key; only a key that continues a sequence in progress keeps it back.
    ASSERT_EQ(m_.AddSequence("#5", 2, 30, 0, 1, 0), 1u);
    // On '#' the other sequences only start, none is continued, so the second pass may start "#5"
    // as well.
    EXPECT_EQ(Type("#5"), 30u);
    ASSERT_EQ(m_.AddSequence("52", 2, 31, 0, 1, 0), 1u);
    // Because "52" could not start on that '5', the final '2' finds nothing to continue.
    EXPECT_EQ(Type("#52"), 0u);  // "5" continued "#5" (and completed it)
    EXPECT_EQ(Type("52"), 31u);
}

TEST_F(MatcherTest, DisabledSequenceNeverMatches) {
    EXPECT_EQ(m_.DisableSequence(DTMF_SEQUENCE_SEND), 1u);
    EXPECT_EQ(m_.DisableSequence(99), 0u);
    EXPECT_EQ(Type("*"), 0u);
    EXPECT_EQ(partialLength_, 0u);
    // Registering it again enables it.
    m_.AddSequence("*", 1, DTMF_SEQUENCE_SEND, 0, 0, 0);
    EXPECT_EQ(Type("*"), DTMF_SEQUENCE_SEND);
}

TEST_F(MatcherTest, RegistrationRules) {
    EXPECT_EQ(m_.AddSequence(nullptr, 1, 40, 0, 0, 0), 0u);
    EXPECT_EQ(m_.AddSequence("1", 0, 40, 0, 0, 0), 0u);
    EXPECT_EQ(m_.AddSequence("1", 1, 0, 0, 0, 0), 0u);

    // keepExisting leaves the keys; a plain add replaces them in place.
    EXPECT_EQ(m_.AddSequence("0", 1, DTMF_SEQUENCE_SEND, 1, 0, 0), 1u);
    char keys[40] = {};
    EXPECT_EQ(m_.GetSequenceKeys(DTMF_SEQUENCE_SEND, keys, sizeof(keys)), 1u);
    EXPECT_EQ(keys[0], '*');
    EXPECT_EQ(m_.AddSequence("01", 2, DTMF_SEQUENCE_HOLD, 0, 0, 0), 1u);
    EXPECT_EQ(Type("#"), 0u);
    EXPECT_EQ(partialId_, DTMF_SEQUENCE_SET_REMINDER);  // the re-registered one kept its place
    m_.ResetAll();
    EXPECT_EQ(Type("01"), DTMF_SEQUENCE_HOLD);

    // A sequence longer than 32 keys is cut to 32.
    const std::string longKeys(40, '7');
    EXPECT_EQ(m_.AddSequence(longKeys.c_str(), 40, 50, 0, 0, 0), 1u);
    EXPECT_EQ(m_.GetSequenceKeys(50, keys, sizeof(keys)), 32u);
    // One key short of the 32 kept, so the match is still partial; gaps of 10 ms stay far below
    // the time-out.
    EXPECT_EQ(Type(std::string(31, '7'), 10), 0u);
    EXPECT_EQ(partialLength_, 31u);
    EXPECT_EQ(partialId_, 50u);
    EXPECT_EQ(Type("7", 10), 50u);
    EXPECT_EQ(matchedCount_, 32u);
    EXPECT_EQ(m_.GetSequenceKeys(77, keys, sizeof(keys)), 0u);

    // The matched keys are cut to the room given.
    m_.ResetAll();
    Type("#");
    char small[1] = {'x'};
    ULONG room = 1;
    // "##" completes with two keys but there is room for one, so a single '#' is copied and no
    // zero is written past it.
    EXPECT_EQ(m_.ProcessKey('#', nullptr, nullptr, small, &room),
              static_cast<ULONG>(DTMF_SEQUENCE_SWITCH));
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(small[0], '#');
}

TEST_F(MatcherTest, CompletionClearsEveryOtherSequence) {
    // Being newest, "#12" is examined first and reaches two keys before "#1" completes. The
    // completion must discard that partial match as well, so the '2' finds nothing in progress.
    ASSERT_EQ(m_.AddSequence("#12", 3, 60, 0, 0, 0), 1u);
    // "#1" completes HOLD; "#12" loses its progress with it.
    EXPECT_EQ(Type("#1"), DTMF_SEQUENCE_HOLD);
    EXPECT_EQ(Type("2"), 0u);
    ULONG id = 0, len = 0;
    m_.GetLongestPartial(&id, &len);
    EXPECT_EQ(len, 0u);
}

}  // namespace
