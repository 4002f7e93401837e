/*
 * Runs a two-way isochronous audio stream between USB pipes and shared ring buffers. Setup fixes
 * the sizes and the codec rate, Enable sends the first URBs, and from then on each completion
 * submits its successor until Disable. Output alternates between a ping and a pong block taken
 * from m_OutputRing; input packets go into m_InputFifo, from which OnInterrupt copies whole blocks
 * into m_InFifo. Interrupts also report the codec FIFO's borders, and BuildOutputBlock answers by
 * stretching or squeezing a block. m_StateMutex orders the changes of state, while the spin lock
 * m_Lock guards the FIFOs. Calibrate uses the same machinery to measure the clock offset.
 */
#include "drivers/jxusbvip/device/iso_bidi_channel.h"

#include <atomic>
#include <cstring>

#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/poll.h"

namespace {

// Counts for diagnosis: relaxed, read by other threads only as figures.
void Count(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// ParseInputPackets ORs this bit into the status of a packet it has taken, so a status of 0
// becomes exactly this value. Both parsers pass over a packet whose status equals it.
constexpr ULONG kParsed = 0x40000000;
// Either of these packet statuses makes CheckOutputPackets ask for a restart at once, without
// waiting for its error count to run up.
constexpr USBD_STATUS kNotAccessed = static_cast<USBD_STATUS>(0xC000000F);
constexpr USBD_STATUS kNotAccessedAlt = static_cast<USBD_STATUS>(0xC000000E);
// Also the size of the packet arrays on the stack in BuildOutputBlock and RestoreLostOutput, so no
// output URB may have more packets.
constexpr ULONG kMaxOutPackets = IsoPacketLayout::kMaxPackets;
// The number of calibration ticks after which a run that is still undecided times out.
constexpr ULONG kCalibrationRuns = 1000;

// Goes through uint32_t so that a negative status prints as eight hex digits even where unsigned
// long has 64 bits.
unsigned long Hex(LONG v) {
    return static_cast<unsigned long>(static_cast<uint32_t>(v));
}

unsigned long Low32(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

// Holds the channel's state mutex for one Setup, Enable, Disable or
// calibration run. Below DISPATCH_LEVEL it waits for the mutex (its owner may
// take it again: a calibration run sets up, enables and disables); at
// DISPATCH_LEVEL it takes the mutex only when free, above that never, and
// then traces the refusal.
class KIsoBidiChannel::StateLock {
  public:
    StateLock(KIsoBidiChannel* channel, const char* what) : m_Mutex(&channel->m_StateMutex) {
        const KIRQL irql = KeGetCurrentIrql();
        // A zero time-out turns the wait into a try: a mutex that is taken gives STATUS_TIMEOUT at
        // once, which counts as refused.
        LARGE_INTEGER now{};
        if (irql <= DISPATCH_LEVEL)
            m_Held =
                KeWaitForSingleObject(m_Mutex, Executive, KernelMode, FALSE,
                                      irql < DISPATCH_LEVEL ? nullptr : &now) == STATUS_SUCCESS;
        if (!m_Held)
            TRACE_CH(channel->m_Trace, 0,
                     "ERROR: %s refused on level %d: another thread is changing the channel", what,
                     static_cast<int>(irql));
    }
    ~StateLock() {
        // After a refusal the mutex belongs to somebody else and must not be released here.
        if (m_Held) KeReleaseMutex(m_Mutex, FALSE);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool Held() const { return m_Held; }

  private:
    PKMUTEX m_Mutex;
    bool m_Held = false;
};

// ---------------------------------------------------------------------------
// Construction

KIsoBidiChannel::KIsoBidiChannel(USBLowerDevice* lower, const char* name,
                                 std::atomic<LONG>* restartRequest, bool xpTransferMode)
    : m_Trace(name),
      m_pRestartRequest(restartRequest),
      m_Lower(lower),
      m_Traffic(lower, this, m_Trace),
      m_XpMode(xpTransferMode) {
    KeInitializeSpinLock(&m_Lock);
    KeInitializeMutex(&m_StateMutex, 0);
    // Allocation goes on after a failure and the result is judged once, below. On failure the
    // constructor returns before m_Valid is set, and Setup then refuses to run.
    bool ok = true;
    for (ULONG i = 0; i < kBigBuffers; ++i) {
        m_BigBufferIn[i] = static_cast<UCHAR*>(SDAllocMemory(kPage));
        ok = ok && m_BigBufferIn[i] != nullptr;
        TRACE_CH(m_Trace, 1, "BigBufferIn[%d] = %lX", static_cast<int>(i), Low32(m_BigBufferIn[i]));
    }
    m_UrbBlock = static_cast<UCHAR*>(SDAllocMemory(kPage));
    m_Contexts = static_cast<TransferContext*>(SDAllocMemory(sizeof(TransferContext) * kMaxInUrbs));
    m_InFifo = static_cast<UCHAR*>(SDAllocMemory(kPage));
    m_InputStore = static_cast<UCHAR*>(SDAllocMemory(kPage));
    m_OutputRing = static_cast<UCHAR*>(SDAllocMemory(kPage));
    m_DebugCaptureStore = static_cast<UCHAR*>(SDAllocMemory(kDebugFifoSize));
    m_DebugPlaybackStore = static_cast<UCHAR*>(SDAllocMemory(kDebugFifoSize));
    ok = ok && m_UrbBlock && m_Contexts && m_InFifo && m_InputStore && m_OutputRing &&
         m_DebugCaptureStore && m_DebugPlaybackStore;
    if (!ok) {
        TRACE_CH(m_Trace, 0, "ERROR: Can not allocate channel buffers!");
        return;
    }
    std::memset(m_UrbBlock, 0, kPage);
    std::memset(m_Contexts, 0, sizeof(TransferContext) * kMaxInUrbs);
    std::memset(m_InFifo, 0, kPage);
    std::memset(m_OutputRing, 0, kPage);
    // The FIFO works in memory that the channel owns. CalculateQueueSize initializes it again on
    // the same store with the size that the stream needs.
    m_InputFifo.Initialize(kPage, NonPagedPool, m_InputStore);
    m_DebugCapture.Initialize(kDebugFifoSize, NonPagedPool, m_DebugCaptureStore);
    m_DebugPlayback.Initialize(kDebugFifoSize, NonPagedPool, m_DebugPlaybackStore);
    TRACE_CH(m_Trace, 1, "InFifo %lX", Low32(m_InFifo));

    // The first layout: many short URBs in the XP mode, else two long ones
    // parsed on the fly.
    if (m_XpMode) {
        m_nInUrbs = kMaxInUrbs;
        m_nInPackets = 2;
        m_bParseWorkingTransferRequest = 0;
        m_bUseWhistlerModeOfInputTransfer = 1;
    } else {
        m_nInUrbs = 2;
        m_nInPackets = 30;
        m_bParseWorkingTransferRequest = 1;
    }
    m_InPacketSize = 128;
    // Rounds up to a multiple of 16: for 30 packets 30 * 12 + 96 is 456, 456 / 16 is 28, and (28 +
    // 1) * 16 gives 464. Enable uses the same formula for the packet count it picks.
    const ULONG maxUrb = ((30 * 12 + 96) / 16 + 1) * 16;
    TRACE_CH(m_Trace, 1, "Max URB size is %d(%x)", static_cast<int>(maxUrb),
             static_cast<unsigned>(maxUrb));
    for (ULONG i = 0; i < kMaxInUrbs; ++i) {
        // Each slot gets an equal share of the block, cut down to a multiple of 16 so that every
        // URB starts on a 16-byte step. Enable places the URBs anew once their real size is known.
        m_InUrb[i] = reinterpret_cast<PURB>(m_UrbBlock + i * (kPage / kMaxInUrbs / 16 * 16));
        TRACE_CH(m_Trace, 2, "InUrb[%d] = %lX", static_cast<int>(i), Low32(m_InUrb[i]));
    }
    m_Valid = true;
}

KIsoBidiChannel::~KIsoBidiChannel() {
    // The FIFOs are invalidated before the memory they work in is freed.
    m_InputFifo.Invalidate();
    m_DebugCapture.Invalidate();
    m_DebugPlayback.Invalidate();
    for (UCHAR* b : m_BigBufferIn) SDFreeMemory(b);
    SDFreeMemory(m_UrbBlock);
    SDFreeMemory(m_Contexts);
    SDFreeMemory(m_InFifo);
    SDFreeMemory(m_InputStore);
    SDFreeMemory(m_OutputRing);
    SDFreeMemory(m_DebugCaptureStore);
    SDFreeMemory(m_DebugPlaybackStore);
}

// Only stores the pointers, and null ones are accepted: Setup refuses to run until both pipes and
// the codec are there. The register queue is the codec's own, and without it DrainRegisters does
// nothing.
void KIsoBidiChannel::Initialize(UsbPipe* in, UsbPipe* out, KCodecInterface* codec) {
    m_PipeIn = in;
    m_PipeOut = out;
    m_Codec = codec;
    m_Queue = codec != nullptr ? codec->Queue() : nullptr;
    if (in != nullptr && out != nullptr)
        TRACE_CH(m_Trace, 0, "Initialization pipeOut(H%lX), pipeIn (H%lX)",
                 Low32(out->m_Info.PipeHandle), Low32(in->m_Info.PipeHandle));
    else
        TRACE_CH(m_Trace, 0, "Initialization pipeOut(%lX), pipeIn (%lX)", Low32(out), Low32(in));
}

void KIsoBidiChannel::ReadDebugOptions(KRegistryKey& key) {
    auto read = [&key](PCWSTR name) {
        ULONG v = 0;
        // A value that is missing or can not be read counts as 0, which leaves the option off.
        if (!NT_SUCCESS(key.QueryValue(name, v))) v = 0;
        return v;
    };
    m_Options.NoRateCorr = read(u"Debug.NoRateCorr");
    m_Options.Delay = read(u"Debug.Delay");
    m_Options.DC = static_cast<LONG>(read(u"Debug.DC"));
    m_Options.NoRestore = read(u"Debug.NoRestore");
    // The registry can only switch this mode on; a channel that already uses it keeps it.
    if (!m_XpMode && !m_bUseWhistlerModeOfInputTransfer)
        m_bUseWhistlerModeOfInputTransfer = read(u"Debug.SmallBuffers") != 0 ? 1 : 0;
}

void KIsoBidiChannel::ReadDebugGains(KRegistryKey& key) {
    ULONG attenuation = 0;
    ULONG gainIn = 0;
    if (!NT_SUCCESS(key.QueryValue(u"Debug.Attenuation", attenuation))) attenuation = 0;
    if (!NT_SUCCESS(key.QueryValue(u"Debug.GainIn", gainIn))) gainIn = 0;
    // Only whether each value is nonzero matters: attenuation gives bit 0 and input gain bit 1, so
    // both together give 3. The flags reach the codec with SetRate in the next Setup.
    m_GainFlags = (attenuation != 0 ? 1u : 0u) | (gainIn != 0 ? 2u : 0u);
}

// ---------------------------------------------------------------------------
// Sizes

ULONG KIsoBidiChannel::PacketSize(ULONG i) const {
    return m_Layout.Size(i);
}

bool KIsoBidiChannel::SetOutputPacketSizes() {
    return m_Layout.Compute(m_nOutputBufferSize, m_nPacketsPerBlock, m_Trace);
}

// Needs m_nOutputBufferSize from this set-up. The FIFO and both ring positions start again
// together under the lock, because a position kept from an earlier, larger queue could lie beyond
// the new end.
bool KIsoBidiChannel::CalculateQueueSize() {
    m_QueueSize = m_Traffic.QueueBytes(m_nOutputBufferSize);
    if (m_QueueSize == 0) return false;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    m_InputFifo.Initialize(m_QueueSize, NonPagedPool, m_InputStore);
    m_OutPos = 0;
    m_InFifoPos = 0;
    KeReleaseSpinLock(&m_Lock, old);
    return true;
}

// The division makes the limit strict: a packet count equal to kPage / packetSize is already
// refused, so one URB's data stays below a page.
bool KIsoBidiChannel::SetInputLayout(ULONG urbs, ULONG packets, ULONG packetSize) {
    if (packetSize == 0 || urbs < 2 || urbs > 14 || packets < 1 || packets >= kPage / packetSize)
        return false;
    // The number of URBs that were placed is what counts from here on, not the number asked for.
    m_nInUrbs = m_Traffic.PlaceInputBuffers(m_BigBufferIn, kBigBuffers, urbs, packets * packetSize,
                                            m_BufferIn);
    m_nInPackets = packets;
    m_InPacketSize = packetSize;
    return true;
}

// Hands out the output ring piece by piece and starts over at its end: with a queue of 1280 bytes
// and blocks of 640, successive calls return offsets 0, 640 and 0. A piece is never split, so one
// that would cross the end is taken from the start instead.
UCHAR* KIsoBidiChannel::NextBuffer(ULONG n) {
    if (m_OutPos + n > m_QueueSize) {
        TRACE_CH(m_Trace, 0, "ERROR: NextBuffer required does not fit in the base buffer!");
        m_OutPos = 0;
    }
    UCHAR* p = m_OutputRing + m_OutPos;
    m_OutPos += n;
    if (m_OutPos >= m_QueueSize) m_OutPos = 0;
    return p;
}

// ---------------------------------------------------------------------------
// Set-up, enable, disable

bool KIsoBidiChannel::LowerResponding() const {
    return m_Lower != nullptr && !m_Lower->NotResponding();
}

void KIsoBidiChannel::DrainRegisters() {
    // At DISPATCH_LEVEL Complete returns without waiting, so nothing after this call may rely on
    // the registers being written when it runs there.
    if (m_Queue != nullptr) m_Queue->Complete();
}

// In this mode the input completions queue the tick themselves, and the codec's own tick bits are
// masked out in OnInterrupt. Calibration always counts the codec's ticks.
bool KIsoBidiChannel::TickFromInput() const {
    return m_bUseWhistlerModeOfInputTransfer != 0 && !Calibrating();
}

// Prepares a stream without sending any URB. A stream that is still running is stopped first, and
// only a following Enable starts the new one. On failure after that point the channel stays
// stopped and not set up.
BOOLEAN KIsoBidiChannel::Setup(ULONG rate, ULONG ptc, ULONG packets) {
    TRACE_CH(m_Trace, 0, "KIsoBidiChannel::Setup");
    TRACE_CH(m_Trace, 1, "Start");
    // An output block has at most kMaxOutPackets packets, one more than the
    // block's own when rate correction reduces it: a count beyond that is
    // refused before anything changes, so a running stream goes on as set up.
    if (packets == 0 || packets >= kMaxOutPackets) {
        TRACE_CH(m_Trace, 0, "ERROR: Setup() refused: %lu packets per block (1 to %lu)",
                 static_cast<unsigned long>(packets),
                 static_cast<unsigned long>(kMaxOutPackets - 1));
        return FALSE;
    }
    const StateLock lock(this, "Setup");
    if (!lock.Held()) return FALSE;
    InterlockedExchange(&m_LostOutput, 0);
    if (m_bEnabled || !m_Traffic.Idle()) {
        TRACE_CH(m_Trace, 0, "ERROR: Setup suspended.Waiting until transfer finishes...");
        // A running stream resubmits every URB that comes back: it is stopped
        // first, so that its URBs come back for good and no completion runs
        // over the sizes and buffers changed below. The enable after the
        // set-up starts it again.
        if (m_bEnabled) Disable(TRUE);
        TRACE_CH(m_Trace, 0, "Start waiting for completion!!!");
        LONG budget = 5000;
        WaitForSubmittedBlocksComplete(&budget);
        TRACE_CH(m_Trace, 0, "End waiting for completion!!!");
    }
    // Cleared before the first step that can fail and set again only at the end, so that Enable
    // refuses a channel whose set-up stopped half way.
    m_bSetUp = 0;
    m_BorderStage = 0;
    m_Dis = 0;
    m_ZeroDeficit = 0;
    // The blocks of the last stream are forgotten, so a URB from it can not be taken for one of
    // the new pair.
    m_PingUrb = nullptr;
    m_PongUrb = nullptr;
    m_dwSampleRate = rate;
    m_PTC = ptc;
    m_nPacketsPerBlock = packets;
    m_NextOutFrame = m_NextInFrame = 0;
    if (!m_Valid || (m_Lower != nullptr && m_Lower->NotResponding()) || m_PipeIn == nullptr ||
        m_PipeOut == nullptr || m_Codec == nullptr) {
        TRACE_CH(m_Trace, 0, "Setup() failed. Pipes %lX | %lX, Codec %lX", Low32(m_PipeIn),
                 Low32(m_PipeOut), Low32(m_Codec));
        return FALSE;
    }
    m_nInputPacketSize = m_PipeIn->m_Info.MaximumPacketSize;
    TRACE_CH(m_Trace, 1, "nInputPacketSize = %d", static_cast<int>(m_nInputPacketSize));
    TRACE_CH(m_Trace, 1, "nInPackets - %x", static_cast<unsigned>(m_nInPackets));
    const bool whole = m_Traffic.OutputBlockBytes(rate, packets, m_Codec->BytesPerSample(),
                                                  m_nInputPacketSize, &m_nOutputBufferSize);
    // The order matters: the block must fit the one-page ring before its packet sizes are
    // computed, the queue size follows from the block size, and the codec's rate is changed only
    // when all sizes are good.
    const bool ok = whole && m_nOutputBufferSize <= kPage && SetOutputPacketSizes() &&
                    CalculateQueueSize() && m_Codec->SetRate(rate, m_GainFlags);
    if (!ok) {
        TRACE_CH(m_Trace, 0, "Setup() failed. Queue %ld, Rate %ld", static_cast<long>(m_QueueSize),
                 static_cast<long>(rate));
        return FALSE;
    }
    m_PipeIn->Reset();
    m_PipeOut->Reset();
    // Clears what the last stream left in the input buffers.
    for (UCHAR* b : m_BigBufferIn) std::memset(b, 0, kPage);
    m_Codec->SetPTCPeriod(0);
    // No input URB is open to parsing on the fly until Enable has sent them.
    m_Working = -1;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        if (m_nInputPacketSize * m_nInPackets > kPage) {
            TRACE_CH(m_Trace, 0, "ERROR: Required block size is too big!");
            return FALSE;
        }
    } else {
        TRACE_CH(m_Trace, 0, "ERROR: B a d   c o n t e x t  in Setup!");
    }
    m_bSetUp = 1;
    return TRUE;
}

// Starts the stream that Setup prepared. A channel already enabled answers TRUE and is left alone;
// one not set up answers FALSE. As Disable clears m_bSetUp, every start needs its own Setup.
BOOLEAN KIsoBidiChannel::Enable() {
    TRACE_CH(m_Trace, 0, "KIsoBidiChannel::Enable()");
    const StateLock lock(this, "Enable");
    if (!lock.Held()) return FALSE;
    if (m_bEnabled || !m_bSetUp) return m_bEnabled ? TRUE : FALSE;
    InterlockedExchange(&m_LostOutput, 0);
    m_bLostOutput = 0;
    m_bInputGood = 1;
    m_bStopped = 0;
    m_bTimingProblem = 0;
    m_OutErrors = 0;
    m_ZeroCalls = 0;

    const auto [low, high] = FifoLimitsForRate(m_dwSampleRate);
    TRACE_CH(m_Trace, 0, "Limits set as %d/%d", static_cast<int>(low), static_cast<int>(high));
    // A calibration run keeps the low limit of its rate but replaces the high one by 80.
    m_Codec->SetFifoLimits(low, Calibrating() ? 80 : high);

    DrainRegisters();
    {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
        // All FIFOs and both ring positions go back to the start in one step under the lock, so
        // that no interrupt or completion sees one of them reset and another not.
        m_InputFifo.Flush();
        m_DebugCapture.Flush();
        m_DebugPlayback.Flush();
        std::memset(m_OutputRing, 0, kPage);
        m_OutPos = 0;
        m_InFifoPos = 0;
        KeReleaseSpinLock(&m_Lock, old);
    }

    const LONG f = CurrentFrame();
    TRACE_CH(m_Trace, 0, "Enable(%lX)", static_cast<unsigned long>(f));
    // The completions of the URBs sent below measure their gaps from here.
    m_LastInTime = GetTimeInMs();
    m_LastOutTime = m_LastInTime.load();
    m_Traffic.ResetCounts();
    // Must be set before the first URB goes out: a completion that finds the channel disabled does
    // not send a successor, and the stream would end after its first blocks.
    m_bEnabled = 1;
    m_Codec->SetFIFOInterruptsMask(0x0E);

    // The stream begins 10 frames ahead, which leaves time to build and send the URBs. With the
    // current frame at 1000, output starts at 1010 and input, moved on by 3 below, at 1013.
    m_NextOutFrame = m_NextInFrame = static_cast<ULONG>(f) + 10;
    // The ping block goes out first, so its completion is the first one expected.
    m_ExpectPong = 0;
    // The callback takes the next piece of the ring and builds a block on it. Each block built
    // moves m_NextOutFrame on by its packets, so successive blocks join without a gap.
    m_Traffic.StartOutput(m_PipeOut, &m_NextOutFrame, m_OutputRing, &m_PingUrb, &m_PongUrb,
                          [this] { return BuildOutputBlock(NextBuffer(m_nOutputBufferSize)); });
    m_NextInFrame += 3;

    // Two long URBs serve when their packets are parsed while they are still filling. Otherwise
    // data arrives only with a completion, so URBs are shorter, and shortest for fast block rates:
    // 8000 / 80 is 100 blocks a second and gives 8 URBs of 6 packets, while 8000 / 16 is 500 and
    // gives 10 URBs of 3.
    ULONG urbs = 2;
    ULONG packets = 30;
    if (Calibrating() || !m_bUseWhistlerModeOfInputTransfer) {
        m_bParseWorkingTransferRequest = 1;
    } else {
        m_bParseWorkingTransferRequest = 0;
        if (m_PTC != 0 && m_dwSampleRate / m_PTC < 200)
            urbs = 8, packets = 6;
        else
            urbs = 10, packets = 3;
    }
    TRACE_CH(m_Trace, 1, "bUseWhistlerModeOfInputTransfer - %d",
             static_cast<int>(m_bUseWhistlerModeOfInputTransfer));
    TRACE_CH(m_Trace, 1,
             "nInUrbs = %d, nInPackets - %d, bParseWorkingTransferRequest - %d, "
             "bUsePreallocatedIRPs - %d",
             static_cast<int>(urbs), static_cast<int>(packets),
             static_cast<int>(m_bParseWorkingTransferRequest), 0);
    SetInputLayout(urbs, packets, m_nInputPacketSize);
    TRACE_CH(m_Trace, 0, "Input is set as %d URBs * %d Packets, %s parsing on the fly",
             static_cast<int>(m_nInUrbs), static_cast<int>(m_nInPackets),
             m_bParseWorkingTransferRequest ? "with" : "without");

    // Gives 144 bytes for 3 packets, 176 for 6 and 464 for 30. The loop below gives up URBs until
    // all of them fit into the one-page URB block.
    const ULONG urbSize = ((m_nInPackets * 12 + 96) / 16 + 1) * 16;
    TRACE_CH(m_Trace, 1, "Size of URB is %d(%x)", static_cast<int>(urbSize),
             static_cast<unsigned>(urbSize));
    while (m_nInUrbs * urbSize > kPage) --m_nInUrbs;
    // All URBs are built before any is sent, because a completion takes frames from m_NextInFrame
    // too. Ten URBs of 3 packets from frame 1013 start at 1013, 1016 and so on up to 1040, and the
    // first one to be sent again then gets 1043.
    for (ULONG i = 0; i < m_nInUrbs; ++i) {
        m_InUrb[i] = reinterpret_cast<PURB>(m_UrbBlock + i * urbSize);
        BuildInputUrb(i);
    }
    for (ULONG i = 0; i < m_nInUrbs; ++i) SubmitInput(i);
    // The URB in slot 0 covers the earliest frames, so it is the first that ParseWorkingTransfer
    // looks into.
    m_Working = 0;

    TRACE_CH(m_Trace, 0, "Enable finished");
    return m_bEnabled ? TRUE : FALSE;
}

// Stops the stream by letting it run dry: with m_bEnabled at 0 the completions no longer send
// successors. With doNotWait, or at DISPATCH_LEVEL, URBs may still be out on return; Setup waits
// for them before it changes sizes or buffers.
BOOLEAN KIsoBidiChannel::Disable(BOOLEAN doNotWait) {
    const StateLock lock(this, "Disable");
    if (!lock.Held()) return FALSE;
    if (!m_bEnabled) return TRUE;
    // Allows three blocks' time: with 10 packets per block the budget is 30 ms.
    LONG budget = static_cast<LONG>(m_nPacketsPerBlock * 3);
    m_bEnabled = 0;
    m_bSetUp = 0;
    const KIRQL irql = KeGetCurrentIrql();
    TRACE_CH(m_Trace, 0, "Disable on level %d (%swait)...", static_cast<int>(irql),
             doNotWait ? "Do not " : "");
    {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
        std::memset(m_OutputRing, 0, kPage);
        KeReleaseSpinLock(&m_Lock, old);
    }
    if (irql < DISPATCH_LEVEL && !doNotWait && !m_Traffic.Idle())
        m_Traffic.WaitForSubmittedBlocksComplete(&budget);
    // The codec's registers are touched only while the adapter answers. The period and the
    // interrupt mask are both set to 0, and the drain then waits for these writes where the IRQL
    // allows it.
    const bool responding = LowerResponding();
    if (responding && !m_bDeviceGone) {
        TRACE_CH(m_Trace, 0, "m_Usb.IsResponding() = %d", 1);
        m_Codec->SetPTCPeriod(0);
        m_Codec->SetFIFOInterruptsMask(0);
    }
    if (responding) DrainRegisters();
    TRACE_CH(m_Trace, 0, "Disabled(%ld, accum.%ld)", static_cast<long>(budget),
             static_cast<long>(InputFifoBytes()));
    // A block that comes back after this matches neither pointer, so OnOutputComplete neither
    // replaces it nor asks for a restart.
    m_PingUrb = nullptr;
    m_PongUrb = nullptr;
    return TRUE;
}

BOOLEAN KIsoBidiChannel::SetupAndEnable(ULONG rate, ULONG ptc, ULONG packets, ULONG flags) {
    // Held across both steps so that no other thread changes the channel between them. Setup and
    // Enable take the mutex again, which its owner may do.
    const StateLock lock(this, "Setup and enable");
    if (!lock.Held() || !Setup(rate, ptc, packets)) return FALSE;
    Enable();
    m_Flags = flags;
    return TRUE;
}

BOOLEAN KIsoBidiChannel::SetFlags(ULONG flags) {
    const StateLock lock(this, "Flags");
    if (!lock.Held()) return FALSE;
    m_Flags = flags;
    return TRUE;
}

BOOLEAN KIsoBidiChannel::WaitForSubmittedBlocksComplete(LONG* budgetMs) {
    return m_Traffic.WaitForSubmittedBlocksComplete(budgetMs);
}

// Hands out the rings themselves, not copies: DeliverBlock fills the first and NextBuffer walks
// through the second. Both wrap at m_QueueSize, which a later Setup may change, so the sizes must
// be fetched again after it.
BOOLEAN KIsoBidiChannel::GetTransferBuffers(PVOID* in, ULONG* inSize, PVOID* out,
                                            ULONG* outSize) const {
    if (!m_Valid || m_QueueSize == 0) return FALSE;
    *in = m_InFifo;
    *inSize = m_QueueSize;
    *out = m_OutputRing;
    *outSize = m_QueueSize;
    return TRUE;
}

// Changes the block length of a running stream without a new Setup. A longer block is accepted in
// both modes, a shorter one only when the codec makes the ticks, and an equal one is refused. On
// FALSE m_PTC is unchanged.
BOOLEAN KIsoBidiChannel::SetPTC(ULONG ptc) {
    if (!m_bEnabled) return FALSE;
    const bool tick = TickFromInput();
    if (ptc > m_PTC) {
        if (!tick) m_Codec->SetPTCPeriod(10);
        TRACE_CH(m_Trace, 0, "ATTENTION: PTC %ld => %ld", static_cast<long>(m_PTC),
                 static_cast<long>(ptc));
        m_PTC = ptc;
        return TRUE;
    }
    if (ptc < m_PTC && !tick) {
        m_Codec->SetPTCPeriod(2);
        TRACE_CH(m_Trace, 0, "ATTENTION: PTC %ld => %ld (decrease) dwSampleRate= %d",
                 static_cast<long>(m_PTC), static_cast<long>(ptc),
                 static_cast<int>(m_dwSampleRate));
        m_PTC = ptc;
        return TRUE;
    }
    TRACE_CH(m_Trace, 0, "ATTENTION: PTC %ld => %ld (ignored)", static_cast<long>(m_PTC),
             static_cast<long>(ptc));
    return FALSE;
}

// Returns -1 when the frame number can not be read. The completion paths test for it and then keep
// their planned frame.
LONG KIsoBidiChannel::CurrentFrame() {
    ULONG frame = 0;
    return NT_SUCCESS(GetCurrentFrameNumber(m_Lower, &frame, m_Trace)) ? static_cast<LONG>(frame)
                                                                       : -1;
}

// ---------------------------------------------------------------------------
// URBs

void KIsoBidiChannel::RequestRestart(const char* why) {
    TRACE_CH(m_Trace, 0, "%s", why);
    if (m_pRestartRequest != nullptr) InterlockedExchange(m_pRestartRequest, 1);
}

// Fills the slot's own URB memory again for the next free frames. Every mirror entry goes to -1,
// meaning not yet taken, so that the parsers accept the new packets.
void KIsoBidiChannel::BuildInputUrb(ULONG slot) {
    TransferContext& c = m_Contexts[slot];
    c.Slot = slot;
    std::memcpy(c.Label, "IN", 3);
    for (LONG& m : c.Mirror) m = -1;
    c.Urb =
        m_PipeIn->BuildIsoUrb(m_nInPackets, m_nInputPacketSize, true, false, m_NextInFrame,
                              m_BufferIn[slot], m_nInPackets * m_nInputPacketSize, m_InUrb[slot]);
    if (c.Urb == nullptr) TRACE_CH(m_Trace, 0, "ERROR: InputBuffer: NULL Urb built!");
    // Each packet takes one frame, so the next URB starts right after this one.
    m_NextInFrame += m_nInPackets;
}

bool KIsoBidiChannel::SubmitInput(ULONG slot) {
    return m_Traffic.SubmitInput(slot, m_Contexts[slot].Urb) == IsoUrbTraffic::Input::Sent;
}

// Builds the URB for the next output block and corrects the rate on the way. Stage 1 asks for the
// block in one packet less, stage 2 for one packet more; the corrected block sets stage 3. The
// three blocks after it move the stage through 4 and 5 back to 0, and only then does OnInterrupt
// accept a new border, so the codec's FIFO has time to react.
PURB KIsoBidiChannel::BuildOutputBlock(UCHAR* buffer) {
    const bool reduce = m_Options.NoRateCorr == 0 && m_BorderStage == 2;
    const bool enlarge = m_Options.NoRateCorr == 0 && m_BorderStage == 1;
    if (m_BorderStage == 3)
        m_BorderStage = 4;
    else if (m_BorderStage == 4)
        m_BorderStage = 5;
    else if (m_BorderStage == 5)
        m_BorderStage = 0;
    const LONG current = CurrentFrame();
    // The signed difference also works when the frame counter wraps. If the planned frame has come
    // or gone, the block is moved 4 frames ahead: with 1010 planned and 1012 current it starts at
    // 1016.
    if (current != -1 && static_cast<LONG>(static_cast<ULONG>(current) - m_NextOutFrame) >= 0) {
        TRACE_CH(m_Trace, 0, "FATAL Output ERROR: Current %lX, Next %lX",
                 static_cast<unsigned long>(current), static_cast<unsigned long>(m_NextOutFrame));
        m_NextOutFrame = static_cast<ULONG>(current) + 4;
    }
    const ULONG p = m_nPacketsPerBlock;
    // One packet more than the block has still fits sizes, because Setup refuses kMaxOutPackets
    // packets and above.
    ULONG n = p + (reduce ? 1 : 0);
    USHORT sizes[kMaxOutPackets];
    for (ULONG i = 0; i < n; ++i) sizes[i] = static_cast<USHORT>(PacketSize(i));
    if (reduce) {
        TRACE_CH(m_Trace, 1, "Output buffer reduced(%ld, %ld)", static_cast<long>(m_Dis),
                 static_cast<long>(m_BorderStage));
        if (n < 2 || sizes[n - 2] < 2) {
            TRACE_CH(m_Trace, 0, "ERROR: We try to reduce the packet in invalid block!");
            n = p;
        } else {
            // The same bytes are spread over one frame more, which slows the output. With 10
            // packets of 16 bytes the block becomes nine of 16, one of 14 and one of 2: still 160
            // bytes, now in 11 frames. m_Dis grows by the 16 bytes that the extra packet would
            // have held.
            const LONG former = sizes[n - 1];
            sizes[n - 1] = 2;
            sizes[n - 2] = static_cast<USHORT>(sizes[n - 2] - 2);
            if (!Calibrating()) m_Dis = m_Dis + former;
        }
        m_BorderStage = 3;
    } else if (enlarge && p >= 2) {
        TRACE_CH(m_Trace, 1, "Output buffer enlarged(%ld, %ld)", static_cast<long>(m_Dis),
                 static_cast<long>(m_BorderStage));
        // The same bytes go out in one frame less, which speeds the output up. Ten packets of 16
        // bytes become one of 32 and eight of 16: 160 bytes in 9 frames, and m_Dis falls by 16.
        const USHORT dropped = sizes[p - 1];
        n = p - 1;
        sizes[0] = static_cast<USHORT>(sizes[0] + dropped);
        if (!Calibrating()) m_Dis = m_Dis - dropped;
        m_BorderStage = 3;
    }
    // Neither correction changes the sum of the packets, so the block's full size is passed in
    // each case.
    PURB urb =
        m_PipeOut->BuildIsoUrbFromPackets(sizes, n, m_NextOutFrame, buffer, m_nOutputBufferSize);
    if (urb == nullptr) TRACE_CH(m_Trace, 0, "ERROR: OutputBuffer: NULL Urb built!");
    m_NextOutFrame += n;
    return urb;
}

// Returns how many bytes the failed packets of an output URB held. m_OutErrors counts failures in
// a row, across URBs too, since a good packet sets it back to 0.
ULONG KIsoBidiChannel::CheckOutputPackets(PURB urb) {
    if (m_bStopped) return 0;
    const _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    ULONG lost = 0;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        const USBD_STATUS s = t.IsoPacket[i].Status;
        if (s == USBD_STATUS_SUCCESS) {
            m_OutErrors = 0;
            continue;
        }
        TRACE_CH(m_Trace, 0, "......Output packet[%ld] status = %lX", static_cast<long>(i), Hex(s));
        if (Calibrating()) m_CalState = ISO_CAL_ABORTED;
        lost += t.IsoPacket[i].Length;
        // The 41st failure in a row asks for a restart, and the count begins again so that the
        // next request needs another 41.
        if (++m_OutErrors > 40) {
            m_OutErrors = 0;
            if (m_bEnabled)
                RequestRestart("Too many out packet errors! Requesting transfer restart.");
            else
                TRACE_CH(m_Trace, 0, "Already disabled - no need to restart transfer!");
        }
        if ((s == kNotAccessed || s == kNotAccessedAlt) && m_bEnabled) {
            m_OutErrors = 0;
            RequestRestart("USBD_STATUS_NOT_ACCESSED error! Requesting transfer restart.");
        }
    }
    return lost;
}

// Sends extra packets ahead of the next block to make up for lost bytes. With an average of 16 and
// 50 bytes lost, n is 3 and covers 48; the last 2 go into the first packet, so the packets are 18,
// 16 and 16. Less than one packet's worth is left until more has been lost.
void KIsoBidiChannel::RestoreLostOutput(UCHAR* buffer) {
    if (m_bDeviceGone) return;
    // Packet sizes are kept even so that no 2-byte sample is split between packets.
    const ULONG s = m_Layout.Average & ~1u;
    if (s == 0) return;
    LONG lost = m_LostOutput;
    // The restoring URB repeats the start of the next block and stays inside it.
    const ULONG room = m_nOutputBufferSize;
    ULONG n = static_cast<ULONG>(lost) / s;
    // A loss larger than a block is made up in parts: of 400 bytes lost with room for 160, 160 go
    // now and 240 stay in m_LostOutput for a later block.
    if (n * s > room) n = room / s;
    if (n == 0) return;
    USHORT sizes[kMaxOutPackets];
    if (n > kMaxOutPackets) n = kMaxOutPackets;
    ULONG total = 0;
    for (ULONG i = 0; i < n; ++i) sizes[i] = static_cast<USHORT>(s), total += s;
    lost -= static_cast<LONG>(n * s);
    for (ULONG i = 0; lost > 1 && total + 2 <= room; i = (i + 1) % n) {
        sizes[i] = static_cast<USHORT>(sizes[i] + 2);
        total += 2;
        lost -= 2;
    }
    // Subtracts only what is being sent now instead of storing 0, because a completion may add new
    // losses at the same moment.
    InterlockedExchangeAdd(&m_LostOutput, -static_cast<LONG>(total));
    PURB urb = m_PipeOut->BuildIsoUrbFromPackets(sizes, n, m_NextOutFrame, buffer, total);
    // The block built after this one starts behind the restoring packets.
    m_NextOutFrame += n;
    if (urb == nullptr) {
        TRACE_CH(m_Trace, 0, "ERROR: OutputBuffer: NULL Urb built!");
        return;
    }
    m_Traffic.SubmitOutput(urb, IsoUrbTraffic::Output::Restoring);
}

// ---------------------------------------------------------------------------
// Completions

void KIsoBidiChannel::OnOutputDone(PURB urb, IsoUrbTraffic::Output kind) {
    if (kind == IsoUrbTraffic::Output::Start)
        OnStartComplete(urb);
    else if (kind == IsoUrbTraffic::Output::Restoring)
        OnRestoringComplete(urb);
    else
        OnOutputComplete(urb);
}

void KIsoBidiChannel::OnInputDone(ULONG slot) {
    OnInputComplete(&m_Contexts[slot]);
}

// Runs when the URB that opens the output stream is done. Only now is the codec's interrupt period
// set, and only if the URB succeeded and the channel is still enabled.
void KIsoBidiChannel::OnStartComplete(PURB urb) {
    TRACE_CH(m_Trace, 1, "OnStartComplete()");
    const USBD_STATUS status = urb->UrbHeader.Status;
    if (!USBD_SUCCESS(status))
        TRACE_CH(m_Trace, 0, "ERROR: OnStartComplete(status %lX)", Hex(status));
    if (!m_bEnabled || !USBD_SUCCESS(status)) return;
    if (Calibrating()) {
        TRACE_CH(m_Trace, 0, "CodecInterface->SetPTCPeriod(100)");
        m_Codec->SetPTCPeriod(100);
    } else if (TickFromInput()) {
        TRACE_CH(m_Trace, 0, "CodecInterface->SetPTCPeriod(10) - from StartComplete");
        m_Codec->SetPTCPeriod(10);
    } else {
        TRACE_CH(m_Trace, 0, "Modem PTC = %d", static_cast<int>(m_PTC));
        // Fewer than 200 blocks a second get the longer period of 5, faster ones 2. This is the
        // limit at which Enable changes its input layout.
        if (m_PTC != 0 && m_dwSampleRate / m_PTC < 200) {
            TRACE_CH(m_Trace, 0, "CodecInterface->SetPTCPeriod(5)");
            m_Codec->SetPTCPeriod(5);
        } else {
            TRACE_CH(m_Trace, 0, "CodecInterface->SetPTCPeriod(2)");
            m_Codec->SetPTCPeriod(2);
        }
    }
    // Puts silence ahead of the first input, which delays all input by that much. A Delay of 100
    // with 2-byte samples is 200 bytes, or 400 at a rate of 16000; the loop writes those as 256
    // and 144.
    ULONG gap = m_Options.Delay * m_Codec->BytesPerSample();
    if (m_dwSampleRate == 16000) gap *= 2;
    static const UCHAR kZeros[256] = {};
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    for (ULONG left = gap; left > 0;) {
        const ULONG n = left < sizeof kZeros ? left : sizeof kZeros;
        // The FIFO took nothing, so the rest of the gap is given up rather than tried for ever.
        if (m_InputFifo.Write(kZeros, n) == 0) break;
        left -= n;
    }
    KeReleaseSpinLock(&m_Lock, old);
    TRACE_CH(m_Trace, 0, "Insert Input Gap of %ld bytes", static_cast<long>(gap));
}

// Keeps the output going: when a block comes back, its successor is built at once in the same role
// while the other block is still out. A URB that is neither ping nor pong gets no successor.
void KIsoBidiChannel::OnOutputComplete(PURB urb) {
    const _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const USBD_STATUS status = urb->UrbHeader.Status;
    const int64_t now = GetTimeInMs();
    const int64_t gap = now - m_LastOutTime.exchange(now);
    // One packet lasts one frame of 1 ms, so this picks gaps of more than one and a half blocks:
    // for 10 packets, from 16 ms on.
    if (m_bTimingProblem || gap * 2 > static_cast<int64_t>(t.NumberOfPackets) * 3)
        TRACE_CH(m_Trace, 1, "OnOutputComplete([%lX], status %lX), %dms from last submition",
                 static_cast<unsigned long>(t.StartFrame), Hex(status), static_cast<int>(gap));
    else
        TRACE_CH(m_Trace, 3, "OnOutputComplete([%lX], status %lX)",
                 static_cast<unsigned long>(t.StartFrame), Hex(status));

    // The role is read before the pointers change, as it decides which of the two gets the new
    // URB. The order check only traces; an unexpected block is still replaced.
    const bool isPing = urb == m_PingUrb;
    const bool isPong = urb == m_PongUrb;
    if (isPing) {
        if (m_ExpectPong)
            TRACE_CH(m_Trace, 0, "ERROR: Unexpected OUT Ping, look for %lX",
                     Low32(m_PongUrb.load()));
        m_ExpectPong = 1;
    } else if (isPong) {
        if (!m_ExpectPong)
            TRACE_CH(m_Trace, 0, "ERROR: Unexpected OUT Pong, look for %lX",
                     Low32(m_PingUrb.load()));
        m_ExpectPong = 0;
    }
    const bool responding = LowerResponding();
    ULONG lost = 0;
    if (m_bEnabled && responding) {
        lost = CheckOutputPackets(urb);
        if (lost != 0) {
            // The exchange returns the value before the addition, so the loss is added once more
            // to trace the new total.
            const LONG total = InterlockedExchangeAdd(&m_LostOutput, static_cast<LONG>(lost)) +
                               static_cast<LONG>(lost);
            m_bLostOutput = 1;
            TRACE_CH(m_Trace, 0, "%ld output bytes lost, total lost %ld", static_cast<long>(lost),
                     static_cast<long>(total));
        }
    }
    if ((isPing || isPong) && USBD_SUCCESS(status) && m_bEnabled && responding) {
        UCHAR* buffer = NextBuffer(m_nOutputBufferSize);
        // In this mode the block's data comes from the debug FIFO and not from the ring's user;
        // whatever the FIFO can not fill is set to zero.
        if (m_Flags & ISO_FLAG_DEBUG_PLAYBACK) {
            KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
            const ULONG filled = m_DebugPlayback.Read(buffer, m_nOutputBufferSize);
            KeReleaseSpinLock(&m_Lock, old);
            if (filled < m_nOutputBufferSize) {
                TRACE_CH(m_Trace, 0, "Data underrun (%d filled, %d needed)",
                         static_cast<int>(filled), static_cast<int>(m_nOutputBufferSize));
                std::memset(buffer + filled, 0, m_nOutputBufferSize - filled);
            }
        }
        // Must come before the next block is built, as both take their frames from m_NextOutFrame:
        // the restoring packets go first and the block follows them.
        if (m_LostOutput != 0 && m_Options.NoRestore == 0) RestoreLostOutput(buffer);
        PURB next = BuildOutputBlock(buffer);
        (isPing ? m_PingUrb : m_PongUrb) = next;
        if (next != nullptr) {
            TRACE_CH(m_Trace, 2, "[%lX]Next Output from %lX] buf. %lX",
                     static_cast<unsigned long>(t.StartFrame),
                     static_cast<unsigned long>(next->UrbIsochronousTransfer.StartFrame),
                     Low32(buffer));
            m_Traffic.SubmitOutput(next, IsoUrbTraffic::Output::Block,
                                   isPing ? &m_PingUrb : &m_PongUrb);
        }
        return;
    }
    TRACE_CH(m_Trace, 0, "ERROR: OUT from [%lX]", static_cast<unsigned long>(t.StartFrame));
    // The finished URB must not stay recorded as a block in flight.
    if (isPing) m_PingUrb = nullptr;
    if (isPong) m_PongUrb = nullptr;
    // Without its block the output stream would stay broken: ask for a restart.
    if ((isPing || isPong) && m_bEnabled && responding)
        RequestRestart("Output block lost. Requesting transfer restart.");
}

void KIsoBidiChannel::OnRestoringComplete(PURB urb) {
    TRACE_CH(m_Trace, 1, "OnRestoringComplete([%lX], status %lX)",
             static_cast<unsigned long>(urb->UrbIsochronousTransfer.StartFrame),
             Hex(urb->UrbHeader.Status));
    const ULONG lost = CheckOutputPackets(urb);
    // Bytes lost again go back into the total, so the completion of a later block tries once more.
    if (lost != 0) {
        InterlockedExchangeAdd(&m_LostOutput, static_cast<LONG>(lost));
        TRACE_CH(m_Trace, 0, "Lost output transferred %ld on restoring!!!",
                 static_cast<long>(lost));
    }
}

// Takes what the finished URB brought and sends the same slot again. A failed URB, or one that
// comes back after Disable, is not sent again.
void KIsoBidiChannel::OnInputComplete(TransferContext* c) {
    PURB urb = c->Urb;
    const USBD_STATUS status = urb->UrbHeader.Status;
    const _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const int64_t now = GetTimeInMs();
    const int64_t gap = now - m_LastInTime.exchange(now);
    const int64_t expected = m_nInPackets;
    // For URBs of 3 packets a gap counts as unusual from 6 ms up, and at 1 ms or less, since 3 / 2
    // is 1.
    if ((m_bTimingProblem && gap != expected) || gap >= 2 * expected || gap <= expected / 2)
        TRACE_CH(m_Trace, 1, "OnInputComplete([%lX], status %lX),%dms from last submission",
                 static_cast<unsigned long>(t.StartFrame), Hex(status), static_cast<int>(gap));
    else
        TRACE_CH(m_Trace, 3, "OnInputComplete([%lX], status %lX)",
                 static_cast<unsigned long>(t.StartFrame), Hex(status));
    if (gap > m_InputCounts.longestGapMs.load(std::memory_order_relaxed)) {
        m_InputCounts.longestGapMs.store(gap, std::memory_order_relaxed);
        m_InputCounts.longestGapEndMs.store(now, std::memory_order_relaxed);
    }

    const ULONG slot = c->Slot;
    const bool found = slot < m_nInUrbs && m_InUrb[slot] == urb;
    // ParseWorkingTransfer returns at once while this is -1, so an interrupt does not start
    // parsing a URB that is being completed and built anew.
    m_Working = -1;
    Count(m_InputCounts.completions);
    if (!found || t.TransferBuffer == nullptr || !USBD_SUCCESS(status)) {
        Count(m_InputCounts.failed);
        TRACE_CH(m_Trace, 0, "ERROR: IN from %s[%lX]", c->Label,
                 static_cast<unsigned long>(t.StartFrame));
        // Without this URB the input stream would stay broken: ask for a restart.
        if (found && m_bEnabled && LowerResponding())
            RequestRestart("Input URB lost. Requesting transfer restart.");
        return;
    }
    // Measured before parsing so that the trace shows only what this call added. Packets already
    // taken on the fly are not in that figure.
    const ULONG before = InputFifoBytes();
    ParseInputPackets(c, 0, t.NumberOfPackets, 'C');
    TRACE_CH(m_Trace, 3, "OnInputComplete(%s)[from %lX exp.%ld] read %ld", c->Label,
             static_cast<unsigned long>(t.StartFrame), static_cast<long>(m_nInPackets),
             static_cast<long>(InputFifoBytes() - before));
    CheckInputMirror(c);
    if (!m_bEnabled || !LowerResponding()) {
        Count(m_bEnabled ? m_InputCounts.notResponding : m_InputCounts.disabled);
        return;
    }
    // Queued only after the packets are in the FIFO, so the tick finds their bytes.
    // KeInsertQueueDpc returns FALSE while the DPC is still waiting to run; that one run then
    // serves both completions.
    if (TickFromInput() && m_TickDpc != nullptr)
        Count(KeInsertQueueDpc(
                  m_TickDpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(5)),
                  reinterpret_cast<PVOID>(static_cast<uintptr_t>(ISO_SYNTHETIC_INTERRUPT)))
                  ? m_InputCounts.ticksQueued
                  : m_InputCounts.ticksStillQueued);
    // The same check as for output: a start frame that has already come is moved 4 frames ahead of
    // the current one, at the cost of the frames between.
    const LONG current = CurrentFrame();
    if (current != -1 && static_cast<LONG>(static_cast<ULONG>(current) - m_NextInFrame) >= 0) {
        TRACE_CH(m_Trace, 0, "FATAL Input ERROR: Current %lX, NextIn %lX",
                 static_cast<unsigned long>(current), static_cast<unsigned long>(m_NextInFrame));
        m_NextInFrame = static_cast<ULONG>(current) + 4;
    }
    BuildInputUrb(slot);
    Count(SubmitInput(slot) ? m_InputCounts.resubmitted : m_InputCounts.notSent);
    // The next slot in the ring is now the one being filled: with 2 URBs slot 0 is followed by 1,
    // and 1 by 0.
    m_Working = static_cast<LONG>((slot + 1) % m_nInUrbs);
}

// ---------------------------------------------------------------------------
// Input packets

KIsoBidiChannel::InputCounts KIsoBidiChannel::GetInputCounts() const {
    // Every counter is loaded on its own while completions go on, so the figures need not belong
    // to one moment or add up exactly.
    const AtomicInputCounts& a = m_InputCounts;
    InputCounts c;
    c.completions = a.completions.load(std::memory_order_relaxed);
    c.resubmitted = a.resubmitted.load(std::memory_order_relaxed);
    c.notSent = a.notSent.load(std::memory_order_relaxed);
    c.failed = a.failed.load(std::memory_order_relaxed);
    c.disabled = a.disabled.load(std::memory_order_relaxed);
    c.notResponding = a.notResponding.load(std::memory_order_relaxed);
    c.ticksQueued = a.ticksQueued.load(std::memory_order_relaxed);
    c.ticksStillQueued = a.ticksStillQueued.load(std::memory_order_relaxed);
    c.blocks = a.blocks.load(std::memory_order_relaxed);
    c.shortInterrupts = a.shortInterrupts.load(std::memory_order_relaxed);
    c.longestGapMs = a.longestGapMs.load(std::memory_order_relaxed);
    c.longestGapEndMs = a.longestGapEndMs.load(std::memory_order_relaxed);
    return c;
}

ULONG KIsoBidiChannel::InputFifoBytes() {
    // Takes the lock itself, so it must not be called with m_Lock held.
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    const ULONG n = m_InputFifo.NumberOfItemsAvailableForRead();
    KeReleaseSpinLock(&m_Lock, old);
    return n;
}

void KIsoBidiChannel::AppendInput(const UCHAR* data, ULONG n) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    m_InputFifo.Write(data, n);
    // The capture gets the same bytes under the same lock, so it follows the order of the input
    // FIFO.
    if (m_Flags & ISO_FLAG_DEBUG_CAPTURE) m_DebugCapture.Write(data, n);
    KeReleaseSpinLock(&m_Lock, old);
}

