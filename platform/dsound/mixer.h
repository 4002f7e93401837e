// The multimedia mixer calls the agent's device discovery makes, over the
// audio device table (a mixer id is a row's index).
#pragma once

#include <cstdint>

#include "platform/winbase/windows_types.h"

using MMRESULT = UINT;
using HMIXER = uintptr_t;
using HMIXEROBJ = uintptr_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT MIXERR_INVALLINE = 1024;

constexpr DWORD MIXER_OBJECTF_HMIXER = 0x80000000;
constexpr DWORD MIXER_GETLINEINFOF_COMPONENTTYPE = 0x00000003;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 7;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT = 0x1000 + 8;
constexpr int MAXPNAMELEN = 32;

struct MIXERCAPSA {
    WORD wMid;
    WORD wPid;
    DWORD vDriverVersion;
    char szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    DWORD cDestinations;
};

struct MIXERLINEA {
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cConnections;
    DWORD cControls;
};

UINT mixerGetNumDevs();
// The row's name cut to MAXPNAMELEN - 1 characters, terminated.
MMRESULT mixerGetDevCapsA(UINT id, MIXERCAPSA* caps, UINT size);
MMRESULT mixerOpen(HMIXER* mixer, UINT id, uintptr_t callback, uintptr_t instance, DWORD flags);
// MIXER_GETLINEINFOF_COMPONENTTYPE: the wave-in destination or wave-out
// source line when the row has it, else MIXERR_INVALLINE.
MMRESULT mixerGetLineInfoA(HMIXEROBJ mixer, MIXERLINEA* line, DWORD flags);
MMRESULT mixerClose(HMIXER mixer);
