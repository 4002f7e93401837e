// DirectSound's device enumeration and the private description property,
// over the audio device table.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winbase/windows_types.h"

struct DSGUID {
    uint8_t bytes[16];
};

using LPDSENUMCALLBACKA = BOOL (*)(const DSGUID* guid, LPCSTR description, LPCSTR module,
                                   LPVOID context);

// Playback devices (rows with wave out) and capture devices (wave in), in
// table order; the callback stops the walk by returning FALSE.
long DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);
long DirectSoundCaptureEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);

// The private property set's description of a device.
constexpr DWORD DIRECTSOUNDDEVICE_TYPE_WDM = 2;
constexpr DWORD DIRECTSOUNDDEVICE_DATAFLOW_RENDER = 0;
constexpr DWORD DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE = 1;

struct DSoundDeviceDescription {
    DWORD Type;
    DWORD DataFlow;
    DSGUID DeviceId;
    std::string Description;
    std::string Module;
    std::string Interface;
    DWORD WaveDeviceId;
};

// 0 (S_OK) when a device of that GUID and data flow exists; else nonzero.
long DirectSoundPrivateDescription(const DSGUID& guid, DWORD data_flow,
                                   DSoundDeviceDescription* out);