void KIsoBidiChannel::ParseInputPackets(TransferContext* c, ULONG from, ULONG to, char label) {
    _URB_ISOCH_TRANSFER& t = c->Urb->UrbIsochronousTransfer;
    const LONG a = static_cast<LONG>(m_Layout.Average);
    LONG expected = 0;
    LONG received = 0;
    ULONG unresolved = 0;
    bool parsedHere = false;
    if (to > t.NumberOfPackets) to = t.NumberOfPackets;
    // The mirror has room for kMirrorPackets entries, so no packet beyond it may be looked at.
    if (to > kMirrorPackets) to = kMirrorPackets;
    auto* data = static_cast<UCHAR*>(t.TransferBuffer);
    for (ULONG i = from; i < to; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
        const LONG length = static_cast<LONG>(p.Length);
        // A packet already parsed on the fly is known by its mirror entry.
        if (c->Mirror[i] != -1 || static_cast<ULONG>(p.Status) == kParsed) {
            // An interrupt passes only new packets, so one already taken is an error there. For a
            // finished URB it is normal at the start of the range and reported only after a new
            // packet has been taken.
            if (label == 'I')
                TRACE_CH(m_Trace, 0, "ERROR: packet[%ld - I] labeled PENDING, len %ld",
                         static_cast<long>(i), static_cast<long>(length));
            else if (parsedHere)
                TRACE_CH(m_Trace, 0, "ERROR: Found middle pending packet[%ld - C], len. %ld",
                         static_cast<long>(i), static_cast<long>(length));
            continue;
        }
        // A packet the bus failed, or one claiming bytes outside the URB's buffer.
        if (p.Status < 0 || static_cast<uint64_t>(p.Offset) + p.Length > t.TransferBufferLength) {
            TRACE_CH(m_Trace, 0, "ERROR: Input packet[%ld] = error %lX", static_cast<long>(i),
                     Hex(p.Status));
            continue;
        }
        bool resolves = false;
        if (length > 0) {
            UCHAR* bytes = data + p.Offset;
            // A calibration run needs only the lengths, so its bytes are not passed on.
            if (!Calibrating()) {
                if (m_Options.DC != 0) {
                    // Subtracts the constant from each 16-bit sample. The copies through memcpy
                    // allow for a packet that starts at an odd address, and an odd last byte is
                    // left as it is.
                    for (LONG k = 0; k + 1 < length; k += 2) {
                        int16_t s;
                        std::memcpy(&s, bytes + k, 2);
                        s = static_cast<int16_t>(s - m_Options.DC);
                        std::memcpy(bytes + k, &s, 2);
                    }
                }
                AppendInput(bytes, static_cast<ULONG>(length));
            }
            // The first packet with data after empty ones is taken to bring their bytes too. It is
            // expected to have just the length it has, so a late delivery does not show up as a
            // clock difference.
            if (m_ZeroDeficit != 0) {
                expected += length;
                m_ZeroDeficit = 0;
                resolves = true;
                unresolved = 0;
            } else {
                expected += a;
            }
            received += length;
        } else {
            // Kept in the channel and not only in this call, so that a packet of the next URB can
            // still make up for the gap.
            m_ZeroDeficit += a;
            ++unresolved;
        }
        c->Mirror[i] = length;
        p.Status = static_cast<USBD_STATUS>(static_cast<ULONG>(p.Status) | kParsed);
        parsedHere = true;
        const LONG off = length - a;
        if (!m_bStopped && ((off > 2 || off < -2) || resolves || (length == 0 && m_bEnabled) ||
                            (m_Trace.On(4) && off != 0)))
            TRACE_CH(m_Trace, 0, "......%c...............Packet[%ld] = %ld", label,
                     static_cast<long>(i), static_cast<long>(length));
    }
    // Counts calls that ended with empty packets not yet followed by data. The 40th such call in a
    // row asks for a restart; one call without them sets the count back to 0.
    if (unresolved != 0) {
        TRACE_CH(m_Trace, 0, "ERROR: in [%ld..%ld] %ld unresolved ZEROES", static_cast<long>(from),
                 static_cast<long>(to), static_cast<long>(unresolved));
        if (++m_ZeroCalls > 39) {
            m_ZeroCalls = 0;
            if (m_bEnabled) RequestRestart("Requesting restart!!!");
        }
    } else {
        m_ZeroCalls = 0;
    }
    if (m_Layout.Period == 0) {
        // A difference of more than 4 bytes in one call is treated as a disturbance and only
        // traced, so it can not spoil the slow drift that m_Dis adds up.
        const LONG d = received - expected;
        if (d > 4 || d < -4) {
            TRACE_CH(m_Trace, 0, "ERROR: Very big disbalance(%ld), packets [%ld..%ld]",
                     static_cast<long>(d), static_cast<long>(from), static_cast<long>(to));
            for (ULONG i = from; i < to; ++i)
                if (c->Mirror[i] >= 0 && c->Mirror[i] != a)
                    TRACE_CH(m_Trace, 0, "......%c...............Packet[%ld] = %ld", label,
                             static_cast<long>(i), static_cast<long>(c->Mirror[i]));
        } else {
            m_Dis = m_Dis + d;
        }
    }
}

