/*
 * Tests the choice of capture and playback device by name, and what readers see once that choice
 * is made or dropped. The tests put rows into a device table that all CAudioDevices objects and
 * the DirectSound enumeration read, then run a search and compare ids, which are row indexes, and
 * names. A wanted name comes either straight from the test or from a registry key. One test runs
 * searches and resets on a second thread while the main thread reads.
 */
#include "agent/audio_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/dsound_enum.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"

namespace {

using mirel::dsound::AudioDeviceRow;

// Both directions default to present, so a case spells them out only where a device lacks one.
AudioDeviceRow Row(const char* name, bool in = true, bool out = true) {
    AudioDeviceRow row;
    row.name = name;
    row.wave_in = in;
    row.wave_out = out;
    return row;
}

class AudioDevicesTest : public ::testing::Test {
  protected:
    // The table outlives the CAudioDevices objects, so rows left here would still be there for the
    // next test.
    ~AudioDevicesTest() override { mirel::dsound::ClearAudioDeviceTable(); }
    // One test writes a name under SOFTWARE\Adapter and another loads from the same path expecting
    // the default name, so the tests rely on that key not surviving from one to the next.
    mirel::registry::TempRegistry registry_;
};

TEST_F(AudioDevicesTest, MixerMatching) {
    const uint32_t none = kNoAudioDevice;
    // In the parentheses cases the closing parenthesis is part of what must be contained: "Out
    // (Mirel" gives no device for "USB Phone (Mirel)". The exact column is 0 only where the
    // BTAUDIO fallback was taken; a search that finds nothing leaves it at 1.
    const struct {
        const char* wanted;
        std::vector<AudioDeviceRow> rows;
        uint32_t capture;
        uint32_t playback;
        uint32_t exact;
    } cases[] = {
        // Exact, ignoring case; a later match wins.
        {"Mirel Virtual Audio Device",
         {Row("SoundBlaster"), Row("MIREL virtual audio device")},
         1,
         1,
         1},
        {"Mirel Virtual Audio Device",
         {Row("Mirel Virtual Audio Device"), Row("Mirel IVR Audio Device")},
         0,
         0,
         1},
        // A part in parentheses: contained, and only where the line exists.
        {"USB Phone (Mirel)",
         {Row("Out (Mirel)", false, true), Row("In (Mirel)", true, false)},
         1,
         0,
         1},
        {"USB Phone (Mirel)", {Row("Out (Mirel"), Row("x")}, none, none, 1},
        // The fallback: exactly "BTAUDIO", the last one.
        {"Nothing", {Row("BTAUDIO"), Row("BTAUDIO2"), Row("BTAUDIO")}, 2, 2, 0},
        {"Nothing", {Row("BTAUDIO-X")}, none, none, 1},
        {"Nothing", {}, none, none, 1},
    };
    for (const auto& c : cases) {
        mirel::dsound::SetAudioDeviceTable(c.rows);
        CAudioDevices devices;
        devices.SetRegistryName(c.wanted);
        const int found = devices.FindAudioDevices();
        EXPECT_EQ(devices.CaptureId(), c.capture) << c.wanted;
        EXPECT_EQ(devices.PlaybackId(), c.playback) << c.wanted;
        EXPECT_EQ(devices.ExactName(), c.exact) << c.wanted;
        // The bool on the right becomes 0 or 1, so the search must return exactly 1 when both
        // directions have an id and 0 otherwise.
        EXPECT_EQ(found, c.capture != none && c.playback != none) << c.wanted;
        EXPECT_EQ(devices.GetPlaybackDeviceName().empty(), c.playback == none);
    }
}

TEST_F(AudioDevicesTest, NameFromTheRegistryAndReset) {
    mirel::dsound::SetAudioDeviceTable({Row("Mirel Virtual Audio Device"), Row("Other")});
    CAudioDevices devices;
    EXPECT_EQ(devices.LoadDeviceName("SOFTWARE\\Adapter"), 1);  // absent: the default name
    EXPECT_EQ(devices.GetCaptureDeviceName(), "Mirel Virtual Audio Device");
    // 26 is the number of characters in "Mirel Virtual Audio Device", without a terminating null.
    EXPECT_EQ(devices.GetPlaybackNameLength(), 26u);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Adapter", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Lower case on purpose: it has to match the row "Other" at index 1. sizeof name is 6, as
    // REG_SZ data includes the terminating null.
    const char name[] = "other";
    RegSetValueExA(key, "AudioDeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   sizeof name);
    RegCloseKey(key);
    // A new object, so nothing the first one found can account for the result.
    CAudioDevices other;
    EXPECT_EQ(other.LoadDeviceName("SOFTWARE\\Adapter"), 1);
    EXPECT_EQ(other.PlaybackId(), 1u);

    other.Reset();
    EXPECT_FALSE(other.AreDevicesFound());
    EXPECT_EQ(other.GetCaptureDeviceName(), "");
    EXPECT_EQ(other.ExactName(), 1u);
}

// The adapter goes (Reset, on the thread of the state machine's messages)
// and comes back (a search) while a softphone client names the devices on
// its own thread: each name read is whole, or none while the device is not
// known.
TEST_F(AudioDevicesTest, NamesReadWhileTheAdapterComesAndGoes) {
    // The device stands second, so its id is 1 and cannot be confused with an id that is merely
    // zero.
    mirel::dsound::SetAudioDeviceTable({Row("Other"), Row("Mirel Virtual Audio Device")});
    CAudioDevices devices;
    // The name is loaded once, before the thread starts; the loop below then searches again
    // without loading it.
    ASSERT_EQ(devices.LoadDeviceName("SOFTWARE\\Adapter"), 1);
    std::thread adapter([&devices] {
        for (int i = 0; i < 200; ++i) {
            devices.Reset();
            devices.FindAudioDevices();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string playback = devices.GetPlaybackDeviceName();
        EXPECT_TRUE(playback.empty() || playback == "Mirel Virtual Audio Device") << playback;
        // An id and its name read together belong together.
        const AudioDeviceChoice now = devices.Current();
        // Current gives ids and names in one value, so no Reset can fall between them as it could
        // between two getter calls. Id 1 must come with the full name, another id with an empty
        // one.
        EXPECT_EQ(now.capture_name, now.capture_id == 1 ? "Mirel Virtual Audio Device" : "");
        // The row has both directions, so capture and playback are found together and dropped
        // together.
        EXPECT_EQ(now.playback_id, now.capture_id);
    }
    // The thread uses devices by reference and must end before it is destroyed. The loop uses
    // EXPECT rather than ASSERT because a fatal check would return past this join, and destroying
    // a joinable std::thread ends the process.
    adapter.join();
}

TEST_F(AudioDevicesTest, DirectSoundSeesTheSameTable) {
    // The second row has no playback side, so the playback enumeration must report one device and
    // the capture enumeration could report two.
    mirel::dsound::SetAudioDeviceTable({Row(mirel::dsound::kSoftphoneDeviceName),
                                        Row(mirel::dsound::kIvrDeviceName, true, false)});
    std::vector<std::pair<DSGUID, std::string>> playback;
    DirectSoundEnumerateA(
        [](const DSGUID* guid, LPCSTR description, LPCSTR module, LPVOID context) -> BOOL {
            EXPECT_STREQ(module, "jxvad.sys");
            static_cast<std::vector<std::pair<DSGUID, std::string>>*>(context)->push_back(
                {*guid, description});
            return TRUE;
        },
        &playback);
    ASSERT_EQ(playback.size(), 1u);
    EXPECT_EQ(playback[0].second, "Mirel Virtual Audio Device");
    int captures = 0;
    // Both rows can capture, so it is the FALSE returned by the callback that keeps the count at
    // 1.
    DirectSoundCaptureEnumerateA(
        [](const DSGUID*, LPCSTR, LPCSTR, LPVOID context) -> BOOL {
            ++*static_cast<int*>(context);
            return FALSE;  // stops after the first
        },
        &captures);
    EXPECT_EQ(captures, 1);
    DSoundDeviceDescription d;
    ASSERT_EQ(
        DirectSoundPrivateDescription(playback[0].first, DIRECTSOUNDDEVICE_DATAFLOW_RENDER, &d), 0);
    EXPECT_EQ(d.Description, "Mirel Virtual Audio Device");
    EXPECT_EQ(d.WaveDeviceId, 0u);
    // The same GUID worked a moment ago, so the nonzero result comes from the data flow value 7
    // alone.
    EXPECT_NE(DirectSoundPrivateDescription(playback[0].first, 7, &d), 0);
}

}  // namespace
