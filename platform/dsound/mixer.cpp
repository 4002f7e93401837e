/*
 * Answers the multimedia mixer calls from the audio device table and keeps no state of its own.
 * mixerOpen turns a row index into a handle, and mixerGetLineInfoA turns it back through RowOf.
 * The table is fetched anew in each lookup, so a handle is checked against the rows of that
 * moment.
 */
#include "platform/dsound/mixer.h"

#include <cstdio>
#include <cstring>

#include "platform/dsound/audio_device_table.h"

namespace {

// A mixer handle is its id + 1, so that 0 is never a handle.
bool RowOf(HMIXEROBJ mixer, mirel::dsound::AudioDeviceRow* row) {
    if (mixer == 0) return false;
    const auto rows = mirel::dsound::AudioDeviceTable();
    // With two rows the handles are 1 and 2; handle 3 gives index 2 and is refused.
    if (mixer - 1 >= rows.size()) return false;
    *row = rows[mixer - 1];
    return true;
}

}  // namespace

UINT mixerGetNumDevs() {
    return static_cast<UINT>(mirel::dsound::AudioDeviceTable().size());
}

MMRESULT mixerGetDevCapsA(UINT id, MIXERCAPSA* caps, UINT size) {
    if (caps == nullptr || size < sizeof(MIXERCAPSA)) return MMSYSERR_INVALPARAM;
    const auto rows = mirel::dsound::AudioDeviceTable();
    if (id >= rows.size()) return MMSYSERR_BADDEVICEID;
    // Clears the fields that are not filled below, such as wMid and fdwSupport.
    std::memset(caps, 0, sizeof *caps);
    std::snprintf(caps->szPname, sizeof caps->szPname, "%s", rows[id].name.c_str());
    caps->cDestinations = (rows[id].wave_in ? 1 : 0) + (rows[id].wave_out ? 1 : 0);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerOpen(HMIXER* mixer, UINT id, uintptr_t, uintptr_t, DWORD) {
    if (mixer == nullptr) return MMSYSERR_INVALPARAM;
    if (id >= mixerGetNumDevs()) return MMSYSERR_BADDEVICEID;
    *mixer = static_cast<HMIXER>(id) + 1;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXEROBJ mixer, MIXERLINEA* line, DWORD flags) {
    if (line == nullptr || line->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
    mirel::dsound::AudioDeviceRow row;
    if (!RowOf(mixer, &row)) return MMSYSERR_INVALHANDLE;
    // Only the low four bits choose the query, so MIXER_OBJECTF_HMIXER may be set too: 0x80000003
    // & 0xF is 3.
    if ((flags & 0xF) != MIXER_GETLINEINFOF_COMPONENTTYPE) return MMSYSERR_INVALPARAM;
    const bool has = (line->dwComponentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN && row.wave_in) ||
                     (line->dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT && row.wave_out);
    if (!has) return MIXERR_INVALLINE;
    // Only the channel count is written; the other fields keep what the caller put there.
    line->cChannels = 1;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER mixer) {
    return mixer != 0 ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}
