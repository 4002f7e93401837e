// What the caller hears of a prompt of two files: the second follows the
// first without a gap, and a prompt stopped by a key gives way to the
// background file, played once. The sink is judged by
// prompt_playback_check.py (numpy, sample for sample).
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "agent/ivr/ivr_test_support.h"

namespace {

using namespace ivrtest;

class PromptPlayback : public IvrCall {
  protected:
    void Tone(const std::string& name, double hz, double seconds) {
        std::vector<int16_t> s(static_cast<size_t>(seconds * 8000));
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * hz * i / 8000.0));
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open((English() / name).string(), 8000));
        w.Write(s.data(), static_cast<uint32_t>(s.size()));
    }
};

TEST_F(PromptPlayback, TwoFilesBackToBackThenTheBackgroundAfterAStop) {
    // The answering machine's root: a phone-number entry, whose digits stop
    // the prompt without starting another, repeated after 1 s.
    std::ofstream(English() / "Menu.cfg") << "[AMGreeting]\n"
                                             "Type=PHONENBR\n"
                                             "SelectionTimeout=1000\n"
                                             "Repeat=2\n"
                                             "Prompt=TwoFiles\n"
                                             "[TwoFiles]\n"
                                             "a.wav\n"
                                             "b.wav\n";
    Tone("a.wav", 600, 0.5);
    Tone("b.wav", 900, 0.5);
    Tone("background.wav", 300, 0.2);
    // The prompt plays from the start and again from 1.9 or 2.0 s (the tick
    // that sees the first play over may come 100 ms later); the key comes
    // during the second play of b.wav either way.
    CallerAudio caller;
    caller.Silence(2.6).Key('5').Silence(1.2);
    UseCaller(caller);
    StartManager();
    Post(IVR_START, IVR_CX_ANSWERING_MACHINE, 1);
    Run(4000);
    EXPECT_TRUE(log_.Has("CIvrStateMachine DTMF detected: 5\n"));
    Post(IVR_TERMINATE, IVR_CX_NOTICE, 1);

    const char* src = getenv("MIREL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string cmd = std::string("/usr/bin/python3 ") + src +
                            "/agent/ivr/prompt_playback_check.py " + Path("sink.wav") + " " +
                            (English() / "a.wav").string() + " " + (English() / "b.wav").string() +
                            " " + (English() / "background.wav").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
