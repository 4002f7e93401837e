/*
 * Answers DirectSound's device queries from the audio device table, which it asks for on each
 * call, keeping no state of its own. Enumeration passes the rows of one direction to a callback;
 * the description lookup finds a single row by GUID and direction.
 */
#include "platform/dsound/dsound_enum.h"

#include <cstring>

#include "platform/dsound/audio_device_table.h"

namespace {

constexpr long kNotFound = static_cast<long>(0x80070490);  // no such device

long Enumerate(bool capture, LPDSENUMCALLBACKA callback, LPVOID context) {
    if (callback == nullptr) return static_cast<long>(0x80070057);  // invalid argument
    for (const auto& row : mirel::dsound::AudioDeviceTable()) {
        if (capture ? !row.wave_in : !row.wave_out) continue;
        // The callback gets a pointer to this copy, which lives for one pass of the loop, so a
        // callback that keeps the GUID must copy it.
        DSGUID guid;
        std::memcpy(guid.bytes, row.guid, sizeof guid.bytes);
        if (!callback(&guid, row.name.c_str(), row.module.c_str(), context)) break;
    }
    return 0;
}

}  // namespace

long DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
    return Enumerate(false, callback, context);
}

long DirectSoundCaptureEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
    return Enumerate(true, callback, context);
}

long DirectSoundPrivateDescription(const DSGUID& guid, DWORD data_flow,
                                   DSoundDeviceDescription* out) {
    if (out == nullptr || data_flow > DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE)
        return static_cast<long>(0x80070057);
    for (const auto& row : mirel::dsound::AudioDeviceTable()) {
        if (std::memcmp(row.guid, guid.bytes, sizeof guid.bytes) != 0) continue;
        const bool capture = data_flow == DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE;
        // A GUID match in the wrong direction does not end the search, and out stays untouched
        // until a row passes both tests.
        if (capture ? !row.wave_in : !row.wave_out) continue;
        out->Type = DIRECTSOUNDDEVICE_TYPE_WDM;
        out->DataFlow = data_flow;
        out->DeviceId = guid;
        out->Description = row.name;
        out->Module = row.module;
        out->Interface = mirel::dsound::DeviceInterfacePath(row);
        out->WaveDeviceId = row.wave_id;
        return 0;
    }
    return kNotFound;
}
