// The transfer test: a stand-alone run of isochronous input and output at
// 9600 samples a second on the modem channel's codec and pipes, started and
// stopped by the diagnostic requests, that counts the FIFO underruns and
// overruns the codec reports while it runs. Its outcome tells whether any
// error came, and whether one fell into the grace period at the start (the
// header, half the start's argument in ms). Mode 1 also stalls the input
// path once for 60 ms, 600 ms after the start, to provoke such errors.
//
// Start, Stop and the parameter calls run at PASSIVE_LEVEL; completions, the
// deferred procedure (events 4 busy loop, 7 underrun, 8 overrun) and OnInterrupt at
// DISPATCH_LEVEL. The device calls OnInterrupt with every interrupt report
// while Running().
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
#include "platform/kernel/kit_thread.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/timer_dpc.h"
#include "platform/usb/usb.h"

class USBLowerDevice;
class UsbPipe;
class KCodecInterface;
class KIsoBidiChannel;

// Start's answers.
constexpr ULONG kTransferTestStarted = 6;
constexpr ULONG kTransferTestAlreadyRunning = 3;
constexpr ULONG kTransferTestFailed = 2;
// Stop's answers.
constexpr ULONG kTransferTestClean = 6;
constexpr ULONG kTransferTestErrors = 4;
constexpr ULONG kTransferTestErrorInHeader = 5;
// Modes of Start.
constexpr ULONG kTransferTestWithStall = 1;
constexpr ULONG kTransferTestPlain = 2;

class TransferTest final : private IsoUrbTraffic::Owner {
  public:
    static constexpr ULONG kPage = 4096;
    static constexpr ULONG kInputArea = 2 * kPage;
    static constexpr ULONG kMaxInputTransfers = IsoUrbTraffic::kMaxInputSlots;
    static constexpr ULONG kMaxErrors = 256;
    static constexpr ULONG kStallMs = 60;
    static constexpr ULONG kStallDelayMs = 600;

    explicit TransferTest(USBLowerDevice* lower);
    ~TransferTest();
    TransferTest(const TransferTest&) = delete;
    TransferTest& operator=(const TransferTest&) = delete;

    // 6 started, 3 already running, 2 failed. arg / 2 is the header (ms).
    ULONG Start(KIsoBidiChannel* channel, ULONG mode, ULONG arg);
    // 6 no FIFO error, 4 errors after the header, 5 an error within it.
    ULONG Stop();
    // words: input transfers, packets per input transfer, bytes per input
    // packet. 1 when taken (words[0] may come back smaller: the transfers
    // that fit), 0 when refused (running, or values out of range: then all
    // three are 0).
    ULONG SetParams(ULONG words[3]);
    ULONG GetParams(ULONG words[3]) const;
    // One interrupt report's codec flags (the low 16 bits).
    void OnInterrupt(ULONG raw);

    bool Running() const { return m_bRunning != 0; }
    // 0 idle, 2 failed, 3 running.
    LONG State() const { return m_State; }

    cTraceChannel m_Trace;

  private:
    struct Error {
        ULONG Kind;  // 4 underrun, 2 overrun
        int64_t Time;
    };

    BOOLEAN LayoutInputBuffers(ULONG n, ULONG packets, ULONG bytes);
    BOOLEAN Attach(KIsoBidiChannel* channel);
    BOOLEAN Enable(ULONG rate, ULONG packets);
    BOOLEAN Setup(ULONG rate, ULONG packets);
    void Disable(BOOLEAN doNotWait);
    bool Present() const;
    UCHAR* NextOutputBuffer();
    PURB BuildOutput();
    PURB BuildInput(ULONG slot);
    bool SubmitInput(ULONG slot);
    ULONG ParseInputPackets(PURB urb);
    void Spin(ULONG ms);

    void OnOutputDone(PURB urb, IsoUrbTraffic::Output kind) override;
    void OnInputDone(ULONG slot) override;
    void OnStartComplete(PURB urb);
    void OnOutputComplete(PURB urb);
    static void Deferred(PKDPC, PVOID self, PVOID event, PVOID value);
    static void StallThread(PVOID self);

    USBLowerDevice* m_Lower;
    IsoUrbTraffic m_Traffic;
    KIsoBidiChannel* m_Channel = nullptr;
    KCodecInterface* m_Codec = nullptr;
    UsbPipe* m_PipeIn = nullptr;
    UsbPipe* m_PipeOut = nullptr;
    ULONG m_Mode = kTransferTestPlain;
    // The deferred procedure, one object per event kind (4, 7, 8), so that
    // an underrun and an overrun of one report both arrive.
    KDPC m_Dpc[3];

    // Input layout.
    ULONG m_nIn = 10;
    ULONG m_nInPackets = 5;
    ULONG m_nInPacketSize = 80;
    UCHAR* m_InputArea = nullptr;
    UCHAR* m_BufferIn[kMaxInputTransfers] = {};
    PURB m_InUrb[kMaxInputTransfers] = {};
    LONG m_FirstIn = -1;

    // Output: the packet layout, ping and pong, and the ring the output
    // blocks are taken from (nothing fills it: the test sends silence).
    IsoPacketLayout m_Layout;
    std::atomic<PURB> m_Ping{nullptr};
    std::atomic<PURB> m_Pong{nullptr};
    UCHAR* m_OutputArea = nullptr;
    ULONG m_OutPos = 0;
    UCHAR* m_InputStore = nullptr;
    KFifo<UCHAR> m_InputFifo;

    ULONG m_NextOutFrame = 0;
    ULONG m_NextInFrame = 0;
    int64_t m_LastInTime = 0;
    ULONG m_nOutputBufferSize = 0;
    ULONG m_QueueSize = 0;
    LONG m_ZeroDeficit = 0;
    LONG m_Dis = 0;
    ULONG m_nPackets = 40;
    ULONG m_Rate = 9600;
    std::atomic<LONG> m_bRunning{0};
    std::atomic<LONG> m_State{0};
    ULONG m_OutErrors = 0;
    ULONG m_InErrors = 0;

    // The stall thread: ends early when m_StallCancel is set.
    KSystemThread m_StallThread;
    KEVENT m_StallCancel;
    std::atomic<LONG> m_bStall{0};

    // The FIFO errors since the start, under m_ErrorLock.
    KSPIN_LOCK m_ErrorLock = 0;
    int64_t m_StartTime = 0;
    int64_t m_Header = 0;
    Error m_Errors[kMaxErrors] = {};
    ULONG m_nErrors = 0;
    ULONG m_nErrorsLost = 0;
};
