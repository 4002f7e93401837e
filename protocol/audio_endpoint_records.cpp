/*
 * Converts audio record headers and OPEN requests between structs and little-endian bytes, and
 * checks which headers a client may send. A reader decodes the eight header bytes first, passes
 * the result to the validity check, and only then can rely on the length to take the data that
 * follows. The functions keep no state and work on buffers the caller owns.
 */
#include "protocol/audio_endpoint_records.h"

#include "protocol/le.h"

namespace mirel::protocol {

void AudioRecordHeaderEncode(const AudioRecordHeader& header, uint8_t out[kAudioRecordHeaderSize]) {
    le::Put32(out, header.kind);
    le::Put32(out + 4, header.length);
}

bool AudioRecordHeaderDecode(const uint8_t* in, size_t len, AudioRecordHeader& header) {
    // Bytes past the header are ignored, so a longer buffer may be passed; on false the caller's
    // header stays unchanged.
    if (in == nullptr || len < kAudioRecordHeaderSize) return false;
    header.kind = le::Get32(in);
    header.length = le::Get32(in + 4);
    return true;
}

bool AudioClientRecordValid(const AudioRecordHeader& header) {
    switch (header.kind) {
        case kAudioRecordOpen:
            return header.length == kAudioOpenRequestSize;
        case kAudioRecordFormat:
            return header.length == kAudioFormatSize;
        case kAudioRecordState:
            return header.length == kAudioStateSize;
        case kAudioRecordPcm:
            // PCM is the one kind with a range: 0 and 65536 pass, 65537 does not.
            return header.length <= kAudioPcmMax;
        // MOVED ends up here too, since only the endpoint sends it.
        default:
            return false;
    }
}

void AudioOpenEncode(const AudioOpenRequest& open, uint8_t out[kAudioOpenRequestSize]) {
    le::Put32(out, open.direction);
    le::Put32(out + 4, open.rate);
    le::Put32(out + 8, open.channels);
    le::Put32(out + 12, open.bits);
}

bool AudioOpenDecode(const uint8_t* in, size_t len, AudioOpenRequest& open) {
    if (in == nullptr || len < kAudioOpenRequestSize) return false;
    open.direction = le::Get32(in);
    open.rate = le::Get32(in + 4);
    open.channels = le::Get32(in + 8);
    open.bits = le::Get32(in + 12);
    return true;
}

}  // namespace mirel::protocol
