// A device of the virtual audio device (a row of an endpoint, e.g.
// VoIPAudio.Wave2, the IVR's): its stream in vadov, opened through the
// filter's endpoint at 16000 Hz, 16-bit mono (the driver's lowest rate).
// A buffer at 8000 Hz is converted to and from it as the system's mixer
// would (HalfBandResampler); a buffer at 16000 Hz passes as it is; other
// formats are refused.
//
// The audio pump never waits on the endpoint: Capture and Render only take
// from and put into a ring of their own, and one thread per back end moves
// the endpoint's records (capture: PCM into the ring, converted; render:
// the ring's bytes to the stream, converted, paced by the stream's MOVED
// records). Capture gives what the ring holds and no more: the capture
// buffer's cursor waits for the stream's audio where it comes late (vadov
// held up, its frames then run back to back) and catches up once it is
// there, so a stall delays what the IVR hears and cuts no hole into it (a
// hole in the middle of a key splits it in two for the IVR's detector).
// Once the connection has ended it answers silence, so the cursor goes on.
// Render sends nothing until 120 ms are buffered, so the stream starts with
// that cushion and the pump's jitter does not cut gaps into a prompt. Render takes what
// its ring has room for and holds the buffer's cursor while the ring is
// full (the endpoint's records late, vadov or this thread held up): a
// prompt comes late then, whole. Once the connection has ended it takes
// everything and drops it, so the cursor and the program's prompts go on.
// The stream runs from the first buffer's Attach until the device is
// released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/dsound/audio_back_end.h"
#include "platform/dsound/audio_endpoint_client.h"
#include "platform/dsound/half_band_resampler.h"

namespace mirel::dsound {

// Bytes, one writer and one reader thread, no lock.
class ByteRing {
  public:
    static constexpr uint32_t kSize = 16384;  // a power of two
    uint32_t Available() const { return head_.load() - tail_.load(); }
    uint32_t Free() const { return kSize - Available(); }
    // What fits; the rest is dropped (the count of bytes taken returned).
    uint32_t Put(const uint8_t* bytes, uint32_t n);
    uint32_t Get(uint8_t* out, uint32_t n);

  private:
    uint8_t data_[kSize] = {};
    std::atomic<uint32_t> head_{0};  // written
    std::atomic<uint32_t> tail_{0};  // read
};

class EndpointBackEnd : public AudioBackEnd {
  public:
    static constexpr uint32_t kStreamRate = 16000;
    // filter: "Wave1", "Wave2".
    EndpointBackEnd(std::string filter, bool capture);
    ~EndpointBackEnd() override;
    bool Attach(const PcmFormat& format) override;
    uint32_t Capture(uint8_t* out, uint32_t size) override;
    uint32_t Render(const uint8_t* bytes, uint32_t size) override;

    // Bytes at the buffer's rate dropped: render, after the connection
    // ended; capture, the ring full (the pump not taking them).
    uint64_t Dropped() const { return dropped_.load(); }
    // The endpoint's connection ended (vadov gone, a refusal, or a record
    // that breaks the rules); the back end has closed its side by then.
    bool Failed() const { return failed_.load(); }
    // Capture: bytes at the buffer's rate waiting for the pump.
    uint32_t Buffered() const { return ring_.Available(); }
    // Render: how often the thread has sent all its ring held and gone to
    // wait for the stream's next record (a figure for the stream's pace).
    uint64_t Waits() const { return waits_.load(); }

  private:
    void RunCapture();
    void RunRender();
    // The thread's end on a failed read or write: the connection closed,
    // then Failed.
    void Fail();

    std::string filter_;
    bool capture_;
    uint32_t rate_ = 0;  // the buffers' rate, 0 before the first Attach
    CAudioEndpointClient client_;
    HalfBandResampler resampler_;
    ByteRing ring_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> waits_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mirel::dsound
