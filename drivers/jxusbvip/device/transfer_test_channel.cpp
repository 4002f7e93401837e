/*
 * Runs a two-way isochronous transfer test on the pipes and codec borrowed from an audio channel.
 * Start attaches the channel, and Enable lays out the run, submits two output blocks that take
 * turns and a set of input URBs, and from then on the completion handlers build and submit the
 * successors. m_bRunning gates that renewal, so clearing it lets the traffic drain before buffers
 * are reused or freed. FIFO errors travel from OnInterrupt through a DPC into a list guarded by
 * m_ErrorLock, which Stop turns into the verdict. In the stall mode a thread raises a flag after a
 * delay, and a later input completion then holds its context in a busy loop.
 */
#include "drivers/jxusbvip/device/transfer_test_channel.h"

#include <cstring>

#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/poll.h"

namespace {

// Written into a packet's Status once it is parsed, so that a second pass skips it. As a signed
// status it is positive, so it has to be tested by value and not by the error sign check.
constexpr ULONG kSeen = 0x40000000;

// Goes through 32 bits so that a negative status is not sign-extended where long has 64 bits: -1
// prints as FFFFFFFF.
unsigned long Hex(LONG v) {
    return static_cast<unsigned long>(static_cast<uint32_t>(v));
}

// For trace lines only: two different pointers can share their low 32 bits.
unsigned long Low32(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

PVOID Word(uintptr_t v) {
    return reinterpret_cast<PVOID>(v);
}

}  // namespace

// Allocation failures are not reported here. Without the input area the layout fails and m_nIn
// stays 0, which Enable refuses.
TransferTest::TransferTest(USBLowerDevice* lower)
    : m_Trace("TransferTest"), m_Lower(lower), m_Traffic(lower, this, m_Trace) {
    // The three DPCs share one routine, which tells the events apart by its first system argument.
    for (ULONG i = 0; i < 3; ++i) KeInitializeDpc(&m_Dpc[i], Deferred, this);
    // A notification event stays set until it is cleared, so a cancel also reaches a thread that
    // begins waiting later.
    KeInitializeEvent(&m_StallCancel, NotificationEvent, FALSE);
    KeInitializeSpinLock(&m_ErrorLock);
    m_InputArea = static_cast<UCHAR*>(SDAllocMemory(kInputArea));
    m_OutputArea = static_cast<UCHAR*>(SDAllocMemory(kPage));
    m_InputStore = static_cast<UCHAR*>(SDAllocMemory(kPage));
    if (m_InputArea != nullptr) std::memset(m_InputArea, 0, kInputArea);
    if (m_OutputArea != nullptr) std::memset(m_OutputArea, 0, kPage);
    if (m_InputStore != nullptr) m_InputFifo.Initialize(kPage, NonPagedPool, m_InputStore);
    // The default is 10 buffers of 5 packets of 80 bytes, 400 bytes each.
    if (!LayoutInputBuffers(10, 5, 80)) m_nIn = m_nInPackets = m_nInPacketSize = 0;
}

TransferTest::~TransferTest() {
    // Returns at once when the test is not running, for instance after an earlier Disable that did
    // not wait, so the waits are repeated below.
    Disable(FALSE);
    // Transfers still on the bus complete into this object: wait for them.
    LONG budget = 1000;
    if (!m_Traffic.Idle()) m_Traffic.WaitForSubmittedBlocksComplete(&budget);
    // The stall thread uses this object, so it has to end before the members go away; without the
    // event it would sit out its full delay.
    KeSetEvent(&m_StallCancel, 0, FALSE);
    m_StallThread.Wait();
    // The FIFO works on m_InputStore, so it lets go of that memory before the memory is freed.
    m_InputFifo.Invalidate();
    SDFreeMemory(m_InputArea);
    SDFreeMemory(m_OutputArea);
    SDFreeMemory(m_InputStore);
}

// ---------------------------------------------------------------------------
// Parameters

BOOLEAN TransferTest::LayoutInputBuffers(ULONG n, ULONG packets, ULONG bytes) {
    // The zero test comes first because bytes is the divisor. Dividing instead of multiplying
    // avoids overflow, and the strict bound keeps one buffer, packets * bytes, below a page.
    if (bytes == 0 || n < 2 || n > 14 || packets == 0 || packets >= kPage / bytes) return FALSE;
    if (m_InputArea == nullptr) return FALSE;
    UCHAR* const pages[] = {m_InputArea, m_InputArea + kPage};
    static_assert(sizeof pages / sizeof pages[0] * kPage == kInputArea);
    // The count actually placed is kept, not the one asked for; SetParams hands it back to the
    // caller.
    m_nIn = m_Traffic.PlaceInputBuffers(pages, 2, n, packets * bytes, m_BufferIn);
    m_nInPackets = packets;
    m_nInPacketSize = bytes;
    return TRUE;
}

// Takes the buffer count, packets per buffer and bytes per packet; returns 1 on success and 0 on
// refusal. Refused during a run, because the completions still use the buffer addresses and sizes.
// A rejected layout does not restore the previous one: the counts stay 0 and Enable fails until a
// valid set is given.
ULONG TransferTest::SetParams(ULONG words[3]) {
    if (m_bRunning) return 0;
    m_nIn = m_nInPackets = m_nInPacketSize = 0;
    if (!LayoutInputBuffers(words[0], words[1], words[2])) {
        m_nIn = m_nInPackets = m_nInPacketSize = 0;
        return 0;
    }
    words[0] = m_nIn;
    return 1;
}

// Same order as SetParams; three zeros mean that there is no usable layout.
ULONG TransferTest::GetParams(ULONG words[3]) const {
    words[0] = m_nIn;
    words[1] = m_nInPackets;
    words[2] = m_nInPacketSize;
    return 1;
}

// ---------------------------------------------------------------------------
// Start and stop

BOOLEAN TransferTest::Attach(KIsoBidiChannel* channel) {
    // The channel, codec and pipes are borrowed, not owned. A null channel clears all four
    // pointers and fails.
    m_Channel = channel;
    m_Codec = channel != nullptr ? channel->Codec() : nullptr;
    m_PipeIn = channel != nullptr ? channel->PipeIn() : nullptr;
    m_PipeOut = channel != nullptr ? channel->PipeOut() : nullptr;
    return m_Codec != nullptr && m_PipeIn != nullptr && m_PipeOut != nullptr;
}

// m_State is 3 from here until Stop sets 0 or a failed start sets 2. Disable alone leaves it at 3,
// so Stop is needed before another Start.
ULONG TransferTest::Start(KIsoBidiChannel* channel, ULONG mode, ULONG arg) {
    if (m_State == 3) return kTransferTestAlreadyRunning;
    m_State = 3;
    if (!Attach(channel)) {
        m_State = 2;
        return kTransferTestFailed;
    }
    m_Mode = mode;
    {
        KIRQL old;
        KeAcquireSpinLock(&m_ErrorLock, &old);
        // The header is a span in milliseconds from the start time in which an error spoils the
        // whole test: arg 3000 gives 1500 ms. It is set under the lock together with the counters,
        // because the DPC appends to the same list.
        m_Header = arg / 2;
        m_StartTime = GetTimeInMs();
        m_nErrors = m_nErrorsLost = 0;
        KeReleaseSpinLock(&m_ErrorLock, old);
    }
    TRACE_CH(m_Trace, 0, "Header = %d", static_cast<int>(arg / 2));
    if (!Enable(9600, 40)) {
        m_State = 2;
        return kTransferTestFailed;
    }
    return kTransferTestStarted;
}

ULONG TransferTest::Stop() {
    // Comes first, so that OnInterrupt ignores further reports before the list is judged.
    Disable(FALSE);
    m_State = 0;
    KIRQL old;
    KeAcquireSpinLock(&m_ErrorLock, &old);
    // Errors that did not fit in the list count too, but they carry no time, so only stored ones
    // can fall in the header. With a header of 1500, an error 1200 ms after the start makes the
    // count -1, while one at 1800 ms leaves it positive.
    LONG count = static_cast<LONG>(m_nErrors + m_nErrorsLost);
    for (ULONG i = 0; i < m_nErrors; ++i)
        if (m_Errors[i].Time - m_StartTime < m_Header) count = -1;
    m_nErrors = m_nErrorsLost = 0;
    KeReleaseSpinLock(&m_ErrorLock, old);
    TRACE_CH(m_Trace, 0, "%d FIFO Error", static_cast<int>(count));
    if (count < 0) return kTransferTestErrorInHeader;
    return count > 0 ? kTransferTestErrors : kTransferTestClean;
}

bool TransferTest::Present() const {
    return m_Lower != nullptr && !m_Lower->NotResponding();
}

BOOLEAN TransferTest::Enable(ULONG rate, ULONG packets) {
    if (m_Channel == nullptr || m_Codec == nullptr || m_PipeIn == nullptr || m_PipeOut == nullptr ||
        m_nIn == 0)
        return FALSE;
    // The test uses the channel's own pipes and codec, so the two cannot run together.
    if (m_Channel->IsEnabled()) {
        TRACE_CH(m_Trace, 0, "The channel runs: no transfer test");
        return FALSE;
    }
    m_State = 3;
    m_OutErrors = m_InErrors = 0;
    if (!Setup(rate, packets)) {
        m_State = 2;
        return FALSE;
    }
    if (m_Mode == kTransferTestWithStall) {
        // Disable leaves the event set, and a new thread would then end at once without a stall.
        // The thread of an earlier run must have finished before the object is started again.
        KeClearEvent(&m_StallCancel);
        m_StallThread.Wait();
        m_StallThread.Start(StallThread, this);
    }
    const auto [low, high] = FifoLimitsForRate(rate);
    m_Codec->SetFifoLimits(low, high);
    if (m_Codec->Queue() != nullptr) m_Codec->Queue()->Complete();
    m_InputFifo.Flush();
    std::memset(m_OutputArea, 0, kPage);
    m_OutPos = 0;

    ULONG frame = 0;
    LONG f = -1;
    if (NT_SUCCESS(GetCurrentFrameNumber(m_Lower, &frame, m_Trace))) f = static_cast<LONG>(frame);
    TRACE_CH(m_Trace, 0, "Enable(%lX)", Hex(f));
    m_Traffic.ResetCounts();
    // Set before the first submission and before the interrupts are unmasked: completions renew
    // their transfers, and OnInterrupt accepts reports, only while it is set.
    m_bRunning = 1;
    m_Codec->SetFIFOInterruptsMask(14);

    // Both directions are scheduled ten frames ahead of the current one, and input three more: at
    // frame 0x100 output begins at 0x10A and input at 0x10D.
    m_NextOutFrame = m_NextInFrame = static_cast<ULONG>(f) + 10;
    m_Traffic.StartOutput(m_PipeOut, &m_NextOutFrame, m_OutputArea, &m_Ping, &m_Pong,
                          [this] { return BuildOutput(); });

    m_NextInFrame += 3;
    // All URBs are built before any is submitted. A completion also calls BuildInput and advances
    // m_NextInFrame, so mixing the two loops could give slots frames out of order. With 5 packets
    // each and a first frame of 0x10D, the slots begin at 0x10D, 0x112 and 0x117.
    for (ULONG i = 0; i < m_nIn; ++i) {
        m_InUrb[i] = BuildInput(i);
        if (m_InUrb[i] == nullptr) TRACE_CH(m_Trace, 0, "ERROR: InputBuffer: NULL Urb built!");
    }
    for (ULONG i = 0; i < m_nIn; ++i) SubmitInput(i);
    m_FirstIn = 0;
    m_LastInTime = GetTimeInMs();
    return TRUE;
}

BOOLEAN TransferTest::Setup(ULONG rate, ULONG packets) {
    // Transfers of an earlier run may still be out if it was disabled without waiting; they get a
    // limited time to finish before the layout changes.
    if (!m_Traffic.Idle()) {
        TRACE_CH(m_Trace, 0,
                 "ERROR: KProblemTest Setup suspended.Waiting until transfer finishes...");
        LONG budget = 200;
        m_Traffic.WaitForSubmittedBlocksComplete(&budget);
    }
    m_nPackets = packets;
    m_Rate = rate;
    m_NextOutFrame = m_NextInFrame = 0;
    if (!Present() || m_PipeIn == nullptr || m_PipeOut == nullptr || m_Codec == nullptr) {
        TRACE_CH(m_Trace, 0, "Setup() failed. Pipes %lX | %lX, Codec %lX", Low32(m_PipeIn),
                 Low32(m_PipeOut), Low32(m_Codec));
        return FALSE;
    }
    const bool whole = m_Traffic.OutputBlockBytes(rate, packets, m_Codec->BytesPerSample(),
                                                  m_nInPacketSize, &m_nOutputBufferSize);
    bool ok = whole && m_Layout.Compute(m_nOutputBufferSize, packets, m_Trace);
    if (ok) {
        m_QueueSize = m_Traffic.QueueBytes(m_nOutputBufferSize);
        ok = m_QueueSize != 0;
        // Sizes the FIFO anew for this run on the store allocated by the constructor.
        if (ok && m_InputStore != nullptr)
            m_InputFifo.Initialize(m_QueueSize, NonPagedPool, m_InputStore);
    }
    // The codec rate is touched only when the block size, packet layout and queue size all worked
    // out.
    ok = ok && m_Codec->SetRate(rate, m_Channel->GainFlags());
    if (!ok) {
        TRACE_CH(m_Trace, 0, "Setup() failed. Queue %ld, Rate %ld", static_cast<long>(m_QueueSize),
                 static_cast<long>(rate));
        return FALSE;
    }
    m_PipeIn->Reset();
    m_PipeOut->Reset();
    std::memset(m_InputArea, 0, kPage);
    m_Codec->SetPTCPeriod(0);
    m_FirstIn = -1;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        TRACE_CH(m_Trace, 0, "ERROR: B a d   c o n t e x t  in Setup!");
        return FALSE;
    }
    // Checks input packets at the output block's packet count: 80 bytes with the 40 packets of
    // Start make 3200.
    if (m_nInPacketSize * packets > kPage) {
        TRACE_CH(m_Trace, 0, "ERROR: Required block size is too big!");
        return FALSE;
    }
    return TRUE;
}

