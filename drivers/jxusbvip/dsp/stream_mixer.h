// StreamMixer: adds several 16-bit sample streams that arrive in blocks of
// different sizes and at slightly different times into one stream. Each
// input is a MixerNode with its own jitter FIFO and a small state machine
// that absorbs late, early and stalled producers:
//
//   0 filling  -> 1 playing     once the FIFO holds startPercent of its size
//   1 playing  -> 0 filling     on a short read (the producer fell behind)
//   1 playing  -> 2 overflowed  on a short write (the producer ran ahead)
//   2          -> 1             once reads brought the fill to resumePercent
//   any        -> 0             at a write after timeoutMs of producer silence
//                               (the stale samples are flushed first)
//
// Every node is read in every state; a node that is not playing simply has
// less to give, and the rest of its share is silence. Sums are saturated to
// the 16-bit range, so a loud call never wraps into a click.
//
// Integer-only and allocation-free after construction. A node's FIFO takes
// its own spin lock; the nodes' states and the mixer's work buffers are the
// caller's to serialise (the state machine calls it under its wrapper lock).
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"

struct MixerNode {
    JitterFifo fifo;      // 2 x sizeSamples bytes; empty when it could not be built
    ULONG id;             // 1 and up
    ULONG state;          // kMixerNodeFilling, kMixerNodePlaying, kMixerNodeOverflowed
    ULONG lastWriteMs;    // GetTimeInMs of the last write; 0 before the first
    ULONG sizeSamples;    // nominal FIFO size
    ULONG timeoutMs;      // producer silence after which a write starts over
    ULONG startPercent;   // fill at which filling becomes playing
    ULONG resumePercent;  // fill at or below which an overflowed node plays again
    MixerNode* next;

    void Write(const int16_t* samples, ULONG count);
    void Read(int16_t* out, ULONG count);
};

constexpr ULONG kMixerNodeFilling = 0;
constexpr ULONG kMixerNodePlaying = 1;
constexpr ULONG kMixerNodeOverflowed = 2;

constexpr ULONG kStreamMixerModeSum = 0;
constexpr ULONG kStreamMixerModeAverage = 1;

class StreamMixer : public SDPoolObject {
  public:
    // mode 1: each mixed sample is the nodes' average; any other: their sum.
    // frameLength: the most samples mixed in one pass.
    StreamMixer(ULONG mode, ULONG frameLength);
    ~StreamMixer();
    StreamMixer(const StreamMixer&) = delete;
    StreamMixer& operator=(const StreamMixer&) = delete;

    // Returns the node's id, 0 when the node could not be allocated. Id 0 asks
    // for the lowest free id from 1 up; a given id is used as it is.
    ULONG AddNode(ULONG sizeSamples, ULONG timeoutMs, ULONG id, ULONG startPercent,
                  ULONG resumePercent);
    void RemoveAllNodes();
    // The first node with that id; null for 0 or no match.
    MixerNode* FindNode(ULONG id);
    // An unknown id is ignored.
    void WriteNode(ULONG id, const int16_t* samples, ULONG count);
    // count mixed samples into out: zeros without nodes or work buffers.
    void Mix(int16_t* out, ULONG count);

    ULONG Mode() const { return mode_; }
    ULONG FrameLength() const { return frameLength_; }

  private:
    void MixFrame(int16_t* out, ULONG n);

    MixerNode* head_ = nullptr;
    ULONG mode_;
    ULONG frameLength_;
    int16_t* scratch_ = nullptr;
    int32_t* accumulator_ = nullptr;
};
