// The four operations of the audio stream table that the adapter's device
// supplies itself (the gates): CaptureData, PlaybackData, SetStreamState and
// GetPosition. The other five are the card's (voip_hw_card.h); the answer to
// the interface query is AnswerBusInterfaceQuery (audio_stream_interface.h).
//
// The gates tolerate a card without a state machine: CaptureData fills
// zeros, PlaybackData takes the bytes and drops them, SetStreamState records
// the state only.
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"

class cVoIPHWCard;

namespace AudioGates {
ULONG CaptureData(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, PVOID buffer, ULONG count);
ULONG PlaybackData(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, PVOID buffer, ULONG count);
ULONG SetStreamState(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, ULONG_PTR streamId,
                     ULONG state);
ULONG GetPosition(cVoIPHWCard& card, ULONG id, ULONG_PTR streamId);
}  // namespace AudioGates
