#include "drivers/jxusbvip/device/audio_gates.h"

#include <cstring>

#include "drivers/jxusbvip/hwcard/voip_hw_card.h"

namespace {

unsigned Word(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

unsigned Word(PINTERFACE_REFERENCE f) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(f) & 0xFFFFFFFFu);
}

}  // namespace

NTSTATUS AnswerBusInterfaceQuery(PIRP irp, const BusInterfaceAnswer& answer, cTraceChannel& trace) {
    TRACE_CH(trace, 0, "%s()", answer.who);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto* type = static_cast<const GUID*>(stack->Parameters.Others.Argument1);
    if (type == nullptr || !IsEqualGUID(*type, GUID_GenericBusPdoInterface))
        return irp->IoStatus.Status;
    const ULONG_PTR sizeVersion = PnpParameters::Arg(stack, 1);
    const ULONG size = sizeVersion & 0xFFFF;
    const ULONG version = (sizeVersion >> 16) & 0xFFFF;
    auto* record = static_cast<GenericBusPdoInterface*>(stack->Parameters.Others.Argument3);
    if (size < kGenericBusPdoInterfaceSize || version != kGenericBusPdoInterfaceVersion ||
        record == nullptr)
        return STATUS_INVALID_PARAMETER;
    record->Size = kGenericBusPdoInterfaceSize;
    record->Version = kGenericBusPdoInterfaceVersion;
    record->Context = answer.context;
    record->AddRef = answer.addRef;
    record->Release = answer.release;
    record->pStateMachineInterface = answer.table;
    if (answer.writeId) record->Id = -1;
    TRACE_CH(trace, 0, "%s Caller DO = 0x%X\n", answer.who, Word(answer.caller));
    TRACE_CH(trace, 0, "****************************************");
    TRACE_CH(trace, 0, "Interface->Id = %d", static_cast<int>(record->Id));
    TRACE_CH(trace, 0, "Interface->Size = %x", static_cast<unsigned>(record->Size));
    TRACE_CH(trace, 0, "Interface->Version = %x", static_cast<unsigned>(record->Version));
    TRACE_CH(trace, 0, "Interface->Context = %x", Word(record->Context));
    TRACE_CH(trace, 0, "Interface->AddRef = %x", Word(record->AddRef));
    TRACE_CH(trace, 0, "Interface->Release = %x", Word(record->Release));
    TRACE_CH(trace, 0, "Interface->pStateMachineInterface = %x",
             Word(record->pStateMachineInterface));
    TRACE_CH(trace, 0, "****************************************");
    return STATUS_SUCCESS;
}

ULONG AudioPositionDelta(ULONG current, ULONG last, ULONG wrap, ULONG rate, ULONG hwRate) {
    const ULONG delta = current - last > wrap ? wrap - last + current : current - last;
    if (rate != 0 && hwRate != 0) return static_cast<ULONG>(uint64_t{delta} * rate / hwRate);
    return delta;
}

namespace AudioGates {

ULONG CaptureData(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, PVOID buffer, ULONG count) {
    TRACE_CH(trace, 6, "CaptureData(id = %d, buffer = %x ,dwCount = %x)", static_cast<int>(id),
             Word(buffer), static_cast<unsigned>(count));
    // Without a state machine the softphone hears silence, never stale bytes.
    if (buffer != nullptr) std::memset(buffer, 0, count);
    if (card.pWrapper != nullptr && buffer != nullptr)
        card.pWrapper->CaptureData(id, buffer, count);
    return 0;
}

ULONG PlaybackData(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, PVOID buffer, ULONG count) {
    TRACE_CH(trace, 6, "PlaybackData(id = %d, buffer = %x,dwCount = %x)", static_cast<int>(id),
             Word(buffer), static_cast<unsigned>(count));
    if (card.pWrapper != nullptr && buffer != nullptr)
        card.pWrapper->PlaybackData(id, buffer, count);
    return count;
}

ULONG SetStreamState(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, ULONG_PTR streamId,
                     ULONG state) {
    TRACE_CH(trace, 0, "SetStreamState(id = %d,StreamID =%x, ksState = %d", static_cast<int>(id),
             static_cast<unsigned>(streamId & 0xFFFFFFFFu), static_cast<int>(state));
    VoIPStream* stream = card.FindStream(streamId);
    if (stream == nullptr) return 0;
    stream->m_State = state;
    if (stream->m_bPlayback != 0 && card.pWrapper != nullptr) {
        if (state == kAudioStreamRun) card.pWrapper->StartPlaybackStream();
        if (state == kAudioStreamStop) card.pWrapper->StopPlaybackStream();
    }
    if (state == kAudioStreamRun)
        stream->m_LastHwPosition =
            stream->m_bPlayback != 0 ? card.GetPlaybackPosition() : card.GetCapturePosition();
    card.ReleaseStream(stream);
    return 0;
}

ULONG GetPosition(cVoIPHWCard& card, ULONG, ULONG_PTR streamId) {
    VoIPStream* stream = card.FindStream(streamId);
    if (stream == nullptr) return 0;
    const bool playback = stream->m_bPlayback != 0;
    const ULONG current = playback ? card.GetPlaybackPosition() : card.GetCapturePosition();
    const ULONG wrap =
        playback ? card.HWCard.dwDMAPlaybackBufferSize : card.HWCard.dwDMACaptureBufferSize;
    const ULONG result = AudioPositionDelta(current, stream->m_LastHwPosition, wrap,
                                            stream->m_dwSampleRate, stream->m_dwHWSampleRate);
    stream->m_LastHwPosition = current;
    card.ReleaseStream(stream);
    return result;
}

}  // namespace AudioGates
