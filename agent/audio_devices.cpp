/*
 * Searches the mixer devices for the adapter's audio device and remembers one id for capture and
 * one for playback. A first pass compares each mixer with the name from the registry; if either id
 * is still unknown, a second pass looks for a fixed fallback name. Public methods take the mutex,
 * while the search and match helpers expect it to be held already. The getters for ids and device
 * names all go through one snapshot, Current.
 */
#include "agent/audio_devices.h"

#include <strings.h>

#include <cstring>

#include "common/log.h"
#include "common/registry.h"
#include "platform/dsound/mixer.h"

namespace {

constexpr const char* kDefaultDeviceName = "Mirel Virtual Audio Device";

}  // namespace

// The registry is read before the mutex is taken, so other threads do not wait for it. An empty
// name after the read selects the default.
int CAudioDevices::LoadDeviceName(const char* adapter_key) {
    char name[261] = "";
    CRegistry registry(HKEY_LOCAL_MACHINE, adapter_key != nullptr ? adapter_key : "");
    registry.ReadString("AudioDeviceName", name, sizeof name);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AudioDeviceRegistryName = name[0] != '\0' ? name : kDefaultDeviceName;
    // Calling FindAudioDevices here would lock the mutex a second time, and std::mutex is not
    // recursive.
    return FindLocked();
}

int CAudioDevices::FindAudioDevices() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return FindLocked();
}

// Needs m_Mutex held. The names are rebuilt on each search, but ids found earlier stay until a
// match replaces them or Reset clears them.
int CAudioDevices::FindLocked() {
    LogMessage("CAudioDevices::FindAudioDevices()\n");
    // Stays 1 unless the fallback below is used, so a match on part of the name also counts as
    // exact.
    m_ExactName = 1;
    m_MixerNames.clear();
    const UINT count = mixerGetNumDevs();
    LogMessage("m_AudioDeviceRegistryName %s", m_AudioDeviceRegistryName.c_str());
    for (UINT id = 0; id < count; ++id) {
        MIXERCAPSA caps;
        if (mixerGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        // The index must equal the mixer id even when an earlier mixer was skipped: if id 0 fails
        // and id 1 answers, the list has two entries and the first is empty.
        m_MixerNames.resize(id + 1);
        m_MixerNames[id] = caps.szPname;
        // The loop does not stop at a match, so a later matching mixer replaces an earlier one.
        Match(caps.szPname, id);
    }
    // One missing id is enough to start the fallback, and a hit then replaces both, including an
    // id found by name.
    if (m_uCaptureAudioDeviceId == kNoAudioDevice || m_uPlaybackAudioDeviceId == kNoAudioDevice) {
        for (UINT id = 0; id < count; ++id) {
            MIXERCAPSA caps;
            if (mixerGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
            LogMessage("Device ID #%u: %s\n", id, caps.szPname);
            if (std::strcmp(caps.szPname, "BTAUDIO") == 0) {
                m_uCaptureAudioDeviceId = id;
                m_uPlaybackAudioDeviceId = id;
                m_ExactName = 0;
            }
        }
    }
    if (m_uCaptureAudioDeviceId != kNoAudioDevice && m_uPlaybackAudioDeviceId != kNoAudioDevice)
        return 1;
    LogMessage("Audio device is not found !!! We can be after wakeup.");
    return 0;
}

// Needs m_Mutex held, since it reads the wanted name and sets the ids.
void CAudioDevices::Match(const std::string& mixer_name, uint32_t id) {
    const std::string& wanted = m_AudioDeviceRegistryName;
    LogMessage("Comparing %s with %s", wanted.c_str(), mixer_name.c_str());
    if (wanted.empty() || mixer_name.empty()) return;
    // A whole-name match ignores case and takes the mixer for both directions without looking at
    // its lines.
    if (strcasecmp(wanted.c_str(), mixer_name.c_str()) == 0) {
        m_uCaptureAudioDeviceId = id;
        m_uPlaybackAudioDeviceId = id;
        return;
    }
    // Otherwise the text after the first parenthesis decides. For "Speakers (Some Device)" the
    // search is for "Some Device)", which "Microphone (Some Device)" also contains. This
    // comparison is case-sensitive.
    const size_t open = wanted.find('(');
    if (open == std::string::npos) return;
    if (mixer_name.find(wanted.substr(open + 1)) == std::string::npos) return;
    // The two directions are tested separately because they may be different mixers: with a
    // playback line on id 0 and a recording line on id 1, playback becomes 0 and capture 1.
    if (IsWaveOut(id)) {
        m_uPlaybackAudioDeviceId = id;
        LogMessage("Found wave out device %s", mixer_name.c_str());
    }
    if (IsWaveIn(id)) {
        m_uCaptureAudioDeviceId = id;
        LogMessage("Found wave in device %s", mixer_name.c_str());
    }
}

// Keeps the registry name, so FindAudioDevices can search again without another LoadDeviceName.
void CAudioDevices::Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_MixerNames.clear();
    m_uCaptureAudioDeviceId = kNoAudioDevice;
    m_uPlaybackAudioDeviceId = kNoAudioDevice;
    m_ExactName = 1;
}

int CAudioDevices::AreDevicesFound() const {
    const AudioDeviceChoice now = Current();
    LogMessage("m_uPlaybackAudioDeviceId - %d, m_uCaptureAudioDeviceId - %d",
               static_cast<int>(now.playback_id), static_cast<int>(now.capture_id));
    return now.playback_id != kNoAudioDevice && now.capture_id != kNoAudioDevice;
}

// Copies everything under one lock, so ids and names belong together. Two separate getter calls
// may fall on either side of a search; use this when a matching pair is needed.
AudioDeviceChoice CAudioDevices::Current() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto name_of = [this](uint32_t id) {
        // The bounds check covers an id kept from an earlier search whose mixer is no longer in
        // the rebuilt list; its name is then empty.
        return id != kNoAudioDevice && id < m_MixerNames.size() ? m_MixerNames[id] : std::string();
    };
    AudioDeviceChoice now;
    now.capture_id = m_uCaptureAudioDeviceId;
    now.playback_id = m_uPlaybackAudioDeviceId;
    now.exact_name = m_ExactName;
    now.capture_name = name_of(m_uCaptureAudioDeviceId);
    now.playback_name = name_of(m_uPlaybackAudioDeviceId);
    return now;
}