void KIsoBidiChannel::CheckInputMirror(TransferContext* c) {
    const _URB_ISOCH_TRANSFER& t = c->Urb->UrbIsochronousTransfer;
    const ULONG n = t.NumberOfPackets < kMirrorPackets ? t.NumberOfPackets : kMirrorPackets;
    // Every packet that did not fail was taken, with the length it ended
    // with: a packet taken on the fly before its length was final, or one
    // that never came, shows here.
    for (ULONG i = 0; i < n; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
        // Failed packets were skipped on purpose and are expected to have no mirror entry.
        if (p.Status < 0 || c->Mirror[i] == static_cast<LONG>(p.Length)) continue;
        TRACE_CH(m_Trace, 0,
                 "ERROR: Input mirror %s[%ld] holds %ld, packet length %ld (status %lX)", c->Label,
                 static_cast<long>(i), static_cast<long>(c->Mirror[i]), static_cast<long>(p.Length),
                 Hex(p.Status));
    }
    for (LONG& m : c->Mirror) m = -1;
}

// Parses a URB that belongs to no slot, with a context of its own. The result is everything now
// waiting in the input FIFO, not just this URB's share.
ULONG KIsoBidiChannel::ParseInputUrb(PURB urb) {
    if (!m_Valid || urb == nullptr || urb->UrbIsochronousTransfer.TransferBuffer == nullptr)
        return 0;
    TransferContext c{};
    c.Urb = urb;
    std::memcpy(c.Label, "IN", 3);
    for (LONG& m : c.Mirror) m = -1;
    ParseInputPackets(&c, 0, urb->UrbIsochronousTransfer.NumberOfPackets, 'C');
    CheckInputMirror(&c);
    return InputFifoBytes();
}

