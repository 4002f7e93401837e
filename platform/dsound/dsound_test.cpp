/*
 * Drives DirectSound capture and playback through WAV files on a virtual clock, so cursor
 * positions and notifications can be checked to the byte. The fixture installs one device whose
 * source or sink is a file in a temporary directory; a test then creates the device and a looping
 * buffer, sets notifications, starts it and advances the clock. Samples are numbered ramps, so a
 * lost, repeated or shifted sample shows up in a comparison. The device table, the file mapping
 * and the clock are shared state, which the fixture resets after each test.
 */
#include "platform/dsound/dsound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/clock/clock.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/wav_reader.h"
#include "platform/dsound/wav_writer.h"
#include "platform/win32/event.h"

namespace {

namespace fs = std::filesystem;
using mirel::dsound::AudioDeviceRow;

// The clock counts nanoseconds; at 16000 bytes a second, one of these moves a cursor by 16 bytes.
constexpr int64_t kMs = 1'000'000;

class DirectSoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual();
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("dsound_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        mirel::dsound::ClearAudioDeviceTable();
        mirel::dsound::ClearAudioDeviceFiles();
        mirel::clock::UseReal();
        fs::remove_all(dir_);
    }
    std::string Path(const char* name) { return (dir_ / name).string(); }
    // One IVR device: source heard, sink played into.
    DSGUID UseDevice(const std::string& source, const std::string& sink) {
        AudioDeviceRow row;
        row.name = mirel::dsound::kIvrDeviceName;
        row.guid[0] = 7;
        mirel::dsound::SetAudioDeviceTable({row});
        // The files are registered under the row's name, so both calls must use the same one. An
        // empty path stands for the side a test leaves out.
        mirel::dsound::SetAudioDeviceFiles(row.name, {source, sink});
        DSGUID g{};
        g.bytes[0] = 7;
        return g;
    }
    // 8000 samples a second of 2 bytes each give 16000 bytes a second, so 100 ms is 1600 bytes.
    static WAVEFORMATEX Pcm8k() { return WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0}; }

    fs::path dir_;
};

