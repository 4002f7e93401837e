// The answering machine on the virtual clock: the state machine's
// IVR_START, the greeting and the beep in what the caller hears, the
// caller's message in a new voice-message file, the requests back to the
// state machine and the end of the session.
#include <cstdlib>

#include "agent/ivr/ivr_test_support.h"
#include "common/adapter_settings.h"

namespace {

using namespace ivrtest;

uint32_t CallIdOf(const IMM& imm) {
    return mirel::protocol::IvrParamsDecode(imm.Str1).CallId;
}
uint32_t ContextOf(const IMM& imm) {
    return mirel::protocol::IvrParamsDecode(imm.Str1).Context;
}

std::vector<fs::path> Messages(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    return files;
}

class AnsweringMachine : public IvrCall {
  protected:
    // Runs one answering-machine call to its terminate request and checks
    // what every answering-machine call shows; returns the message file.
    fs::path AnswerCall(const CallerAudio& caller, int64_t limitMs) {
        UseCaller(caller);
        StartManager();
        Post(IVR_START, IVR_CX_ANSWERING_MACHINE, 1);
        EXPECT_TRUE(log_.Has("CIvrStateMachine::SetLanguage: m_WavFilesPath = \\IVR\\English\n"));
        EXPECT_TRUE(log_.Has("CIvrStateMachine Initialized successfuly\n"));
        EXPECT_EQ(manager_->IsSessionActive(), 1);

        EXPECT_TRUE(RunUntil([&] { return !SentIvr(IVR_TERMINATE_REQUEST).empty(); }, limitMs));
        const auto began = SentIvr(IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE);
        const auto ended = SentIvr(IVR_TERMINATE_REQUEST);
        EXPECT_EQ(began.size(), 1u);
        EXPECT_EQ(ended.size(), 1u);
        if (began.size() != 1 || ended.size() != 1) return {};
        EXPECT_EQ(began[0].Info, 1u);
        EXPECT_EQ(CallIdOf(began[0]), IVR_CALL_ID);
        EXPECT_EQ(ContextOf(began[0]), 8u);
        EXPECT_EQ(ended[0].Info, 1u);
        EXPECT_EQ(CallIdOf(ended[0]), IVR_CALL_ID);
        EXPECT_EQ(ContextOf(ended[0]), 0u);
        EXPECT_EQ(ReadSettingDword(kAdapterKey, AdapterSettingId::VoiceMessageWaiting), 1u);

        Post(IVR_TERMINATE, IVR_CX_NOTICE, 1);
        EXPECT_TRUE(log_.Has("CIvrStateMachine::~CIvrStateMachine()\n"));
        EXPECT_EQ(manager_->IsSessionActive(), 0);
        EXPECT_EQ(manager_->Session(IVR_CALL_ID), nullptr);
        const auto files = Messages(VoiceMail());
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? fs::path() : files[0];
    }

    // The signal checks of the check script on the sink and the message.
    void CheckAudio(const fs::path& message, double seconds) {
        const char* src = getenv("MIREL_SOURCE_DIR");
        ASSERT_NE(src, nullptr);
        const std::string cmd = std::string("/usr/bin/python3 ") + src +
                                "/agent/ivr/answering_machine_check.py " + Path("sink.wav") + " " +
                                (English() / "greeting.wav").string() + " " +
                                (English() / "beep.wav").string() + " " + Path("caller.wav") + " " +
                                message.string() + " " + std::to_string(seconds);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
};

TEST_F(AnsweringMachine, GreetingBeepAndAMessageOfTheFullDuration) {
    CallerAudio caller;
    caller.Talk(20);
    const fs::path message = AnswerCall(caller, 15000);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.filename().string().substr(0, 2), "vm");
    CheckAudio(message, 3.1);
}

TEST_F(AnsweringMachine, PoundInTheCallersAudioEndsTheMessageAtOnce) {
    CallerAudio caller;
    caller.Talk(7).Key('#').Talk(10);
    const fs::path message = AnswerCall(caller, 15000);
    ASSERT_FALSE(message.empty());
    EXPECT_TRUE(log_.Has("CIvrStateMachine DTMF detected: #\n"));
    // Recording began after the greeting and the beep (about 5.8 s in) and
    // ended with the key (7.1 s): about 1.3 s.
    CheckAudio(message, 0);
}

// The call ends (the state machine's IVR_TERMINATE) while the session's
// thread reads the caller's audio: the session is torn down after that
// thread has ended, not beside it, and the message keeps what was recorded.
TEST_F(AnsweringMachine, TheCallEndsWhileTheSessionReadsTheCallersAudio) {
    CallerAudio caller;
    caller.Talk(20);
    UseCaller(caller);
    StartManager();
    Post(IVR_START, IVR_CX_ANSWERING_MACHINE, 1);
    ASSERT_TRUE(
        RunUntil([&] { return !SentIvr(IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE).empty(); }, 15000));
    Run(1000);  // a second of the message
    // The next 300 ms of audio, which the session reads while the call ends.
    for (int block = 0; block < 3; ++block) mirel::clock::Advance(100 * kMs);
    Send(IVR_TERMINATE, IVR_CX_NOTICE, 1);
    Settle();
    EXPECT_TRUE(log_.Has("CIvrStateMachine::~CIvrStateMachine()\n"));
    EXPECT_EQ(manager_->Session(IVR_CALL_ID), nullptr);
    const auto files = Messages(VoiceMail());
    ASSERT_EQ(files.size(), 1u);
    // At least the second the clock ran before the end; of the last 300 ms,
    // what the session read before it was stopped.
    EXPECT_GE(fs::file_size(files[0]), 44u + 8000u * 2u) << "a second of the message";
}

}  // namespace