// Takes packets out of the input URB that the bus is still filling, so that data need not wait for
// the whole URB. It looks for the last run of new packets, a to b, and parses all but the final
// one.
void KIsoBidiChannel::ParseWorkingTransfer() {
    const LONG working = m_Working.load(std::memory_order_relaxed);
    if (working < 0 || static_cast<ULONG>(working) >= m_nInUrbs) return;
    TransferContext* c = &m_Contexts[working];
    if (c->Urb == nullptr) return;
    const _URB_ISOCH_TRANSFER& t = c->Urb->UrbIsochronousTransfer;
    const LONG n =
        static_cast<LONG>(t.NumberOfPackets < kMirrorPackets ? t.NumberOfPackets : kMirrorPackets);
    auto fresh = [&](LONG i) {
        return c->Mirror[i] == -1 && static_cast<ULONG>(t.IsoPacket[i].Status) != kParsed;
    };
    LONG b = -1;
    // With packets 0 to 4 taken and 5 to 8 new, b becomes 8 and a goes back to 5, so 5, 6 and 7
    // are parsed. Packet 8 is left for a later call or for the completion.
    for (LONG i = 0; i < n; ++i) {
        if (fresh(i))
            b = i;
        else if (c->Mirror[i] == -1)
            TRACE_CH(m_Trace, 3, "Packet[%d].status = %lx", static_cast<int>(i),
                     Hex(t.IsoPacket[i].Status));
    }
    LONG a = b;
    while (a > 0 && fresh(a - 1)) --a;
    // An untaken packet ahead of the run would put later bytes into the FIFO before its own.
    // Nothing is parsed then, and the completion takes the rest in order.
    for (LONG j = 0; j < a; ++j) {
        if (c->Mirror[j] == -1) {
            TRACE_CH(m_Trace, 0, "ERROR: Trying to parse from %ld, mirror[%ld] uninitialized",
                     static_cast<long>(a), static_cast<long>(j));
            return;
        }
    }
    if (a >= 0 && a < b) {
        TRACE_CH(m_Trace, 3, "Process from %ld to %ld", static_cast<long>(a), static_cast<long>(b));
        ParseInputPackets(c, static_cast<ULONG>(a), static_cast<ULONG>(b), 'I');
    } else {
        TRACE_CH(m_Trace, 3, "No packets to process");
    }
}

