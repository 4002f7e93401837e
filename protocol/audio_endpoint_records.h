// Records of the virtual audio device's endpoints: one Unix-domain socket
// per wave filter in the pipe directory (\\.\pipe\VoIPAudio\Wave1, the
// softphone's device, and \\.\pipe\VoIPAudio\Wave2, the IVR's; sockets
// VoIPAudio.Wave1 and VoIPAudio.Wave2), same user only, one connection per
// stream; closing the connection closes the stream.
//
// Every record is {u32 kind, u32 length, length data bytes}, little-endian.
//
// | kind | who | data |
// |---|---|---|
// | 1 OPEN   | client, first record | u32 direction (0 render, 1 capture), u32 rate, u32 channels,
// u32 bits | | 1 OPEN   | endpoint's answer | i32 NTSTATUS of the stream's creation; 0 success,
// else the connection ends after it | | 2 FORMAT | client | u32 rate, u32 channels, u32 bits | | 3
// STATE  | client | u32 state: 0 stop, 1 acquire (taken as pause), 2 pause, 3 run; the stream
// passes the states between | | 2, 3     | endpoint's answer | i32 NTSTATUS | | 4 PCM    | client
// (render) | 0 to 65536 bytes of PCM in the stream's format | | 4 PCM    | endpoint (capture) |
// captured PCM, after each pass that moved bytes | | 5 MOVED  | endpoint | u32 bytes the passes
// moved, u32 bytes lost (render: silence played for want of data; capture: dropped for want of
// room), both since the previous MOVED; after each pass that moved bytes |
//
// The stream's ring holds 32768 bytes. Render PCM that does not fit waits
// in the endpoint for the passes to make room; FORMAT and STATE records
// pass it, the next PCM record waits behind it (so a client may fill the
// stream before RUN). Answers come in the order of the requests; PCM and
// MOVED records of the endpoint may come between a request and its answer.
// The driver takes 16-bit mono PCM at 16000 and 48000 Hz; a 48000 Hz stream
// moves 960 bytes per 10 ms pass.
//
// A record of another kind or length, a second OPEN, PCM to a capture
// stream or anything before OPEN ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirel::protocol {

constexpr uint32_t kAudioRecordOpen = 1;
constexpr uint32_t kAudioRecordFormat = 2;
constexpr uint32_t kAudioRecordState = 3;
constexpr uint32_t kAudioRecordPcm = 4;
constexpr uint32_t kAudioRecordMoved = 5;

constexpr uint32_t kAudioRender = 0;
constexpr uint32_t kAudioCapture = 1;

constexpr size_t kAudioRecordHeaderSize = 8;
constexpr uint32_t kAudioPcmMax = 65536;

struct AudioRecordHeader {
    uint32_t kind;
    uint32_t length;
};

struct AudioOpenRequest {
    uint32_t direction;
    uint32_t rate;
    uint32_t channels;
    uint32_t bits;
};
constexpr size_t kAudioOpenRequestSize = 16;
constexpr size_t kAudioFormatSize = 12;
constexpr size_t kAudioStateSize = 4;
constexpr size_t kAudioAnswerSize = 4;
constexpr size_t kAudioMovedSize = 8;
static_assert(kAudioOpenRequestSize == 4 * sizeof(uint32_t));
static_assert(kAudioFormatSize == 3 * sizeof(uint32_t));
static_assert(kAudioMovedSize == 2 * sizeof(uint32_t));

void AudioRecordHeaderEncode(const AudioRecordHeader& header, uint8_t out[kAudioRecordHeaderSize]);
// False when shorter than a header.
bool AudioRecordHeaderDecode(const uint8_t* in, size_t len, AudioRecordHeader& header);
// The length a record of kind must have from the client (PCM: at most
// kAudioPcmMax); false for a kind a client does not send or a wrong length.
bool AudioClientRecordValid(const AudioRecordHeader& header);

void AudioOpenEncode(const AudioOpenRequest& open, uint8_t out[kAudioOpenRequestSize]);
bool AudioOpenDecode(const uint8_t* in, size_t len, AudioOpenRequest& open);

}  // namespace mirel::protocol
