// The adapter's audio channel: one isochronous OUT pipe towards the codec and
// one isochronous IN pipe from it, 16-bit mono at one rate, one packet per
// USB frame. The card host writes playback into the output ring, which the
// channel streams out block by block (ping and pong), and takes one tick of
// capture from the input buffer at each codec interrupt. The channel picks
// the codec's interrupt period, corrects the drift between the codec's clock
// and the frame clock, re-sends output lost on the bus, asks its owner for a
// restart when the stream breaks down, and measures the codec's clock
// offset (Calibrate).
//
// Set-up, enable, disable and calibration run at PASSIVE_LEVEL (set-up also
// at DISPATCH_LEVEL); completions and OnInterrupt at DISPATCH_LEVEL. The
// words other code polls (pending counts, calibration state, Dis) are
// single words; the FIFOs change under the channel's spin lock.
//
// Two threads change the channel's state: the owner's worker (a restart, a
// calibration) and the diagnostic requests. Setup, Enable, Disable, a
// diagnostic start's SetupAndEnable, SetFlags and each calibration run hold
// the channel's state mutex, so a second caller waits for the first and finds
// its finished state. Completions never take it:
// they resubmit on their own. At DISPATCH_LEVEL nothing may wait: a call
// there takes the mutex only when it is free and is refused (FALSE, traced)
// while another thread is changing the state.
#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/iso_packet_layout.h"
#include "drivers/jxusbvip/device/iso_urb_traffic.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/kit_fifo.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/timer_dpc.h"
#include "platform/usb/usb.h"

class USBLowerDevice;
class UsbPipe;
class IOQueue;
class KCodecInterface;

// Result flags of OnInterrupt.
constexpr ULONG ISO_RESULT_BLOCK = 0x0002;
constexpr ULONG ISO_RESULT_OVERRUN = 0x0010;
constexpr ULONG ISO_RESULT_UNDERRUN = 0x0020;
constexpr ULONG ISO_RESULT_LOST_OUTPUT = 0x10000;

// Channel flags.
constexpr ULONG ISO_FLAG_DEBUG_CAPTURE = 0x0001;
constexpr ULONG ISO_FLAG_DEBUG_PLAYBACK = 0x0002;
constexpr ULONG ISO_FLAG_CALIBRATION = 0x8000;

// Calibration states.
constexpr LONG ISO_CAL_FAILED = 2;
constexpr LONG ISO_CAL_STARTED = 3;
constexpr LONG ISO_CAL_RUNNING = 4;
constexpr LONG ISO_CAL_ABORTED = 5;
constexpr LONG ISO_CAL_TIMED_OUT = 6;
constexpr LONG ISO_CAL_DONE = 7;

// The raw interrupt value of a tick made by an input completion.
constexpr ULONG ISO_SYNTHETIC_INTERRUPT = 0x99;

class KIsoBidiChannel : public SDPoolObject, private IsoUrbTraffic::Owner {
  public:
    static constexpr ULONG kPage = 4096;
    static constexpr ULONG kBigBuffers = 3;
    static constexpr ULONG kMaxInUrbs = IsoUrbTraffic::kMaxInputSlots;
    static constexpr ULONG kMirrorPackets = 80;
    static constexpr ULONG kDebugFifoSize = 16384;

    // restartRequest: the owner's word, set to 1 to ask for a restart.
    // xpTransferMode: the driver runs in the XP mode of input transfer.
    KIsoBidiChannel(USBLowerDevice* lower, const char* name, std::atomic<LONG>* restartRequest,
                    bool xpTransferMode);
    virtual ~KIsoBidiChannel();
    KIsoBidiChannel(const KIsoBidiChannel&) = delete;
    KIsoBidiChannel& operator=(const KIsoBidiChannel&) = delete;

    // Whether every buffer could be allocated.
    bool IsValid() const { return m_Valid; }

    // The pipes and the codec (and the register queue it works through).
    void Initialize(UsbPipe* in, UsbPipe* out, KCodecInterface* codec);
    void ReadDebugOptions(KRegistryKey& key);
    void ReadDebugGains(KRegistryKey& key);