// Moves one block from the input FIFO into the shared input ring and wraps at the end of the
// queue. With 1000 bytes of queue, the position at 900 and a block of 160, 100 bytes go to the end
// and 60 to the start, which leaves the position at 60. The caller checks first that a whole block
// is waiting.
void KIsoBidiChannel::DeliverBlock() {
    const ULONG block = m_PTC * 2;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    for (ULONG left = block; left > 0 && m_QueueSize != 0;) {
        if (m_InFifoPos >= m_QueueSize) m_InFifoPos = 0;
        ULONG n = m_QueueSize - m_InFifoPos;
        if (n > left) n = left;
        m_InputFifo.Read(m_InFifo + m_InFifoPos, n);
        m_InFifoPos += n;
        left -= n;
    }
    if (m_InFifoPos >= m_QueueSize) m_InFifoPos = 0;
    KeReleaseSpinLock(&m_Lock, old);
}

// ---------------------------------------------------------------------------
// Interrupts

ULONG KIsoBidiChannel::OnInterrupt(ULONG raw, ULONG* result) {
    TRACE_CH(m_Trace, 6, "KIsoBidiChannel::OnInterrupt()");
    if (m_bStopped || m_Codec == nullptr) return 0;
    const bool tick = TickFromInput();
    // When the input completions make the ticks, these bits of a real interrupt are dropped, so
    // that a block is not delivered twice over from two sources.
    if (tick && raw != ISO_SYNTHETIC_INTERRUPT) raw &= ~0x88u;
    const ULONG flags = m_Codec->TranslateInterruptFlags(raw);
    if (m_bEnabled) {
        if (flags & 0x04) {
            TRACE_CH(m_Trace, 3, "ERROR: FIFO Underrun detected(%lx)!",
                     static_cast<unsigned long>(raw));
            *result |= ISO_RESULT_UNDERRUN;
            m_bTimingProblem = 1;
            if (Calibrating()) m_CalState = ISO_CAL_ABORTED;
        }
        if (flags & 0x02) {
            TRACE_CH(m_Trace, 0, "ERROR: FIFO Overrun detected!(%lx)!",
                     static_cast<unsigned long>(raw));
            *result |= ISO_RESULT_OVERRUN;
            m_bTimingProblem = 1;
            if (Calibrating()) m_CalState = ISO_CAL_ABORTED;
        }
        // A border is considered only without an overrun or underrun. Flag 0x01 without 0x10 means
        // that the FIFO is between its limits; 0x10 leads to stage 2 and a slower output, neither
        // of them to stage 1 and a faster one.
        if (((flags & 0x08) || tick) && (flags & 0x06) == 0 &&
            ((flags & 0x01) == 0 || (flags & 0x10) != 0)) {
            TRACE_CH(m_Trace, 1, "WARNING: FIFO_%sLIMIT detected!(%lx)!",
                     (flags & 0x01) ? "HIGH" : "LOW", static_cast<unsigned long>(raw));
            // While a correction is under way or settling, a further border does not start
            // another.
            if (m_BorderStage == 0) {
                m_BorderStage = (flags & 0x10) ? 2 : 1;
                TRACE_CH(m_Trace, 1, "...........FIFO border transition!(stage %ld)",
                         static_cast<long>(m_BorderStage));
            } else if (m_BorderStage == 5) {
                TRACE_CH(m_Trace, 1, "...........FIFO border transition!(stage %ld)",
                         static_cast<long>(m_BorderStage));
            }
        }
    }
    ULONG answer = 0;
    if (flags & 0x08) {
        if (Calibrating()) {
            CalibrationTick();
        } else {
            // Comes before the FIFO is measured, so that packets which have just arrived can
            // complete a block for this tick.
            if (m_bParseWorkingTransferRequest) ParseWorkingTransfer();
            const ULONG w = InputFifoBytes();
            const ULONG block = m_PTC * 2;
            const LONG working = m_Working.load(std::memory_order_relaxed);
            if (working >= 0 && static_cast<ULONG>(working) < kMaxInUrbs)
                TRACE_CH(m_Trace, 2, "OnInterrupt[%s,%lX]: Fifo %ld(now %ld), Dis = %ld",
                         m_Contexts[working].Label,
                         static_cast<unsigned long>(
                             m_Contexts[working].Urb
                                 ? m_Contexts[working].Urb->UrbIsochronousTransfer.StartFrame
                                 : 0),
                         static_cast<long>(w), static_cast<long>(w), static_cast<long>(m_Dis));
            else
                TRACE_CH(m_Trace, 2, "OnInputComplete: Fifo %ld, Dis = %ld", static_cast<long>(w),
                         static_cast<long>(m_Dis));
            if (block != 0 && w >= block) {
                DeliverBlock();
                *result |= ISO_RESULT_BLOCK;
                // Only one block has been delivered, but the answer tells how many were there: 500
                // bytes waiting and blocks of 160 give 3, with 340 bytes left in the FIFO.
                answer = w / block;
                Count(m_InputCounts.blocks);
            } else {
                Count(m_InputCounts.shortInterrupts);
            }
            const long left = static_cast<long>(answer ? w - block : w);
            if (answer == 1)
                TRACE_CH(m_Trace, 2, "Single interrupt detected. (r.%ld)", left);
            else if (answer == 2)
                TRACE_CH(m_Trace, 2, "ATTENTION: %ld interrupts detected! (r.%ld)",
                         static_cast<long>(answer), left);
            else if (answer > 2)
                TRACE_CH(m_Trace, 0, "ATTENTION: %ld interrupts detected! (r.%ld)",
                         static_cast<long>(answer), left);
            else
                TRACE_CH(m_Trace, 3, "No interrupt detected.");
            if (answer > 1) return answer;
        }
    }
    // Stays at 0 until the next Enable, so after an overrun or underrun lost output is no longer
    // reported to the caller.
    if (*result & (ISO_RESULT_OVERRUN | ISO_RESULT_UNDERRUN)) m_bInputGood = 0;
    if (m_bLostOutput) {
        if (m_bInputGood) *result |= ISO_RESULT_LOST_OUTPUT;
        m_bLostOutput = 0;
    }
    return answer;
}

