// The administrator tree reached with keys in the caller's audio: '*'
// during the greeting, the PIN, the message list, a message deleted with
// '2'. sox writes the keys; the keys the session dispatched must be the
// keys spandsp's receiver and multimon-ng hear in the same audio.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "agent/ivr/ivr_test_support.h"
#include "common/adapter_settings.h"
#include "platform/dsound/wav_reader.h"

namespace {

using namespace ivrtest;

std::string Output(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
    return out;
}

struct KeyTone {
    double at;  // seconds into the call
    char key;
    double seconds;
    int peakDb;  // peak level, dB below full scale
};

class AdminTree : public IvrCall {
  protected:
    // One key as sox makes it: the two tones, normalised to a peak level.
    std::vector<int16_t> SoxKey(const KeyTone& k) {
        static const std::string kKeys = "123A456B789C*0#D";
        static const int kLow[] = {697, 770, 852, 941};
        static const int kHigh[] = {1209, 1336, 1477, 1633};
        const size_t at = kKeys.find(k.key);
        const std::string path = Path("key.wav");
        const std::string cmd = "sox -n -r 8000 -b 16 -c 1 " + path + " synth " +
                                std::to_string(k.seconds) + " sin " + std::to_string(kLow[at / 4]) +
                                " sin " + std::to_string(kHigh[at % 4]) + " remix 1,2 gain -n " +
                                std::to_string(k.peakDb);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        uint32_t rate = 0;
        std::vector<int16_t> samples;
        std::string error;
        EXPECT_TRUE(mirel::dsound::ReadWav(path, rate, samples, error)) << error;
        EXPECT_EQ(rate, 8000u);
        return samples;
    }

    // A voice message waiting: a tone of the given frequency.
    fs::path Message(const std::string& name, double hz) {
        fs::create_directories(VoiceMail());
        const fs::path path = VoiceMail() / name;
        std::vector<int16_t> tone(3 * 8000);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 8000.0));
        mirel::dsound::WavWriter w;
        EXPECT_TRUE(w.Open(path.string(), 8000));
        w.Write(tone.data(), static_cast<uint32_t>(tone.size()));
        return path;
    }

    // The keys the session dispatched (or the menus were offered), in order,
    // as the log shows them.
    std::string Dispatched(const std::string& prefix = "CIvrStateMachine DTMF detected: ") {
        std::string keys;
        for (const std::string& l : log_.Lines()) {
            if (l.rfind(prefix, 0) == 0 && l.size() > prefix.size()) keys += l[prefix.size()];
        }
        return keys;
    }
};

TEST_F(AdminTree, PinKeysInTheCallersAudioReachTheMessagesAndDeleteOne) {
    WriteSettingText(kAdapterKey, AdapterSettingId::Pin, "2580");
    WriteSettingDword(kAdapterKey, AdapterSettingId::VoiceMessageWaiting, 2);
    const fs::path first = Message("vm20260101090000.wav", 500);
    const fs::path second = Message("vm20260101100000.wav", 1500);

    // '*' during the greeting, the PIN and '*' while its prompt plays, '1'
    // during the administrator prompt, '2' during the first message (the
    // message list's prompt ends about 5.7 s in). Levels and lengths vary.
    const KeyTone kKeys[] = {
        {1.0, '*', 0.10, -6}, {2.0, '2', 0.10, -6},  {2.3, '5', 0.08, -12}, {2.6, '8', 0.10, -20},
        {2.9, '0', 0.06, -6}, {3.2, '*', 0.10, -10}, {4.0, '1', 0.10, -6},  {7.0, '2', 0.10, -6},
    };
    CallerAudio caller;
    caller.Silence(9.0);
    std::string keyed;
    for (const KeyTone& k : kKeys) {
        caller.Mix(k.at, SoxKey(k));
        keyed += k.key;
    }
    UseCaller(caller);
    StartManager();
    Post(IVR_START, IVR_CX_ANSWERING_MACHINE, 1);
    EXPECT_TRUE(RunUntil(
        [&] { return ReadSettingDword(kAdapterKey, AdapterSettingId::VoiceMessageWaiting) == 1; },
        12000));
    Run(1000);

    // Every key reached the session; the PIN's digits are logged as 'x'
    // while the PIN menu takes them, the keys after it as they are.
    std::string logged = keyed;
    logged.replace(logged.find("2580"), 4, "xxxx");
    EXPECT_EQ(Dispatched(), logged);
    // (The message list takes its '2' itself, without the menus' line.)
    EXPECT_EQ(Dispatched("CVoiceMenu::InterpretControl dtmf = "), "*xxxx*1");
    const std::string spandsp = Output(std::string(getenv("MIREL_BINARY_DIR")) +
                                       "/bin/mirel-spandsp-check dtmf " + Path("caller.wav"));
    EXPECT_EQ(spandsp, "KEYS " + keyed + "\n");
    std::string multimon;
    const std::string decoded =
        Output("sox " + Path("caller.wav") +
               " -t raw -e signed -b 16 -r 22050 -c 1 - | multimon-ng -q -c -a DTMF -t raw -");
    const std::regex line("DTMF: (.)");
    for (auto it = std::sregex_iterator(decoded.begin(), decoded.end(), line);
         it != std::sregex_iterator(); ++it) {
        multimon += (*it)[1].str();
    }
    EXPECT_EQ(multimon, keyed) << decoded;

    // The first message went, its count with it; the second is left.
    EXPECT_TRUE(log_.Has("PinNumberMenu::HandleDigits Pin collected: ****\n"));
    EXPECT_TRUE(log_.HasPrefix("PlayVoiceMsgMenu::HandleDtmf: deleting voice message "));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(manager_->Session(IVR_CALL_ID)->m_WaitingMsgCount.load(), 1u);

    // No line of the log holds the PIN (addresses aside).
    const std::regex hex("0x[0-9a-fA-F]+");
    for (const std::string& l : log_.Lines()) {
        EXPECT_EQ(std::regex_replace(l, hex, "").find("2580"), std::string::npos) << l;
    }
    Post(IVR_TERMINATE, IVR_CX_NOTICE, 1);
    EXPECT_EQ(manager_->IsSessionActive(), 0);
}

}  // namespace