    // On a running channel Setup stops the stream and waits for its URBs
    // before it changes anything; the Enable after it starts it again.
    virtual BOOLEAN Setup(ULONG rate, ULONG ptc, ULONG packets);
    virtual BOOLEAN Enable();
    virtual BOOLEAN Disable(BOOLEAN doNotWait);
    // 7 with *offset (ppm) written, else 2.
    virtual LONG Calibrate(LONG* offset);
    // The number of whole PTC blocks that were waiting (0: none delivered);
    // result flags are OR-ed into *result.
    virtual ULONG OnInterrupt(ULONG raw, ULONG* result);

    // Setup and, when it succeeds, Enable and the channel flags := flags,
    // as one change: no Setup, Enable, Disable or calibration run of another
    // thread comes between them (a diagnostic start beside the worker's
    // restart). Setup's result.
    BOOLEAN SetupAndEnable(ULONG rate, ULONG ptc, ULONG packets, ULONG flags);

    LONG CalibrateOnce(LONG* offset);
    void CalibrationTick();

    // budgetMs in: the most to wait; out: the time used. FALSE on time-out.
    BOOLEAN WaitForSubmittedBlocksComplete(LONG* budgetMs);
    // The capture buffer (the blocks delivered at interrupts, a ring of
    // QueueSize bytes), the output ring, and QueueSize for both.
    BOOLEAN GetTransferBuffers(PVOID* in, ULONG* inSize, PVOID* out, ULONG* outSize) const;
    BOOLEAN SetPTC(ULONG ptc);
    // The capture ring and the output ring (GetTransferBuffers' buffers).
    PVOID CaptureBuffer() const { return m_InFifo; }
    PVOID PlaybackBuffer() const { return m_OutputRing; }
    // The XP mode of input transfer from now on.
    void UseXpTransferMode() {
        m_XpMode = true;
        m_bUseWhistlerModeOfInputTransfer = 1;
    }
    bool XpTransferMode() const { return m_bUseWhistlerModeOfInputTransfer != 0; }
    void SetStopped() { m_bStopped = 1; }
    bool IsStopped() const { return m_bStopped != 0; }
    // The gains the next set-up gives the codec (0x1 transmit, 0x2 receive).
    ULONG GainFlags() const { return m_GainFlags; }
    void SetGainFlags(ULONG flags) { m_GainFlags = flags; }
    // The channel flags := flags, as a change of the channel: it waits for a
    // Setup, Enable, Disable or calibration run of another thread (and is
    // refused, FALSE, at DISPATCH_LEVEL while one runs), so it neither lands
    // in a calibration run nor is undone by its end.
    BOOLEAN SetFlags(ULONG flags);
    ULONG Flags() const { return m_Flags; }
    void SetDeviceGone(bool gone) { m_bDeviceGone = gone ? 1 : 0; }
    void SetCalibrationDirection(LONG direction) { m_CalDirection = direction; }
    LONG CalibrationDirection() const { return m_CalDirection; }
    // The device's DPC an input completion queues (event 5, value 0x99) in
    // the XP mode of input transfer; nullptr: none.
    void SetTickDpc(PRKDPC dpc) { m_TickDpc = dpc; }
    // The bus's current frame, or -1 with a trace.
    LONG CurrentFrame();

    // Parses a completed input URB of the bus (its packets' statuses,
    // lengths and offsets as the adapter left them) into the input FIFO as
    // an input completion does (with the check of its packets), without
    // resubmitting it; for benchmarks, fuzzing and tests. At most 80 packets
    // are looked at. Returns the FIFO's bytes.
    ULONG ParseInputUrb(PURB urb);

    // Byte movers of the diagnostic requests (debug playback and capture).
    ULONG PutDebugPlayback(const UCHAR* data, ULONG n);
    ULONG GetDebugCapture(UCHAR* data, ULONG n);