void TransferTest::Disable(BOOLEAN doNotWait) {
    if (!m_bRunning) return;
    // Cleared before the wait, since completions would otherwise keep submitting successors and
    // the traffic would not go idle.
    m_bRunning = 0;
    TRACE_CH(m_Trace, 0, "Disable (%swait)...", doNotWait ? "Do not " : "");
    // The wait budget grows with the block: 40 packets give 120. It is spent only below
    // DISPATCH_LEVEL, where blocking is allowed.
    LONG waited = static_cast<LONG>(3 * m_nPackets);
    const bool passive = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (passive && !doNotWait) {
        if (!m_Traffic.Idle()) m_Traffic.WaitForSubmittedBlocksComplete(&waited);
        // The stall thread has nothing left to stall.
        KeSetEvent(&m_StallCancel, 0, FALSE);
        m_StallThread.Wait();
    }
    // The codec is left alone once the device has stopped responding.
    if (Present()) {
        m_Codec->SetPTCPeriod(0);
        m_Codec->SetFIFOInterruptsMask(0);
        if (m_Codec->Queue() != nullptr) m_Codec->Queue()->Complete();
    }
    TRACE_CH(m_Trace, 0, "Disabled(%ld, accum.%ld)", static_cast<long>(waited),
             static_cast<long>(m_InputFifo.NumberOfItemsAvailableForRead()));
    for (PURB& urb : m_InUrb) urb = nullptr;
    m_Ping = nullptr;
    m_Pong = nullptr;
}

