// The IVR's playback channel on a WAV sink and the virtual clock, refilled
// by the test as the session thread does, on each wake of its event.
#include "agent/ivr/playlist_sound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/wav_reader.h"
#include "platform/dsound/wav_writer.h"
#include "platform/win32/event.h"
#include "platform/win32/waitable.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kMs = 1'000'000;

// A busy machine wakes the session thread once for the two notifications
// the play cursor passed in 200 ms. A 6 s file through the 2 s buffer must
// still reach the sink whole and in order: refilling one block per wake
// left the writes a block further behind each time, and from 3.8 s on the
// cursor played the audio of the lap before.
TEST(PlaylistSound, AWakeForSeveralNotificationsRefillsEveryBlockPassed) {
    mirel::clock::UseVirtual();
    const fs::path dir = fs::temp_directory_path() / ("playlist_sound_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<int16_t> ramp(48000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 30000 + 1);
    {
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open((dir / "ramp.wav").string(), 8000));
        w.Write(ramp.data(), static_cast<uint32_t>(ramp.size()));
    }
    mirel::dsound::AudioDeviceRow row;
    row.name = mirel::dsound::kIvrDeviceName;
    row.guid[0] = 7;
    mirel::dsound::SetAudioDeviceTable({row});
    mirel::dsound::SetAudioDeviceFiles(row.name, {"", (dir / "sink.wav").string()});
    DSGUID guid{};
    guid.bytes[0] = 7;
    {
        CSoundManager manager;
        ASSERT_EQ(manager.Initialize(0, DSSCL_PRIORITY, &guid), DS_OK);
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
        CPlaylistSound* sound = nullptr;
        ASSERT_EQ(manager.CreatePlaylistStreaming(&sound, &format, 0, 20, 1600, event, ""), DS_OK);
        ASSERT_EQ(sound->PlayFile((dir / "ramp.wav").string()), DS_OK);
        for (int step = 0; step < 35; ++step) {
            mirel::clock::Advance(200 * kMs);
            ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << step;
            ASSERT_EQ(sound->Refill(), DS_OK);
        }
        EXPECT_TRUE(sound->IsFinished());
        delete sound;
        CloseHandle(event);
    }
    uint32_t rate = 0;
    std::vector<int16_t> heard;
    std::string error;
    ASSERT_TRUE(mirel::dsound::ReadWav((dir / "sink.wav").string(), rate, heard, error)) << error;
    ASSERT_EQ(heard.size(), 56000u);  // 7 s
    size_t wrong = 0;
    for (size_t i = 0; i < heard.size(); ++i) wrong += heard[i] != (i < ramp.size() ? ramp[i] : 0);
    EXPECT_EQ(wrong, 0u);
    mirel::dsound::ClearAudioDeviceTable();
    mirel::dsound::ClearAudioDeviceFiles();
    mirel::clock::UseReal();
    fs::remove_all(dir);
}

}  // namespace