// ---------------------------------------------------------------------------
// Debug FIFOs

ULONG KIsoBidiChannel::PutDebugPlayback(const UCHAR* data, ULONG n) {
    // The bytes are played instead of the ring's data while ISO_FLAG_DEBUG_PLAYBACK is set. The
    // result is how many the FIFO took, which can be fewer than were offered.
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    n = m_DebugPlayback.Write(data, n);
    KeReleaseSpinLock(&m_Lock, old);
    return n;
}

ULONG KIsoBidiChannel::GetDebugCapture(UCHAR* data, ULONG n) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    n = m_DebugCapture.Read(data, n);
    KeReleaseSpinLock(&m_Lock, old);
    return n;
}

// ---------------------------------------------------------------------------
// Calibration

void KIsoBidiChannel::CalibrationTick() {
    // Called for each codec tick of a calibration run. The first tick turns STARTED into RUNNING
    // and the 1000th ends the run; a state that is already final is not overwritten.
    const LONG before = m_CalCounter;
    m_CalCounter = before + 1;
    if (before == 0 && m_CalState == ISO_CAL_STARTED) m_CalState = ISO_CAL_RUNNING;
    if (m_CalCounter >= static_cast<LONG>(kCalibrationRuns) &&
        (m_CalState == ISO_CAL_STARTED || m_CalState == ISO_CAL_RUNNING))
        m_CalState = ISO_CAL_TIMED_OUT;
}