// ---------------------------------------------------------------------------
// Transfers

UCHAR* TransferTest::NextOutputBuffer() {
    // Steps through the output area in whole blocks and returns to the start when the next one
    // would pass the queue size. With blocks of 1600 and a queue of 3200 the offsets run 0, 1600,
    // 0.
    if (m_OutPos + m_nOutputBufferSize > m_QueueSize) m_OutPos = 0;
    UCHAR* p = m_OutputArea + m_OutPos;
    m_OutPos += m_nOutputBufferSize;
    return p;
}

// Takes the packet sizes from the layout computed in Setup. The data is not filled in here: the
// area keeps the zeros written by Enable.
PURB TransferTest::BuildOutput() {
    USHORT sizes[IsoPacketLayout::kMaxPackets];
    const ULONG n = m_nPackets < IsoPacketLayout::kMaxPackets ? m_nPackets : 0;
    for (ULONG i = 0; i < n; ++i) sizes[i] = static_cast<USHORT>(m_Layout.Size(i));
    PURB urb = m_PipeOut->BuildIsoUrbFromPackets(sizes, n, m_NextOutFrame, NextOutputBuffer(),
                                                 m_nOutputBufferSize);
    if (urb == nullptr) TRACE_CH(m_Trace, 0, "ERROR: OutputBuffer: NULL Urb built!");
    // One frame per packet, so a block of 40 moves the next start by 40 frames, even when the
    // build failed.
    m_NextOutFrame += n;
    return urb;
}

