// The open streams of wave-cyclic filters as programs see them, and the
// node properties of topology filters: what the audio endpoints and tests
// use of the port class (the ports' side of what an audio client asks for).
//
// A PinStream sits between a client and a miniport stream: a byte ring per
// stream (kRingBytes) that the client fills (render) or drains (capture) and
// that the port's pass on each Notify empties into the stream (CopyTo) or
// fills from it (CopyFrom). The pass never waits for a client: a render ring
// short of bytes plays silence for the rest, a full capture ring drops what
// does not fit; both are counted.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/portcls/portcls.h"

namespace mirel::portcls {

struct PinCounters {
    uint64_t passes = 0;          // passes run while the stream ran
    uint64_t moved_bytes = 0;     // bytes the passes copied
    uint64_t underrun_bytes = 0;  // render: silence played for want of bytes
    uint64_t overrun_bytes = 0;   // capture: bytes dropped for want of room
    uint32_t last_pass_bytes = 0;
};

class PinStream {
  public:
    static constexpr ULONG kRingBytes = 32768;

    virtual ~PinStream() = default;
    // The stream moves through the states in order (STOP, PAUSE, RUN and
    // back); the miniport's status for the last step.
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS SetFormat(const KSDATAFORMAT* format, ULONG format_size) = 0;
    // Render: bytes taken into the ring (at most its room).
    virtual ULONG Write(const void* data, ULONG bytes) = 0;
    // Capture: bytes taken out of the ring.
    virtual ULONG Read(void* data, ULONG bytes) = 0;
    virtual ULONG RingUsed() const = 0;
    virtual ULONG RingFree() const = 0;
    virtual PinCounters Counters() const = 0;
    // Changes after each pass that moved bytes and on Wake; a client
    // compares it after WaitForPass to learn whether its stream had a pass.
    virtual const std::atomic<uint32_t>& Signal() const = 0;
    // Changes Signal without a pass and wakes WaitForPass (a client that ends).
    virtual void Wake() = 0;
    virtual bool Capture() const = 0;
    // Stops the stream and destroys it.
    virtual void Close() = 0;
};

// Every pass of every stream (and every Wake) counts once in the process:
// a thread that serves many streams waits for the next pass of any of them
// and then looks which Signal changed. The passes wake a waiting thread at
// most once per wait, so a tick that passes four streams costs the tick one
// wake-up, not four, and none while the thread is not in WaitForPass (a
// thread that looks on its own schedule, aligned with the ticks by
// LastPassNs). PassCount is the count now; WaitForPass returns the count
// once it is no longer seen; LastPassNs is the time of the latest pass on
// the real monotonic clock (std::chrono::steady_clock, whichever clock the
// kernel layer runs on); PassWakeups counts the wake-ups the passes made.
// One thread at a time waits in WaitForPass (pass_signal.h).
uint32_t PassCount();
uint32_t WaitForPass(uint32_t seen);
int64_t LastPassNs();
uint32_t PassWakeups();

// The port registered as subdevice name on any adapter device, referenced
// (the caller releases it); nullptr when none.
IPortWaveCyclic* FindWaveSubdevice(PCWSTR name);
IPortTopology* FindTopologySubdevice(PCWSTR name);

// Opens a stream on the streaming pin of that direction with format
// (format_size bytes, a KSDATAFORMAT_WAVEFORMATEX for PCM). On success *out
// is the stream, stopped, with a 10 ms notification interval.
NTSTATUS OpenWaveStream(IPortWaveCyclic* port, bool capture, const KSDATAFORMAT* format,
                        ULONG format_size, PinStream** out);

// A property request to node of a topology filter (KSPROPSETID_Audio, id,
// verb); value_size is in and out.
NTSTATUS NodeProperty(IPortTopology* port, ULONG node, ULONG id, ULONG verb, PVOID value,
                      ULONG* value_size, PVOID instance = nullptr, ULONG instance_size = 0);

// The physical connections registered for device: {from, from_pin, to, to_pin}
// as port unknowns; count of them written to *count (at most max).
struct PhysicalConnection {
    PUNKNOWN from;
    ULONG from_pin;
    PUNKNOWN to;
    ULONG to_pin;
};
ULONG PhysicalConnections(PDEVICE_OBJECT device, PhysicalConnection* out, ULONG max);

}  // namespace mirel::portcls
