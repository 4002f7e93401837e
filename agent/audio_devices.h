// CAudioDevices: finds the adapter's audio device among the mixer devices by
// name and gives the softphone clients its wave-in and wave-out ids and
// names.
//
// Threads: the client searches and reads on the main thread, on the I/O
// manager's dispatcher thread (the adapter's attach and detach) and on its
// audio-device worker. One mutex guards everything below and is held for a
// whole search, so a search, a reset and a read each see the others whole;
// names are handed out as copies, which a later reset cannot take away.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr uint32_t kNoAudioDevice = 0xFFFF;

// The devices as one reading saw them: ids with their names.
struct AudioDeviceChoice {
    uint32_t capture_id = kNoAudioDevice;
    uint32_t playback_id = kNoAudioDevice;
    uint32_t exact_name = 0;
    // Empty while that id is unknown.
    std::string capture_name;
    std::string playback_name;
};

class CAudioDevices {
  public:
    CAudioDevices() = default;
    virtual ~CAudioDevices() = default;

    // Reads "AudioDeviceName" under HKLM\<adapter key> (default "Mirel
    // Virtual Audio Device"), then FindAudioDevices.
    int LoadDeviceName(const char* adapter_key);
    // 1 when both devices are known afterwards.
    int FindAudioDevices();
    void Reset();
    int AreDevicesFound() const;
    // Empty while that id is unknown.
    std::string GetCaptureDeviceName() const;
    std::string GetPlaybackDeviceName() const;
    size_t GetPlaybackNameLength() const;
    AudioDeviceChoice Current() const;
    static int IsWaveIn(uint32_t id);
    static int IsWaveOut(uint32_t id);

    void SetRegistryName(const std::string& name);
    std::string RegistryName() const;
    uint32_t CaptureId() const;
    uint32_t PlaybackId() const;
    uint32_t ExactName() const;

  private:
    int FindLocked();
    void Match(const std::string& mixer_name, uint32_t id);

    mutable std::mutex m_Mutex;
    std::string m_AudioDeviceRegistryName;
    std::vector<std::string> m_MixerNames;
    uint32_t m_uCaptureAudioDeviceId = kNoAudioDevice;
    uint32_t m_uPlaybackAudioDeviceId = kNoAudioDevice;
    uint32_t m_ExactName = 0;
};