// Each slot keeps its own buffer for the whole run, while the frame position is shared: slots take
// consecutive spans in the order in which they are built.
PURB TransferTest::BuildInput(ULONG slot) {
    PURB urb = m_PipeIn->BuildIsoUrb(m_nInPackets, m_nInPacketSize, true, false, m_NextInFrame,
                                     m_BufferIn[slot], m_nInPackets * m_nInPacketSize);
    m_NextInFrame += m_nInPackets;
    return urb;
}

bool TransferTest::SubmitInput(ULONG slot) {
    PURB& urb = m_InUrb[slot];
    switch (m_Traffic.SubmitInput(slot, urb)) {
        case IsoUrbTraffic::Input::Sent:
            return true;
        case IsoUrbTraffic::Input::NotSent:
            // An URB that was not sent gets no completion to free it, so it is freed here and the
            // slot emptied. The other failing outcome leaves the URB and the slot alone.
            SDFreeMemory(urb);
            urb = nullptr;
            return false;
        default:
            return false;
    }
}

void TransferTest::OnOutputDone(PURB urb, IsoUrbTraffic::Output kind) {
    if (kind == IsoUrbTraffic::Output::Start)
        OnStartComplete(urb);
    else
        OnOutputComplete(urb);
}

// Sets the codec's PTC period, which Setup had put to 0, once the starting transfer has completed
// without an error.
void TransferTest::OnStartComplete(PURB urb) {
    const USBD_STATUS status = urb->UrbHeader.Status;
    if (status < 0)
        TRACE_CH(m_Trace, 0, "ERROR: OnStartComplete(status %lX)", Hex(status));
    else
        m_Codec->SetPTCPeriod(5);
}

