// The audio entry points that the child audio interface calls: capture and
// playback data and the stream formats.
#include "drivers/jxusbvip/statemachine/state_machine.h"

ULONG StateMachine::SM_CaptureData(ULONG unitId, void* dst, ULONG bytes) {
    (void)unitId;
    (void)dst;
    (void)bytes;
    // PLUG(audio data path): read from pIVR_CaptureQueue (2001) or pSample_CaptureQueue,
    // doubling samples while forwarding; publish on "SMPCapt".
    return 0;
}

ULONG StateMachine::SM_PlaybackData(ULONG unitId, const void* src, ULONG bytes) {
    (void)unitId;
    (void)src;
    (void)bytes;
    // PLUG(audio data path): drop, convert, attenuate and hand the block to channel 9.
    return 0;
}

ULONG StateMachine::SM_SetStreamFormat(ULONG unitId, ULONG streamKey, ULONG rate, ULONG bPlayback) {
    (void)streamKey;
    SD_TRACE(0, "StateMachine: SM_SetStreamFormat unitID=%u, dwSampleRate=%u, bPlayback=%u", unitId,
             rate, bPlayback);
    // PLUG(audio data path): for streams 1001 and 2001, store a changed rate and rebuild
    // that direction's converter.
    return 0;
}
