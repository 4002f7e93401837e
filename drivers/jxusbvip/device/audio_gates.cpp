/*
 * Passes audio data to and from the card's pWrapper and turns buffer positions into progress since
 * the last query. SetStreamState and GetPosition share m_LastHwPosition: entering the run state
 * stores a starting point, and each query measures from it and moves it on. Both release what
 * FindStream returned before they leave.
 */
#include "drivers/jxusbvip/device/audio_gates.h"

#include <cstring>

#include "drivers/jxusbvip/hwcard/voip_hw_card.h"

namespace {

// Keeps the low 32 bits of a pointer, because the %x in the traces takes an unsigned.
unsigned Word(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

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
    // The full count is reported even when the bytes were dropped, so the caller sees them as
    // consumed.
    return count;
}

ULONG SetStreamState(cVoIPHWCard& card, cTraceChannel& trace, ULONG id, ULONG_PTR streamId,
                     ULONG state) {
    TRACE_CH(trace, 0, "SetStreamState(id = %d,StreamID =%x, ksState = %d", static_cast<int>(id),
             static_cast<unsigned>(streamId & 0xFFFFFFFFu), static_cast<int>(state));
    VoIPStream* stream = card.FindStream(streamId);
    if (stream == nullptr) return 0;
    stream->m_State = state;
    // Only playback streams start or stop the wrapper; a capture stream just has its state
    // recorded.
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
    // The wrap length must belong to the same direction as the position.
    const ULONG wrap =
        playback ? card.HWCard.dwDMAPlaybackBufferSize : card.HWCard.dwDMACaptureBufferSize;
    const ULONG result = AudioPositionDelta(current, stream->m_LastHwPosition, wrap,
                                            stream->m_dwSampleRate, stream->m_dwHWSampleRate);
    // Stored after the delta is computed. Each call thus reports only the movement since the
    // previous one, and two pollers of one stream would split it between them.
    stream->m_LastHwPosition = current;
    card.ReleaseStream(stream);
    return result;
}

}  // namespace AudioGates