void TransferTest::OnOutputComplete(PURB urb) {
    const _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const USBD_STATUS status = urb->UrbHeader.Status;
    ULONG frame = 0;
    GetCurrentFrameNumber(m_Lower, &frame, m_Trace);
    TRACE_CH(m_Trace, 3, "OnOutputComplete([%lX], status %lX)", static_cast<unsigned long>(frame),
             Hex(status));
    if (status < 0) {
        ++m_OutErrors;
        TRACE_CH(m_Trace, 0, "ERROR: OUT from [%lX], Status = %lX",
                 static_cast<unsigned long>(t.StartFrame), Hex(status));
    }
    // The pointer tells which of the two output slots finished; the successor goes into the same
    // slot. An URB that matches neither is only logged.
    const bool ping = urb == m_Ping;
    if (ping || urb == m_Pong) {
        if (m_bRunning && Present()) {
            // Stored in its slot before it is submitted, so that its own completion can find it
            // there. The finished URB is still read further down, so it must stay valid until this
            // method returns.
            PURB next = BuildOutput();
            (ping ? m_Ping : m_Pong) = next;
            if (next != nullptr) {
                TRACE_CH(m_Trace, 2, "[%lX]Next Output from %lX] buf. %lX",
                         static_cast<unsigned long>(t.StartFrame),
                         static_cast<unsigned long>(next->UrbIsochronousTransfer.StartFrame),
                         Low32(next->UrbIsochronousTransfer.TransferBuffer));
                m_Traffic.SubmitOutput(next, IsoUrbTraffic::Output::Block,
                                       ping ? &m_Ping : &m_Pong);
            }
        } else {
            (ping ? m_Ping : m_Pong) = nullptr;
        }
    } else {
        TRACE_CH(m_Trace, 0, "ERROR: OUT from [%lX]", static_cast<unsigned long>(t.StartFrame));
    }
    if (!m_bRunning) return;
    ULONG total = 0;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        if (t.IsoPacket[i].Status != USBD_STATUS_SUCCESS) {
            TRACE_CH(m_Trace, 0, "......Output packet[%ld] status = %lX", static_cast<long>(i),
                     Hex(t.IsoPacket[i].Status));
            ++m_OutErrors;
        }
        total += t.IsoPacket[i].Length;
    }
    if (total != 0) TRACE_CH(m_Trace, 3, "Last output transferred %ld", static_cast<long>(total));
}