    // ---- State read by the owner and by tests ----
    // What the transfer test borrows: the pipes, the codec (and GainFlags).
    UsbPipe* PipeIn() const { return m_PipeIn; }
    UsbPipe* PipeOut() const { return m_PipeOut; }
    KCodecInterface* Codec() const { return m_Codec; }
    bool IsEnabled() const { return m_bEnabled != 0; }
    bool IsSetUp() const { return m_bSetUp != 0; }
    ULONG SampleRate() const { return m_dwSampleRate; }
    ULONG PTC() const { return m_PTC; }
    ULONG QueueSize() const { return m_QueueSize; }
    ULONG OutputBufferSize() const { return m_nOutputBufferSize; }
    ULONG InUrbs() const { return m_nInUrbs; }
    ULONG InPackets() const { return m_nInPackets; }
    LONG Dis() const { return m_Dis; }
    LONG BorderStage() const { return m_BorderStage; }
    LONG CalibrationState() const { return m_CalState; }
    LONG InPending() const { return m_Traffic.InPending(); }
    // What became of the input completions and of the ticks they queued,
    // so that a stream that stopped says where: each completion is counted
    // once more in exactly one of resubmitted, notSent, failed, disabled
    // and notResponding (the last four end the slot's stream).
    struct InputCounts {
        uint64_t completions = 0;
        uint64_t resubmitted = 0;
        uint64_t notSent = 0;        // the URB or its IRP not built, or the bus refused it
        uint64_t failed = 0;         // came back failed or unknown (a restart asked)
        uint64_t disabled = 0;       // the channel disabled
        uint64_t notResponding = 0;  // the lower device not responding
        uint64_t ticksQueued = 0;
        uint64_t ticksStillQueued = 0;  // the tick DPC had not run since the last
        uint64_t blocks = 0;            // blocks delivered at interrupts
        uint64_t shortInterrupts = 0;   // interrupts with less than a block in the FIFO
        // The longest time between two input completions since the stream
        // was enabled (ms), and the clock (GetTimeInMs) when it ended.
        int64_t longestGapMs = 0;
        int64_t longestGapEndMs = 0;
    };
    InputCounts GetInputCounts() const;
    LONG OutPending() const { return m_Traffic.OutPending(); }
    ULONG InputFifoBytes();
    // Output packet sizes of a block (the pattern), packets per block entries.
    ULONG PacketSize(ULONG i) const;
    // Options (NoRateCorr, NoRestore, Delay, DC).
    struct Options {
        ULONG NoRateCorr = 0;
        ULONG NoRestore = 1;
        ULONG Delay = 48;
        LONG DC = 0;
    };
    Options& DebugOptions() { return m_Options; }

    cTraceChannel m_Trace;

  private:
    struct TransferContext {
        PURB Urb;
        ULONG Slot;
        char Label[8];
        LONG Mirror[kMirrorPackets];
    };

    // The completion of the start packet, an output block or a restoring
    // URB, and of an input transfer.
    void OnOutputDone(PURB urb, IsoUrbTraffic::Output kind) override;
    void OnInputDone(ULONG slot) override;
    void OnStartComplete(PURB urb);
    void OnOutputComplete(PURB urb);
    void OnRestoringComplete(PURB urb);
    void OnInputComplete(TransferContext* context);

    bool SetOutputPacketSizes();
    bool CalculateQueueSize();
    bool SetInputLayout(ULONG urbs, ULONG packets, ULONG packetSize);
    UCHAR* NextBuffer(ULONG n);
    PURB BuildOutputBlock(UCHAR* buffer);
    ULONG CheckOutputPackets(PURB urb);
    void RestoreLostOutput(UCHAR* buffer);
    bool SubmitInput(ULONG slot);
    void BuildInputUrb(ULONG slot);
    void ParseInputPackets(TransferContext* context, ULONG from, ULONG to, char label);
    void ParseWorkingTransfer();
    // At an input URB's end: traces every packet whose mirror entry differs
    // from its final descriptor, then empties the mirror.
    void CheckInputMirror(TransferContext* context);
    void AppendInput(const UCHAR* data, ULONG n);
    void DeliverBlock();
    bool TickFromInput() const;
    bool Calibrating() const { return (m_Flags & ISO_FLAG_CALIBRATION) != 0; }
    bool LowerResponding() const;
    void DrainRegisters();
    void RequestRestart(const char* why);
    class StateLock;