// Runs the stream for a while and derives the clock offset from the bytes gathered in m_Dis. It
// fails at once if the channel is in use, and it leaves the channel disabled and in need of a new
// Setup.
LONG KIsoBidiChannel::CalibrateOnce(LONG* offset) {
    *offset = 0;
    // The whole run is one change of state: nobody enables or disables the
    // channel in its middle.
    const StateLock lock(this, "Calibration");
    if (!lock.Held()) return ISO_CAL_FAILED;
    m_CalState = ISO_CAL_FAILED;
    m_CalCounter = 0;
    if (m_bEnabled || !Setup(8000, 2000, 40)) return ISO_CAL_FAILED;
    // Set after Setup but before Enable, whose FIFO limit and input layout are different for a
    // calibration run.
    m_Flags = ISO_FLAG_CALIBRATION;
    m_CalState = ISO_CAL_STARTED;
    Enable();
    if (!m_bEnabled) {
        m_CalState = ISO_CAL_FAILED;
        m_Flags = 0;
        return m_CalState;
    }
    const LONG f0 = CurrentFrame();
    // Waits for the interrupts and completions to end the run, looking at m_Dis in between. More
    // than 12 bytes either way is a clear result. A drift of more than 4 against the direction
    // being tried gives up early, and so does a stream with no URB left in one direction, which
    // could not go on.
    for (;;) {
        const LONG state = m_CalState;
        if (state != ISO_CAL_STARTED && state != ISO_CAL_RUNNING) break;
        const LONG dis = m_Dis;
        if (dis > 12 || dis < -12)
            m_CalState = ISO_CAL_DONE;
        else if (m_CalDirection == 0 && dis > 4)
            m_CalState = ISO_CAL_ABORTED;
        else if (m_CalDirection == 1 && dis < -4)
            m_CalState = ISO_CAL_ABORTED;
        else if (m_Traffic.InPending() == 0 || m_Traffic.OutPending() == 0)
            m_CalState = ISO_CAL_ABORTED;
        else
            mirel::kernel::PollPass();
    }
    const LONG now = CurrentFrame();
    // The offset is in ppm: at 16 bytes a frame, one byte is 1000000 / 16 = 62500 millionths of a
    // frame. With m_Dis at 13 after 5000 frames it is 13 * 62500 / 5000 = 162. If either frame
    // number could not be read, frames is 0 and so is the offset.
    const LONG frames = f0 != -1 && now != -1 ? now - f0 : 0;
    Disable(FALSE);
    // A small drift that never passed 12 bytes is still a measurement once the full time has been
    // used.
    if (m_CalState == ISO_CAL_TIMED_OUT && m_Dis != 0) {
        TRACE_CH(m_Trace, 0, "Calibration timed out, but has data...");
        m_CalState = ISO_CAL_DONE;
    }
    TRACE_CH(m_Trace, 0, "Calibration finished: dis. (%ld), status %ld, time %ld",
             static_cast<long>(m_Dis), static_cast<long>(m_CalState), static_cast<long>(frames));
    *offset = frames > 0 ? static_cast<LONG>(static_cast<int64_t>(m_Dis) * 62500 / frames) : 0;
    TRACE_CH(m_Trace, 0, "Clock offset %ld", static_cast<long>(*offset));
    m_Flags = 0;
    return m_CalState;
}

