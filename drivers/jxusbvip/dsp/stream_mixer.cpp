/*
 * Mixes several independently written sample streams into one output. Each stream has a node with
 * its own FIFO and a filling, playing or overflowed state: WriteNode finds the node by id and
 * queues samples, while Mix takes the same number of samples from each node, adds them in 32 bits
 * and clamps the result. Writes and reads both move the state, so a node's behaviour depends on
 * how the two keep pace.
 */
#include "drivers/jxusbvip/dsp/stream_mixer.h"

#include <cstring>

namespace {

ULONG NowMs() {
    return static_cast<ULONG>(GetTimeInMs());
}

// The range is symmetric: -32768 also becomes -32767.
int16_t Saturate(int32_t v) {
    if (v > 32767) return 32767;
    if (v < -32767) return -32767;
    return static_cast<int16_t>(v);
}

}  // namespace

// ---- MixerNode ----

void MixerNode::Write(const int16_t* samples, ULONG count) {
    const ULONG now = NowMs();
    // A lastWriteMs of 0 means nothing was written yet. The unsigned difference stays right when
    // the clock wraps. After a gap of timeoutMs or more the queued samples are stale and the node
    // starts over, even from overflow.
    if (lastWriteMs != 0 && now - lastWriteMs >= timeoutMs) {
        fifo.Flush();
        state = kMixerNodeFilling;
    }
    const ULONG bytes = count * sizeof(int16_t);
    switch (state) {
        case kMixerNodeFilling:
            fifo.Write(samples, bytes);
            if (fifo.Count() / sizeof(int16_t) >= sizeSamples * startPercent / 100) {
                state = kMixerNodePlaying;
            }
            break;
        case kMixerNodePlaying:
            // A short write means the FIFO is full. Later blocks are dropped until Read has
            // drained it to the resume level.
            if (fifo.Write(samples, bytes) < bytes) state = kMixerNodeOverflowed;
            break;
        default:  // overflowed: the block is dropped
            break;
    }
    // Also set for a dropped block, so a steady writer does not time out while overflowed.
    lastWriteMs = now;
}

void MixerNode::Read(int16_t* out, ULONG count) {
    const ULONG bytes = count * sizeof(int16_t);
    // The FIFO may deliver fewer samples than asked; the rest must be silence.
    std::memset(out, 0, bytes);
    const ULONG got = fifo.Read(out, bytes);
    if (state == kMixerNodePlaying) {
        if (got < bytes) state = kMixerNodeFilling;
    } else if (state == kMixerNodeOverflowed) {
        // With 1000 samples and a resumePercent of 50, writing resumes at 500 queued samples or
        // fewer. The distance from full keeps the state from flipping on each block.
        if (fifo.Count() / sizeof(int16_t) <= sizeSamples * resumePercent / 100) {
            state = kMixerNodePlaying;
        }
    }
}

// ---- StreamMixer ----

StreamMixer::StreamMixer(ULONG mode, ULONG frameLength) : mode_(mode), frameLength_(frameLength) {
    if (frameLength != 0) {
        // A failed allocation is not reported here; Mix checks both buffers and writes zeros
        // without them.
        scratch_ = static_cast<int16_t*>(SDAllocMemory(frameLength * sizeof(int16_t)));
        accumulator_ = static_cast<int32_t*>(SDAllocMemory(frameLength * sizeof(int32_t)));
    }
}

StreamMixer::~StreamMixer() {
    RemoveAllNodes();
    SDFreeMemory(scratch_);
    SDFreeMemory(accumulator_);
}

ULONG StreamMixer::AddNode(ULONG sizeSamples, ULONG timeoutMs, ULONG id, ULONG startPercent,
                           ULONG resumePercent) {
    // An id of 0 asks for the lowest free one: with 1, 2 and 4 taken it is 3. Zero itself is never
    // a node's id, so it can signal failure.
    if (id == 0) {
        id = 1;
        while (FindNode(id) != nullptr) ++id;
    }
    MixerNode* node = SDNew<MixerNode>();
    if (node == nullptr) return 0;
    node->id = id;
    node->state = kMixerNodeFilling;
    node->lastWriteMs = 0;
    node->sizeSamples = sizeSamples;
    node->timeoutMs = timeoutMs;
    node->startPercent = startPercent;
    node->resumePercent = resumePercent;
    // A node whose FIFO could not be built stays: it reads zeros and takes nothing.
    if (sizeSamples <= 0x7FFFFFFFu) node->fifo.Create(sizeSamples * sizeof(int16_t), nullptr);
    node->next = head_;
    head_ = node;
    return id;
}

void StreamMixer::RemoveAllNodes() {
    while (head_ != nullptr) {
        MixerNode* node = head_;
        // Taken before the node is deleted.
        head_ = node->next;
        node->fifo.Destroy();
        SDDelete(node);
    }
}

MixerNode* StreamMixer::FindNode(ULONG id) {
    if (id == 0) return nullptr;
    for (MixerNode* node = head_; node != nullptr; node = node->next) {
        if (node->id == id) return node;
    }
    return nullptr;
}

void StreamMixer::WriteNode(ULONG id, const int16_t* samples, ULONG count) {
    MixerNode* node = FindNode(id);
    if (node != nullptr && samples != nullptr) node->Write(samples, count);
}

void StreamMixer::Mix(int16_t* out, ULONG count) {
    if (count == 0 || out == nullptr) return;
    if (head_ == nullptr || scratch_ == nullptr || accumulator_ == nullptr) {
        std::memset(out, 0, count * sizeof(int16_t));
        return;
    }
    while (count != 0) {
        // The work buffers hold frameLength_ samples, so longer requests go in pieces: 250 with a
        // frame of 96 runs as 96, 96 and 58.
        const ULONG n = count < frameLength_ ? count : frameLength_;
        MixFrame(out, n);
        out += n;
        count -= n;
    }
}

void StreamMixer::MixFrame(int16_t* out, ULONG n) {
    std::memset(accumulator_, 0, n * sizeof(int32_t));
    int32_t nodes = 0;
    for (MixerNode* node = head_; node != nullptr; node = node->next) {
        node->Read(scratch_, n);
        for (ULONG i = 0; i < n; ++i) accumulator_[i] += scratch_[i];
        ++nodes;
    }
    // The divisor counts silent nodes too: one node at 8000 among four gives 2000. Clamping comes
    // last, so loud inputs that cancel out are not distorted.
    if (mode_ == kStreamMixerModeAverage && nodes != 0) {
        for (ULONG i = 0; i < n; ++i) accumulator_[i] /= nodes;
    }
    for (ULONG i = 0; i < n; ++i) out[i] = Saturate(accumulator_[i]);
}