    // Options and rate correction.
    Options m_Options;
    std::atomic<LONG> m_BorderStage{0};
    std::atomic<LONG> m_CalDirection{1};
    ULONG m_GainFlags = 0;
    std::atomic<LONG> m_Dis{0};
    ULONG m_NextOutFrame = 0;
    ULONG m_NextInFrame = 0;
    std::atomic<LONG>* m_pRestartRequest;
    ULONG m_OutErrors = 0;
    ULONG m_ZeroCalls = 0;
    std::atomic<LONG> m_bDeviceGone{0};
    std::atomic<LONG> m_CalState{ISO_CAL_FAILED};
    std::atomic<LONG> m_CalCounter{0};

    // Output packet sizes.
    IsoPacketLayout m_Layout;
    // The output completions' own, but a ping's and a pong's may run at
    // once (the bus's frame and an unplug failing the pending ones).
    std::atomic<ULONG> m_ExpectPong{0};
    std::atomic<PURB> m_PingUrb{nullptr};
    std::atomic<PURB> m_PongUrb{nullptr};

    std::atomic<LONG> m_bSetUp{0};
    ULONG m_dwSampleRate = 0;
    ULONG m_nInputPacketSize = 0;
    ULONG m_nPacketsPerBlock = 0;
    ULONG m_nOutputBufferSize = 0;
    ULONG m_QueueSize = 0;

    USBLowerDevice* m_Lower;
    IsoUrbTraffic m_Traffic;
    KCodecInterface* m_Codec = nullptr;
    IOQueue* m_Queue = nullptr;
    UsbPipe* m_PipeIn = nullptr;
    UsbPipe* m_PipeOut = nullptr;

    // Buffers, all taken at construction.
    UCHAR* m_BigBufferIn[kBigBuffers] = {};
    UCHAR* m_UrbBlock = nullptr;
    TransferContext* m_Contexts = nullptr;
    UCHAR* m_InFifo = nullptr;  // the capture ring the card reads
    ULONG m_InFifoPos = 0;
    UCHAR* m_InputStore = nullptr;
    KFifo<UCHAR> m_InputFifo;
    UCHAR* m_OutputRing = nullptr;
    ULONG m_OutPos = 0;
    UCHAR* m_DebugCaptureStore = nullptr;
    UCHAR* m_DebugPlaybackStore = nullptr;
    KFifo<UCHAR> m_DebugCapture;
    KFifo<UCHAR> m_DebugPlayback;
    UCHAR* m_BufferIn[kMaxInUrbs] = {};
    PURB m_InUrb[kMaxInUrbs] = {};
    // Slot of the input URB expected next; written by the input completions,
    // read by the tick: read it once.
    std::atomic<LONG> m_Working{-1};
    struct AtomicInputCounts {
        std::atomic<uint64_t> completions{0}, resubmitted{0}, notSent{0}, failed{0}, disabled{0},
            notResponding{0}, ticksQueued{0}, ticksStillQueued{0}, blocks{0}, shortInterrupts{0};
        std::atomic<int64_t> longestGapMs{0}, longestGapEndMs{0};
    } m_InputCounts;
    KSPIN_LOCK m_Lock = 0;
    KMUTEX m_StateMutex{};  // Setup, Enable, Disable, a calibration run

    std::atomic<LONG> m_bEnabled{0};
    std::atomic<ULONG> m_Flags{0};
    ULONG m_PTC = 0;
    // The last completion's time: completions of one side may run at once
    // (the bus's frame and an unplug failing the pending ones).
    std::atomic<int64_t> m_LastInTime{0};
    std::atomic<int64_t> m_LastOutTime{0};
    LONG m_ZeroDeficit = 0;
    std::atomic<LONG> m_LostOutput{0};
    std::atomic<LONG> m_bLostOutput{0};
    std::atomic<LONG> m_bInputGood{0};
    std::atomic<LONG> m_bStopped{0};
    std::atomic<LONG> m_bTimingProblem{0};

    std::atomic<ULONG> m_nInUrbs{0};
    ULONG m_bParseWorkingTransferRequest = 0;
    std::atomic<ULONG> m_nInPackets{0};
    std::atomic<ULONG> m_InPacketSize{0};
    ULONG m_bUseWhistlerModeOfInputTransfer = 0;
    bool m_XpMode;
    PRKDPC m_TickDpc = nullptr;
    bool m_Valid = false;
};
