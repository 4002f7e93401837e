// The audio devices of this machine as the programs enumerate them: one
// table read by the multimedia mixer calls (mixer ids are row indexes) and
// by DirectSound's enumeration and its private description property.
//
// The rows come from the virtual audio device's endpoints that vadov
// publishes in the pipe directory, one per wave filter that is served:
//
//   endpoint socket    name / description                 wave id  lines
//   VoIPAudio.Wave1    "Mirel Virtual Audio Device"       0        wave in, wave out
//   VoIPAudio.Wave2    "Mirel IVR Audio Device"           1        wave in, wave out
//
// The IVR's filter has a name of its own: a softphone looks its device up
// by exact name, and a second row of the same name would hand it the IVR's
// device. Its description holds "IVR", which the IVR looks for.
// Tests replace the table with rows of their own (SetAudioDeviceTable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel::dsound {

struct AudioDeviceRow {
    std::string name;  // mixer product name and DirectSound description
    bool wave_in = true;
    bool wave_out = true;
    uint32_t wave_id = 0;
    std::string module = "jxvad.sys";
    std::string interface_path;  // the endpoint's socket path
    uint8_t guid[16] = {};       // derived from the row when zero
};

constexpr const char* kSoftphoneDeviceName = "Mirel Virtual Audio Device";
constexpr const char* kIvrDeviceName = "Mirel IVR Audio Device";

// The rows in use: the test's table when set, else the served endpoints.
std::vector<AudioDeviceRow> AudioDeviceTable();
void SetAudioDeviceTable(const std::vector<AudioDeviceRow>& rows);
// Back to the endpoints.
void ClearAudioDeviceTable();

// The device interface path DirectSound's private description reports: for
// an endpoint row the adapter's audio interface class and the filter
// ("\\?\ROOT#VoIPAudio#0000#{55280429-...}\Wave2"), else the row's path.
std::string DeviceInterfacePath(const AudioDeviceRow& row);

// Tests: WAV files behind the device of this name, in place of its
// endpoint (audio_back_end.h); empty names of files leave that direction
// as it was.
struct AudioDeviceFiles {
    std::string capture_wav;  // what the device hears
    std::string render_wav;   // what takes the device's playback
};
void SetAudioDeviceFiles(const std::string& name, const AudioDeviceFiles& files);
bool GetAudioDeviceFiles(const std::string& name, AudioDeviceFiles* files);
void ClearAudioDeviceFiles();

}  // namespace mirel::dsound
