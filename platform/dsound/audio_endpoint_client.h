// A program's side of one stream of the virtual audio device's endpoints
// (\\.\pipe\VoIPAudio\Wave1, \\.\pipe\VoIPAudio\Wave2; records and rules in
// protocol/audio_endpoint_records.h). Blocking calls, one thread at a time.
// Used by programs (tools/mirel-audio, the scenario runner) and by the
// DirectSound layer's endpoint back end (endpoint_back_end.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/handle_table.h"

class CAudioEndpointClient {
  public:
    CAudioEndpointClient() = default;
    ~CAudioEndpointClient();
    CAudioEndpointClient(const CAudioEndpointClient&) = delete;
    CAudioEndpointClient& operator=(const CAudioEndpointClient&) = delete;

    // Connects to filter's endpoint ("Wave1", "Wave2"); false when it is not
    // served (vadov not running).
    bool Connect(const std::string& filter);
    void Close();
    // Opens the stream (direction: kAudioRender or kAudioCapture); false when
    // the connection ended, else *status is the stream's creation status
    // (0 success; the endpoint ends the connection after a refusal).
    bool Open(uint32_t direction, uint32_t rate, uint32_t channels, uint32_t bits,
              uint32_t* status);
    // 0 stop, 2 pause, 3 run; true when the endpoint answered 0.
    bool SetState(uint32_t state);
    bool SetFormat(uint32_t rate, uint32_t channels, uint32_t bits);
    // Render: sends PCM (at most kAudioPcmMax bytes per record; longer data
    // goes as several records).
    bool Write(const void* data, size_t bytes);
    // Render: sends bytes, at most kPlayAhead of them before what the stream
    // has taken, and returns true once the stream has taken them all; false
    // when the connection ended, or (given stop) as soon as *stop holds,
    // looked at before each send and after each record of the endpoint.
    static constexpr size_t kPlayAhead = 16384;
    bool Play(const void* data, size_t bytes, const std::atomic<bool>* stop = nullptr);
    // Capture: waits until at least bytes are in Captured.
    bool CaptureAtLeast(size_t bytes);
    // Waits for the next record of the endpoint and counts it (PCM into
    // Captured, MOVED into Moved/Lost); false when the connection ended or the
    // record breaks the rules.
    bool Pump();

    // Since the stream opened: bytes the passes moved, bytes lost (render:
    // silence for want of data; capture: dropped for want of room).
    uint64_t Moved() const { return moved_; }
    uint64_t Lost() const { return lost_; }
    // Render: bytes of ours the stream has played (Moved - Lost).
    uint64_t Taken() const { return moved_ - lost_; }
    // Capture: PCM received and not yet taken (TakeCaptured empties it).
    const std::vector<uint8_t>& Captured() const { return captured_; }
    std::vector<uint8_t> TakeCaptured();
    // Capture: moves at most max bytes of Captured to out (keeping the
    // buffers' room, for a caller that takes them every pass).
    size_t ReadCaptured(void* out, size_t max);

  private:
    bool Send(uint32_t kind, const void* data, uint32_t length);
    bool Ask(uint32_t kind, const void* data, uint32_t length, uint32_t* status);
    bool Next(uint32_t& kind, std::vector<uint8_t>& data);
    void Count(uint32_t kind, const std::vector<uint8_t>& data);
    bool WriteAll(const void* data, uint32_t n);
    bool ReadAll(void* data, uint32_t n);

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    uint64_t moved_ = 0;
    uint64_t lost_ = 0;
    std::vector<uint8_t> captured_;
    std::vector<uint8_t> record_;  // Pump's record, its room kept
    std::vector<uint8_t> out_;     // Send's record, its room kept
};