void TransferTest::OnInputDone(ULONG slot) {
    PURB urb = m_InUrb[slot];
    m_LastInTime = GetTimeInMs();
    m_FirstIn = -1;
    // Disable empties the slots, so a late completion may find nothing here.
    if (urb == nullptr) return;
    const _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const USBD_STATUS status = urb->UrbHeader.Status;
    TRACE_CH(m_Trace, 3, "OnInputComplete([%lX], status %lX)",
             static_cast<unsigned long>(t.StartFrame), Hex(status));
    if (status < 0) {
        TRACE_CH(m_Trace, 0, "ERROR: IN from URB[%d](%lX), status = %lX", static_cast<int>(slot),
                 static_cast<unsigned long>(t.StartFrame), Hex(status));
        ++m_InErrors;
    }
    // The buffer must be the one the current layout gives this slot. Otherwise the URB is dropped
    // unread and the slot is not renewed.
    const bool known = slot < m_nIn && t.TransferBuffer == m_BufferIn[slot];
    if (!known) {
        TRACE_CH(m_Trace, 0, "ERROR: IN from URB[%d](%lX)", static_cast<int>(slot),
                 static_cast<unsigned long>(t.StartFrame));
        m_InUrb[slot] = nullptr;
        SDFreeMemory(urb);
        return;
    }
    // Parsed before the URB is freed, because the packet lengths and statuses live inside it.
    const ULONG read = ParseInputPackets(urb);
    TRACE_CH(m_Trace, 3, "OnInputComplete(URB[%d])[from %lX exp.%ld] read %ld",
             static_cast<int>(slot), static_cast<unsigned long>(t.StartFrame),
             static_cast<long>(m_nInPackets * m_Layout.Average), static_cast<long>(read));
    m_InUrb[slot] = nullptr;
    SDFreeMemory(urb);
    if (!m_bRunning || !Present()) return;
    TRACE_CH(m_Trace, 3, "Build new URB");
    m_InUrb[slot] = BuildInput(slot);
    if (m_InUrb[slot] == nullptr) {
        TRACE_CH(m_Trace, 0, "ERROR: InputBuffer: NULL Urb built!");
        return;
    }
    if (!SubmitInput(slot)) return;
    m_FirstIn = 0;
    // The exchange takes the stall request, so one request causes one stall. It happens after the
    // resubmission and inside the completion, which delays the handling of whatever completes
    // meanwhile.
    if (InterlockedExchange(&m_bStall, 0) != 0) Spin(kStallMs);
}

// Copies the received packets into the input FIFO and compares their sizes with the average. Empty
// packets build up m_ZeroDeficit, and the next packet with data settles it by counting at its real
// length. With an average of 80, lengths 80, 0, 160, 80 give a total and an expectation of 320,
// and no zeros left to report. The deficit is a member, so it carries over into the next URB.
ULONG TransferTest::ParseInputPackets(PURB urb) {
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const LONG a = static_cast<LONG>(m_Layout.Average);
    auto* data = static_cast<UCHAR*>(t.TransferBuffer);
    LONG expected = 0;
    LONG total = 0;
    ULONG zeros = 0;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
        if (static_cast<ULONG>(p.Status) == kSeen) {
            TRACE_CH(m_Trace, 3, "Pending");
            continue;
        }
        // Added in 64 bits so that a large offset cannot wrap around and pass the bounds test.
        if (p.Status < 0 || static_cast<uint64_t>(p.Offset) + p.Length > t.TransferBufferLength) {
            TRACE_CH(m_Trace, 0, "ERROR: Packet[%ld] = error %lX", static_cast<long>(i),
                     Hex(p.Status));
            continue;
        }
        const LONG length = static_cast<LONG>(p.Length);
        bool unusual = false;
        if (length > 0) {
            m_InputFifo.Write(data + p.Offset, p.Length);
            if (m_ZeroDeficit != 0) {
                m_ZeroDeficit = 0;
                unusual = true;
                expected += length;
                zeros = 0;
            } else {
                // Two bytes either way are normal; the expectation still grows by the average, so
                // the difference shows up in the balance below.
                unusual = length - a > 2 || length - a < -2;
                expected += a;
            }
            total += length;
        } else {
            m_ZeroDeficit += a;
            unusual = true;
            ++zeros;
        }
        if (m_Trace.On(4) && length != a) unusual = true;
        p.Status = static_cast<USBD_STATUS>(kSeen);
        if (unusual)
            TRACE_CH(m_Trace, 1, "......%c...............Packet[%ld] = %ld", 'C',
                     static_cast<long>(i), static_cast<long>(length));
    }
    if (zeros != 0)
        TRACE_CH(m_Trace, 0, "ERROR: in [%ld..%ld] %ld unresolved ZEROES", 0L,
                 static_cast<long>(t.NumberOfPackets), static_cast<long>(zeros));
    // The balance is judged only for a layout whose Period is 0.
    if (m_Layout.Period != 0) return static_cast<ULONG>(total);
    const LONG d = total - expected;
    // With an average of 80, four packets of 81 and one of 80 give 4, which is added to m_Dis;
    // five of 81 give 5, which is logged and not added.
    if (d > 4 || d < -4)
        TRACE_CH(m_Trace, 0, "ERROR: Very big disbalance(%ld), packets [%ld..%ld]",
                 static_cast<long>(d), 0L, static_cast<long>(t.NumberOfPackets));
    else
        m_Dis += d;
    return static_cast<ULONG>(total);
}

