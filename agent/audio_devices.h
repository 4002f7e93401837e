// CAudioDevices: finds the adapter's audio device among the mixer devices by
// name and gives the softphone clients its wave-in and wave-out ids and
// names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kNoAudioDevice = 0xFFFF;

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
    // Null while that id is unknown.
    const char* GetCaptureDeviceName() const;
    const char* GetPlaybackDeviceName() const;
    size_t GetPlaybackNameLength() const;
    static int IsWaveIn(uint32_t id);
    static int IsWaveOut(uint32_t id);

    void SetRegistryName(const std::string& name) { m_AudioDeviceRegistryName = name; }
    const std::string& RegistryName() const { return m_AudioDeviceRegistryName; }
    uint32_t CaptureId() const { return m_uCaptureAudioDeviceId; }
    uint32_t PlaybackId() const { return m_uPlaybackAudioDeviceId; }
    uint32_t ExactName() const { return m_ExactName; }

  private:
    void Match(const std::string& mixer_name, uint32_t id);
    const char* NameOf(uint32_t id) const;

    std::string m_AudioDeviceRegistryName;
    std::vector<std::string> m_MixerNames;
    uint32_t m_uCaptureAudioDeviceId = kNoAudioDevice;
    uint32_t m_uPlaybackAudioDeviceId = kNoAudioDevice;
    uint32_t m_ExactName = 0;
};