std::string CAudioDevices::GetCaptureDeviceName() const {
    return Current().capture_name;
}

std::string CAudioDevices::GetPlaybackDeviceName() const {
    return Current().playback_name;
}

size_t CAudioDevices::GetPlaybackNameLength() const {
    return GetPlaybackDeviceName().size();
}

// Only stores the name; the ids do not change until the next search.
void CAudioDevices::SetRegistryName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AudioDeviceRegistryName = name;
}

std::string CAudioDevices::RegistryName() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AudioDeviceRegistryName;
}

uint32_t CAudioDevices::CaptureId() const {
    return Current().capture_id;
}

uint32_t CAudioDevices::PlaybackId() const {
    return Current().playback_id;
}

uint32_t CAudioDevices::ExactName() const {
    return Current().exact_name;
}

namespace {

// Returns 1 when the mixer has a line of the given component type. A mixer that cannot be opened
// counts as having none.
int HasLine(uint32_t id, DWORD component) {
    HMIXER mixer = 0;
    if (mixerOpen(&mixer, id, 0, 0, 0) != MMSYSERR_NOERROR) return 0;
    MIXERLINEA line{};
    // The mixer call requires the structure size to be set, and with the COMPONENTTYPE flag it
    // takes dwComponentType as the search key.
    line.cbStruct = sizeof line;
    line.dwComponentType = component;
    const int has =
        mixerGetLineInfoA(mixer, &line, MIXER_GETLINEINFOF_COMPONENTTYPE) == MMSYSERR_NOERROR;
    mixerClose(mixer);
    return has;
}

}  // namespace

// In the mixer model recording is a destination line, whereas playback is a source line feeding
// the output, hence the DST and SRC constants in these two methods.
int CAudioDevices::IsWaveIn(uint32_t id) {
    LogMessage("IsWaveIn() for device id %d", static_cast<int>(id));
    const int result = HasLine(id, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    LogMessage("IsWaveIn() returned %d", result);
    return result;
}

int CAudioDevices::IsWaveOut(uint32_t id) {
    const int result = HasLine(id, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT);
    LogMessage("IsWaveOut() for device %d returned %d", static_cast<int>(id), result);
    return result;
}