// ---------------------------------------------------------------------------
// FIFO reports, the deferred procedure and the stall

void TransferTest::OnInterrupt(ULONG raw) {
    if (!m_bRunning || m_Codec == nullptr) return;
    const ULONG flags = m_Codec->TranslateInterruptFlags(raw);
    // The time is taken here and not in the DPC, so that a late DPC does not move an error out of
    // the header.
    const auto now = static_cast<uintptr_t>(GetTimeInMs());
    if (flags & CODEC_FIFO_UNDERRUN) {
        TRACE_CH(m_Trace, 0, "ERROR: FIFO Underrun detected!");
        // Each kind has its own DPC object, so an underrun and an overrun in the same report are
        // both queued. A DPC still waiting in the queue is not queued a second time.
        KeInsertQueueDpc(&m_Dpc[1], Word(7), Word(now));
    }
    if (flags & CODEC_FIFO_OVERRUN) {
        TRACE_CH(m_Trace, 0, "ERROR: FIFO Overrun detected!");
        KeInsertQueueDpc(&m_Dpc[2], Word(8), Word(now));
    }
}

// Polls the clock without sleeping, so it occupies its caller for the whole time; that is the
// point of the stall.
void TransferTest::Spin(ULONG ms) {
    TRACE_CH(m_Trace, 0, "Starting %ld ms loop...", static_cast<long>(ms));
    const int64_t start = GetTimeInMs();
    while (GetTimeInMs() - start < static_cast<int64_t>(ms)) mirel::kernel::PollPass();
    TRACE_CH(m_Trace, 0, "Done with loop.");
}

// Event 4 spins for value milliseconds. Events 7 and 8 record an error at time value, stored as
// code 4 for an underrun and 2 for an overrun.
void TransferTest::Deferred(PKDPC, PVOID context, PVOID event, PVOID value) {
    auto* self = static_cast<TransferTest*>(context);
    const auto e = reinterpret_cast<uintptr_t>(event);
    const auto v = reinterpret_cast<uintptr_t>(value);
    if (e == 4) {
        self->Spin(static_cast<ULONG>(v));
        return;
    }
    if (e != 7 && e != 8) return;
    KIRQL old;
    KeAcquireSpinLock(&self->m_ErrorLock, &old);
    // A full list keeps its earliest entries; later errors are only counted, which Stop adds to
    // its total.
    if (self->m_nErrors < kMaxErrors)
        self->m_Errors[self->m_nErrors++] = Error{e == 7 ? 4u : 2u, static_cast<int64_t>(v)};
    else
        ++self->m_nErrorsLost;
    KeReleaseSpinLock(&self->m_ErrorLock, old);
}

void TransferTest::StallThread(PVOID context) {
    auto* self = static_cast<TransferTest*>(context);
    TRACE_CH(self->m_Trace, 0, "Starting Main Thread...");
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 5 ms would be -50000.
    due.QuadPart = -static_cast<LONGLONG>(kStallDelayMs) * 10000;
    const NTSTATUS status =
        KeWaitForSingleObject(&self->m_StallCancel, Executive, KernelMode, FALSE, &due);
    // The timeout is the normal path and only raises the flag; the spinning is left to
    // OnInputDone. STATUS_SUCCESS means the event was set, so the thread ends without a stall.
    if (status == STATUS_TIMEOUT)
        InterlockedExchange(&self->m_bStall, 1);
    else if (status != STATUS_SUCCESS)
        TRACE_CH(self->m_Trace, 0, "ERROR: Timer problem!");
    self->m_StallThread.Terminate(STATUS_SUCCESS);
}
