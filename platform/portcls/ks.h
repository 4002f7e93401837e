// Kernel-streaming records the port-class layer and the audio miniports use:
// data formats and ranges, stream states, property descriptions, and the
// identifiers of the audio categories, node types and names.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/pnp.h"

using REFIID = const GUID&;
using REFCLSID = const GUID&;

// Four 4-byte fields and three 16-byte GUIDs make the 64 bytes without padding. Specifier tells
// which record follows, so check it before casting to one of the longer formats below.
struct KSDATAFORMAT {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = KSDATAFORMAT;
static_assert(sizeof(KSDATAFORMAT) == 64);

#pragma pack(push, 1)
// Packing keeps the size at 18 bytes; with normal alignment the two ULONGs would round it up to
// 20.
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
constexpr USHORT WAVE_FORMAT_PCM = 1;

// The wave format starts at offset 64. The contents end at 82, but the 4-byte alignment of the
// first member makes sizeof 84, so the last two bytes are padding.
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};
struct KSDSOUND_BUFFERDESC {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
};
// The wave format lies at offset 72 here, 8 bytes later than in KSDATAFORMAT_WAVEFORMATEX, because
// Flags and Control come first.
struct KSDATAFORMAT_DSOUND {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
};

// 64 + 5 * 4 = 84 bytes, the same sizeof as KSDATAFORMAT_WAVEFORMATEX, so size alone cannot tell a
// range from a format.
struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};

// The values rise from stop to run, so neighbouring states differ by one.
enum KSSTATE : ULONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
enum KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : ULONG { KSPIN_COMMUNICATION_NONE = 0, KSPIN_COMMUNICATION_SINK = 1 };

// Property verbs.
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
// Each verb is a separate bit, so they combine in one mask: get, set and basic support together
// are 0x203.
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;

// KSPROPSETID_Audio ids.
constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
constexpr ULONG KSPROPERTY_AUDIO_MUX_SOURCE = 12;
constexpr ULONG KSPROPERTY_AUDIO_MUTE = 13;
constexpr ULONG KSPROPERTY_AUDIO_CPU_RESOURCES = 33;

constexpr ULONG VT_I4 = 3;
constexpr ULONG VT_BOOL = 11;
constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 2;

struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
// 8 bytes, the 24-byte identifier and 8 more bytes make the 40 asserted below.
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
};
struct KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    LONG SignedMinimum;
    LONG SignedMaximum;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
// A stepped range laid out as description, members header and one stepping record takes 40 + 16 +
// 16 bytes. A field added to any of them breaks this sum.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                  sizeof(KSPROPERTY_STEPPING_LONG) ==
              72);

// Identifiers (values as the audio stack knows them).
extern const GUID KSDATAFORMAT_TYPE_AUDIO;
extern const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern const GUID KSDATAFORMAT_SUBTYPE_ANALOG;
extern const GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
extern const GUID KSDATAFORMAT_SPECIFIER_DSOUND;
extern const GUID KSDATAFORMAT_SPECIFIER_NONE;
extern const GUID KSCATEGORY_AUDIO;
extern const GUID KSNODETYPE_ADC;
extern const GUID KSNODETYPE_DAC;
extern const GUID KSNODETYPE_VOLUME;
extern const GUID KSNODETYPE_MUTE;
extern const GUID KSNODETYPE_MUX;
extern const GUID KSNODETYPE_MICROPHONE;
extern const GUID KSNODETYPE_SPEAKER;
extern const GUID KSAUDFNAME_RECORDING_CONTROL;
extern const GUID KSAUDFNAME_VOLUME_CONTROL;
extern const GUID KSAUDFNAME_WAVE_VOLUME;
extern const GUID KSAUDFNAME_WAVE_MUTE;
extern const GUID KSAUDFNAME_MIC_VOLUME;
extern const GUID KSAUDFNAME_RECORDING_SOURCE;
extern const GUID KSPROPSETID_Audio;
extern const GUID KSPROPTYPESETID_General;

namespace mirel::portcls {

// A PCM format record as a client asks for it.
KSDATAFORMAT_WAVEFORMATEX PcmFormat(ULONG rate, USHORT channels = 1, USHORT bits = 16);

}  // namespace mirel::portcls