TEST_F(DirectSoundTest, CaptureFollowsTheClockWrapsInTwoPartsAndNotifiesEvery100Ms) {
    // The source: a ramp of 3 s (24000 samples), then silence.
    std::vector<int16_t> ramp(24000);
    // The values run from 1 to 24000 and are never 0, so source audio cannot be mistaken for
    // silence.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 30000 + 1);
    {
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open(Path("in.wav"), 8000));
        w.Write(ramp.data(), static_cast<uint32_t>(ramp.size()));
    }
    DSGUID g = UseDevice(Path("in.wav"), "");
    IDirectSoundCapture* dev = nullptr;
    ASSERT_EQ(DirectSoundCaptureCreate(&g, &dev), DS_OK);

    WAVEFORMATEX fmt = Pcm8k();
    WAVEFORMATEX wrong = fmt;
    wrong.nSamplesPerSec = 16000;
    wrong.nAvgBytesPerSec = 32000;
    // 32000 bytes make a ring of 2 s, shorter than the 3 s source, so the capture has to wrap.
    DSCBUFFERDESC desc{28, 0, 32000, 0, &wrong};
    IDirectSoundCaptureBuffer* buf = nullptr;
    EXPECT_EQ(dev->CreateCaptureBuffer(&desc, &buf), DSERR_BADFORMAT);
    desc.lpwfxFormat = &fmt;
    ASSERT_EQ(dev->CreateCaptureBuffer(&desc, &buf), DS_OK);

    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DSBPOSITIONNOTIFY pos[20];
    // Each position is the last byte of a 1600-byte block: 1599, 3199, up to 31999. All 20 share
    // one auto-reset event, so a successful wait also clears it.
    for (DWORD i = 0; i < 20; ++i) pos[i] = {(i + 1) * 1600 - 1, ev};
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buf->QueryNotify(&notify), DS_OK);
    ASSERT_EQ(notify->SetNotificationPositions(20, pos), DS_OK);
    notify->Release();
    ASSERT_EQ(buf->Start(DSCBSTART_LOOPING), DS_OK);

    DWORD capture = 0, read = 0;
    // 99 ms is 1584 bytes, just short of the first position at 1599; the next millisecond brings
    // the cursor to 1600 and passes it.
    mirel::clock::Advance(99 * kMs);
    buf->GetCurrentPosition(&capture, &read);
    EXPECT_EQ(read, 1584u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    mirel::clock::Advance(1 * kMs);
    buf->GetCurrentPosition(&capture, &read);
    EXPECT_EQ(read, 1600u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    void *p1 = nullptr, *p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(buf->Lock(0, 1600, &p1, &n1, &p2, &n2, 0), DS_OK);
    EXPECT_EQ(n1, 1600u);
    EXPECT_EQ(n2, 0u);
    EXPECT_EQ(std::memcmp(p1, ramp.data(), 1600), 0);

    // 2.1 s in: the ring has wrapped; 30400..32000 and 0..1600 hold
    // samples 15200..16800 of the source.
    mirel::clock::Advance(2000 * kMs);
    buf->GetCurrentPosition(&capture, &read);
    EXPECT_EQ(read, 1600u);
    ASSERT_EQ(buf->Lock(30400, 3200, &p1, &n1, &p2, &n2, 0), DS_OK);
    ASSERT_EQ(n1, 1600u);
    ASSERT_EQ(n2, 1600u);
    // The second part begins at the start of the ring, 30400 bytes before the first.
    EXPECT_EQ(p2, p1 == nullptr ? nullptr : static_cast<uint8_t*>(p1) - 30400);
    EXPECT_EQ(std::memcmp(p1, ramp.data() + 15200, 1600), 0);
    EXPECT_EQ(std::memcmp(p2, ramp.data() + 16000, 1600), 0);
    // This range wraps, so a lock without pointers for the second part is refused.
    EXPECT_EQ(buf->Lock(30400, 3200, &p1, &n1, nullptr, nullptr, 0), DSERR_INVALIDPARAM);

    // Past the source's end (3 s): silence.
    mirel::clock::Advance(1000 * kMs);
    buf->GetCurrentPosition(&capture, &read);
    // 3.1 s is 49600 bytes, less one ring of 32000. The range locked next holds stream bytes 48000
    // to 49600, which begin exactly where the source ends.
    EXPECT_EQ(read, 17600u);
    ASSERT_EQ(buf->Lock(16000, 1600, &p1, &n1, &p2, &n2, 0), DS_OK);
    const std::vector<uint8_t> zeros(1600, 0);
    EXPECT_EQ(std::memcmp(p1, zeros.data(), 1600), 0);

    // A stopped buffer keeps its cursor.
    buf->Stop();
    buf->GetCurrentPosition(&capture, &read);
    mirel::clock::Advance(500 * kMs);
    DWORD after = 0;
    buf->GetCurrentPosition(&after, nullptr);
    EXPECT_EQ(after, capture);
    buf->Release();
    dev->Release();
    CloseHandle(ev);

    IDirectSoundCapture* none = nullptr;
    DSGUID other{};
    // The table's only row has a GUID starting with 7, so this one matches no device.
    other.bytes[0] = 9;
    EXPECT_EQ(DirectSoundCaptureCreate(&other, &none), DSERR_NODRIVER);
}

TEST_F(DirectSoundTest, PlaybackHandsTheSinkEveryBytePassedAndNotifiesOnTheWay) {
    DSGUID g = UseDevice("", Path("out.wav"));
    IDirectSound* dev = nullptr;
    ASSERT_EQ(DirectSoundCreate(&g, &dev), DS_OK);
    WAVEFORMATEX fmt = Pcm8k();
    DSBUFFERDESC primary{28, DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
    IDirectSoundBuffer* prim = nullptr;
    ASSERT_EQ(dev->CreateSoundBuffer(&primary, &prim), DS_OK);
    // The primary buffer accepts a format unlike the 8000 Hz mono one used below, and the sink's
    // file still comes out at 8000 Hz.
    WAVEFORMATEX stereo{WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, 0};
    EXPECT_EQ(prim->SetFormat(&stereo), DS_OK);
    prim->Release();

    DSBUFFERDESC desc{28, DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2, 3200, 0, &fmt};
    IDirectSoundBuffer* buf = nullptr;
    ASSERT_EQ(dev->CreateSoundBuffer(&desc, &buf), DS_OK);
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The ring holds 200 ms, and these positions are the last bytes of its two halves.
    DSBPOSITIONNOTIFY pos[2] = {{1599, ev}, {3199, ev}};
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buf->QueryNotify(&notify), DS_OK);
    ASSERT_EQ(notify->SetNotificationPositions(2, pos), DS_OK);
    notify->Release();

    void *p1 = nullptr, *p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    // With this flag the offset and size of 0 are ignored and the whole ring is locked.
    ASSERT_EQ(buf->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER), DS_OK);
    ASSERT_EQ(n1, 3200u);
    for (DWORD i = 0; i < n1 / 2; ++i) static_cast<int16_t*>(p1)[i] = static_cast<int16_t>(i + 1);
    buf->Unlock(p1, n1, p2, n2);
    ASSERT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    DWORD status = 0;
    buf->GetStatus(&status);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);

    mirel::clock::Advance(50 * kMs);
    DWORD play = 0, write = 0;
    buf->GetCurrentPosition(&play, &write);
    EXPECT_EQ(play, 800u);
    EXPECT_EQ(write, 960u);  // 10 ms ahead
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    // 300 ms is 4800 bytes, one ring of 3200 plus 1600. Several positions have been passed by
    // then, but the auto-reset event shows only that at least one fired.
    mirel::clock::Advance(250 * kMs);  // 300 ms in: once round and half again
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    buf->GetCurrentPosition(&play, &write);
    EXPECT_EQ(play, 1600u);
    buf->Stop();
    // Time that passes after Stop must add nothing to the sink, or the sample count below would
    // exceed 2400.
    mirel::clock::Advance(100 * kMs);
    buf->Release();
    dev->Release();
    CloseHandle(ev);

    uint32_t rate = 0;
    std::vector<int16_t> got;
    std::string error;
    ASSERT_TRUE(mirel::dsound::ReadWav(Path("out.wav"), rate, got, error)) << error;
    EXPECT_EQ(rate, 8000u);
    ASSERT_EQ(got.size(), 2400u);  // 300 ms played
    for (size_t i = 0; i < got.size(); ++i) {
        // The ring holds 1 to 1600, so the sink gets that run once and then 1 to 800 again; sample
        // 1600, for instance, is 1.
        ASSERT_EQ(got[i], static_cast<int16_t>(i % 1600 + 1)) << i;
    }
}

}  // namespace
