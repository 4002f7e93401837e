// Our DTMF detector on keys from spandsp's transmitter (8000 Hz, converted to
// 9600 Hz with libsoxr for the driver's rate) and on speech from espeak-ng,
// beside spandsp's receiver. tools/dtmf_figures prints the full sweeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "drivers/jxusbvip/dsp/dtmf_peer_signals.h"

namespace {

using namespace dtmfcheck;

const std::string kTrain = Repeat(kAllKeys, 2);

struct Found {
    KeyScore driver;  // ours at 9600 Hz
    KeyScore ivr;     // ours at 8000 Hz
    KeyScore peer;    // spandsp at 8000 Hz
};

Found Receive(const std::string& sent, const Samples& x8000) {
    return {Score(sent, OurKeys(To9600(x8000), kDriverRate)), Score(sent, OurKeys(x8000, kIvrRate)),
            Score(sent, SpandspKeys(x8000))};
}

class DtmfPeer : public ::testing::Test {
    QuietDspTrace quiet_;
};

TEST_F(DtmfPeer, AllKeysAtNominalLevel) {
    Samples x = Silence(50);
    Append(x, KeysAt8000(kAllKeys, 50, 50, -10, 0));
    Append(x, Silence(100));
    EXPECT_EQ(OurKeys(To9600(x), kDriverRate), kAllKeys);
    EXPECT_EQ(OurKeys(x, kIvrRate), kAllKeys);
    EXPECT_EQ(SpandspKeys(x), kAllKeys);
}

TEST_F(DtmfPeer, DurationSweep) {
    // 160 keys per duration, starting at every 1 ms offset within the 10 ms
    // block. Four detecting blocks are needed: a 40 ms key whose two partial
    // blocks are near half each falls short (about one key in seven).
    struct Case {
        int ms;
        int minFound, maxFound;
    };
    const std::string keys = Repeat(kAllKeys, 10);
    for (const Case& c : {Case{20, 0, 0}, Case{30, 0, 0}, Case{40, 128, 160}, Case{45, 160, 160},
                          Case{60, 160, 160}}) {
        const Found f = Receive(keys, KeyTrain(keys, c.ms, -10, 0));
        for (const KeyScore& s : {f.driver, f.ivr}) {
            EXPECT_GE(s.found, c.minFound) << c.ms << " ms";
            EXPECT_LE(s.found, c.maxFound) << c.ms << " ms";
            EXPECT_EQ(s.extra, 0) << c.ms << " ms";
        }
        if (c.ms >= 40) {
            EXPECT_EQ(f.peer.found, 160) << "spandsp at " << c.ms << " ms";
        }
    }
}

TEST_F(DtmfPeer, LevelTwistAndNoise) {
    struct Case {
        const char* what;
        int lowDbm0, twistDb;
        double noiseDbm0;  // 0: none
        bool accepted;     // every key (else none)
    };
    const Case cases[] = {
        {"-6 dBm0", -6, 0, 0, true},
        {"-20 dBm0", -20, 0, 0, true},
        {"-30 dBm0", -30, 0, 0, true},
        {"-36 dBm0", -36, 0, 0, false},  // under the energy gate
        {"-45 dBm0", -45, 0, 0, false},
        {"high group 5 dB up", -15, 5, 0, true},
        {"low group 5 dB up", -10, -5, 0, true},
        {"high group 3 dB up", -13, 3, 0, true},
        {"high group 8 dB up", -18, 8, 0, false},
        {"low group 8 dB up", -10, -8, 0, false},
        {"noise, 10 dB SNR", -10, 0, -20, true},
        {"noise, 6 dB SNR", -10, 0, -16, true},
    };
    for (const Case& c : cases) {
        Samples x = KeyTrain(kTrain, 50, c.lowDbm0, c.twistDb);
        if (c.noiseDbm0 != 0) AddWhiteNoise(x, c.noiseDbm0, 7u);
        const Found f = Receive(kTrain, x);
        for (const KeyScore& s : {f.driver, f.ivr}) {
            EXPECT_EQ(s.found, c.accepted ? s.sent : 0) << c.what;
            EXPECT_EQ(s.extra, 0) << c.what;
        }
    }
}

TEST_F(DtmfPeer, FrequencyDeviation) {
    // Both tones off nominal by the same relative deviation. Every key is
    // accepted to 3 % either way and none from 4.5 %; between, at 3.5 %,
    // where a receiver should reject them all, the dominance rules still
    // accept about half. spandsp is stricter (all only within 1 %).
    struct Case {
        double percent;
        int minFound, maxFound;
    };
    const Case cases[] = {{-1.5, 32, 32}, {+1.5, 32, 32}, {-3.0, 32, 32}, {+3.0, 32, 32},
                          {-3.5, 1, 31},  {+3.5, 1, 31},  {-4.5, 0, 0},   {+4.5, 0, 0},
                          {-5.5, 0, 0},   {+5.5, 0, 0}};
    for (const Case& c : cases) {
        const Found f = Receive(kTrain, KeyTrainOffFrequency(kTrain, 50, -10, c.percent));
        for (const KeyScore& s : {f.driver, f.ivr}) {
            EXPECT_GE(s.found, c.minFound) << c.percent << " %";
            EXPECT_LE(s.found, c.maxFound) << c.percent << " %";
            EXPECT_EQ(s.extra, 0) << c.percent << " %";
        }
    }
    const Found nominal = Receive(kTrain, KeyTrainOffFrequency(kTrain, 50, -10, 0.0));
    EXPECT_EQ(nominal.peer.found, 32);
}

TEST_F(DtmfPeer, TalkOff) {
    // The design's dominance tests are loose (1.25 within a group, each tone
    // 17 % of the block energy, no harmonic check): high women's voices
    // whose pitch harmonics sit on a row and a column for 40 ms give keys.
    // About 9.5 minutes of speech give 10 keys at 9600 Hz and 11 at 8000 Hz
    // (spandsp: 1); the bound catches a detector that gets looser.
    const char* env = std::getenv("MIREL_BINARY_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(env ? env : std::filesystem::temp_directory_path().string()) /
        "dtmf-speech";
    std::filesystem::create_directories(dir);
    double seconds = 0;
    size_t driver = 0, ivr = 0, peer = 0;
    for (const Voice& v : TalkOffVoices()) {
        int rate = 0;
        const Samples speech = Speak(dir.string(), v, TalkOffText(), &rate);
        ASSERT_FALSE(speech.empty()) << "espeak-ng gave no speech for " << v.name;
        seconds += static_cast<double>(speech.size()) / rate;
        const Samples x8000 = Resample(speech, rate, kPeerRate);
        driver += OurKeys(Resample(speech, rate, kDriverRate), kDriverRate).size();
        ivr += OurKeys(x8000, kIvrRate).size();
        peer += SpandspKeys(x8000).size();
    }
    EXPECT_GT(seconds, 300);
    EXPECT_LE(driver, 15u);
    EXPECT_LE(ivr, 15u);
    RecordProperty("talk_off_driver", static_cast<int>(driver));
    RecordProperty("talk_off_ivr", static_cast<int>(ivr));
    RecordProperty("talk_off_spandsp", static_cast<int>(peer));
}

}  // namespace
