// A stream of a wave filter of the virtual audio device as the audio
// endpoints hold it: the port class's PinStream behind a header without
// kernel types, so that the endpoint's pipe code (Win32 side) can use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/audio_endpoint_records.h"

namespace mirel::host {

class WaveStream {
  public:
    // Opens a stream on the filter registered as subdevice filter (u"Wave1")
    // in the direction and format asked for; the status of its creation (an
    // NTSTATUS: STATUS_INVALID_PARAMETER for a direction other than render or
    // capture, channels other than 1-2 or bits other than 8 or 16,
    // STATUS_NO_SUCH_DEVICE when no such filter runs, else the driver's).
    // On success *out is the stream, stopped.
    static int32_t Open(const char16_t* filter, const mirel::protocol::AudioOpenRequest& open,
                        std::unique_ptr<WaveStream>* out);
    // Closes the stream and releases the filter.
    ~WaveStream();
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    int32_t SetFormat(uint32_t rate, uint32_t channels, uint32_t bits);
    // 0 stop, 1 acquire (taken as pause), 2 pause, 3 run; the stream goes
    // through the states in between. STATUS_INVALID_PARAMETER above 3.
    int32_t SetState(uint32_t state);
    // Render: bytes taken into the ring. Capture: bytes taken out of it.
    uint32_t Write(const void* data, uint32_t bytes);
    uint32_t Read(void* data, uint32_t bytes);
    bool Capture() const;
    // Bytes waiting in the ring (render: not yet played; capture: not yet read).
    uint32_t Queued() const;
    // Bytes the passes moved, and lost (render: silence played for want of
    // data; capture: dropped for want of room), since the stream opened.
    struct Totals {
        uint64_t moved = 0;
        uint64_t lost = 0;
    };
    Totals Counted() const;
    // Changes after each pass and on Wake; WaitForPass waits for it.
    const std::atomic<uint32_t>& Signal() const;
    void Wake();
    // The passes of every stream of the process: the count now, the count
    // once it is no longer seen (one wake-up for all the streams a tick
    // passes, none for a tick that finds no thread waiting), the time of the
    // latest on std::chrono::steady_clock, and the wake-ups the passes made.
    static uint32_t PassCount();
    static uint32_t WaitForPass(uint32_t seen);
    static int64_t LastPassNs();
    static uint32_t PassWakeups();

  private:
    WaveStream(void* port, void* stream) : port_(port), stream_(stream) {}
    void* port_;    // IPortWaveCyclic*
    void* stream_;  // mirel::portcls::PinStream*
};

}  // namespace mirel::host