// Makes one run for each direction and accepts a result only if exactly one of them is done with a
// fitting sign: not positive for the first, not negative for the second. Otherwise *offset is not
// written, and as the last trace reads it, the caller must give it a value beforehand.
LONG KIsoBidiChannel::Calibrate(LONG* offset) {
    LONG offsetA = 1;
    LONG offsetB = -1;
    m_CalDirection = 0;
    LONG a = CalibrateOnce(&offsetA);
    m_CalDirection = 1;
    LONG b = CalibrateOnce(&offsetB);
    if (a == ISO_CAL_DONE && offsetA > 0) a = ISO_CAL_ABORTED;
    if (b == ISO_CAL_DONE && offsetB < 0) b = ISO_CAL_ABORTED;
    LONG answer = ISO_CAL_FAILED;
    // Both directions claim success, so neither can be believed, and the answer stays
    // ISO_CAL_FAILED.
    if (a == ISO_CAL_DONE && b == ISO_CAL_DONE) {
        TRACE_CH(m_Trace, 0, "ERROR: Inconsisted calibration results!");
    } else if (a == ISO_CAL_DONE) {
        answer = ISO_CAL_DONE;
        *offset = offsetA;
    } else if (b == ISO_CAL_DONE) {
        answer = ISO_CAL_DONE;
        *offset = offsetB;
    } else {
        TRACE_CH(m_Trace, 0, "ERROR: Can not calibrate!");
    }
    TRACE_CH(m_Trace, 0, "Calibration finished. Status %ld, Offset %ld ppm",
             static_cast<long>(answer), static_cast<long>(*offset));
    return answer;
}
