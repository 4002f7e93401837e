// The child audio interface as the adapter's device lends it: the answer to
// the interface query (GUID_GenericBusPdoInterface), given by the adapter
// device and by its child audio device, and the four operations of the
// stream table that the device supplies itself (the gates): CaptureData,
// PlaybackData, SetStreamState and GetPosition. The other five are the
// card's (voip_hw_card.h).
//
// The gates tolerate a card without a state machine: CaptureData fills
// zeros, PlaybackData takes the bytes and drops them, SetStreamState records
// the state only.
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"
#include "platform/kernel/irp.h"

class cVoIPHWCard;

// What an answering device puts into the record.
struct BusInterfaceAnswer {
    const char* who;  // "BasicUsbDevice::OnQueryInterface" or "cChildAudioDevice::FillInterface"
    PVOID context;
    PINTERFACE_REFERENCE addRef;
    PINTERFACE_REFERENCE release;
    AudioStreamInterface* table;  // may be null (a child without parent)
    bool writeId;                 // the adapter writes Id -1, the child leaves it
    PDEVICE_OBJECT caller;        // for the trace
};

// IRP_MN_QUERY_INTERFACE: for another interface type the request's status as
// it is; Size below 24 or Version not 1: STATUS_INVALID_PARAMETER, record
// untouched; else the record filled and traced, STATUS_SUCCESS. The caller
// decides what to do with the request.
NTSTATUS AnswerBusInterfaceQuery(PIRP irp, const BusInterfaceAnswer& answer, cTraceChannel& trace);

// The bytes a stream advanced from last to current, with the position
// started again past wrap, scaled by rate / hwRate (both non-zero).
ULONG AudioPositionDelta(ULONG current, ULONG last, ULONG wrap, ULONG rate, ULONG hwRate);

namespace AudioGates {
ULONG CaptureData(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, PVOID buffer, ULONG count);
ULONG PlaybackData(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, PVOID buffer, ULONG count);
ULONG SetStreamState(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, ULONG_PTR streamId,
                     ULONG state);
ULONG GetPosition(cVoIPHWCard& card, ULONG id, ULONG_PTR streamId);
}  // namespace AudioGates
