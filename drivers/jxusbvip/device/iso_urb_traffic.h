// The URB traffic of a stream on the isochronous pipe pair, as the audio
// channel and the transfer test both run it: the size of an output block at
// a rate, the start of the output (the 2-byte start packet, then the ping
// and pong blocks), the output URBs and the input transfers sent to the bus
// with their completions, the counts of those still on the bus, and the wait
// for them.
//
// Each output URB is the stream's own once sent: its completion hands it to
// the owner's OnOutputDone and frees it afterwards. Input URBs stay the
// owner's: their completion hands the slot to OnInputDone. Completions run
// at DISPATCH_LEVEL and leave the count only after the owner returned, so a
// wait that saw the counts at 0 has every completion behind it.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/irp.h"
#include "platform/usb/usb.h"

class USBLowerDevice;
class UsbPipe;

class IsoUrbTraffic {
  public:
    static constexpr ULONG kMaxInputSlots = 15;
    static constexpr ULONG kPage = 4096;

    // What an output URB is to its owner.
    enum class Output : ULONG { Start, Block, Restoring };
    // What became of an input transfer handed to SubmitInput.
    enum class Input { NotSent, Refused, Sent };

    class Owner {
      public:
        // A sent output URB is back (its status set); it is freed afterwards.
        virtual void OnOutputDone(PURB urb, Output kind) = 0;
        // The input transfer of slot is back (its URB's status set).
        virtual void OnInputDone(ULONG slot) = 0;

      protected:
        ~Owner() = default;
    };

    IsoUrbTraffic(USBLowerDevice* lower, Owner* owner, cTraceChannel& trace);
    IsoUrbTraffic(const IsoUrbTraffic&) = delete;
    IsoUrbTraffic& operator=(const IsoUrbTraffic&) = delete;

    // The bytes of an output block of packets packets (a frame each) at rate:
    // traced as the set-up's line (inputPacket only for the trace). False
    // when the block holds no whole number of bytes (*bytes the truncated size).
    bool OutputBlockBytes(ULONG rate, ULONG packets, ULONG bytesPerSample, ULONG inputPacket,
                          ULONG* bytes);
    // A page's worth of whole blocks; 0 (with the error trace) when none fits.
    ULONG QueueBytes(ULONG blockBytes);
    // Places up to n input buffers of size bytes (at most a page) one after
    // another in pages (nPages of kPage bytes each), none across the end of
    // a page, into buffers; the number placed.
    ULONG PlaceInputBuffers(UCHAR* const* pages, ULONG nPages, ULONG n, ULONG size,
                            UCHAR** buffers);

    // The start of the output at *nextOutFrame: the 2-byte start packet from
    // startBuffer, then *ping and *pong made by buildBlock (each taking its
    // frames from *nextOutFrame), sent in that order.
    template <class BuildBlock>
    void StartOutput(UsbPipe* out, ULONG* nextOutFrame, PVOID startBuffer, std::atomic<PURB>* ping,
                     std::atomic<PURB>* pong, BuildBlock buildBlock) {
        PURB start = BuildStartPacket(out, nextOutFrame, startBuffer);
        *ping = buildBlock();
        *pong = buildBlock();
        if (start != nullptr) SubmitOutput(start, Output::Start);
        PURB p = *ping;
        PURB q = *pong;
        if (p != nullptr) SubmitOutput(p, Output::Block, ping);
        if (q != nullptr) SubmitOutput(q, Output::Block, pong);
    }

    // Sends an output URB. When no IRP can be made it is freed and *holder
    // (when given) forgotten. False when not sent or refused by the bus.
    bool SubmitOutput(PURB urb, Output kind, std::atomic<PURB>* holder = nullptr);
    // Sends slot's input transfer urb (nothing without one).
    Input SubmitInput(ULONG slot, PURB urb);

    // Zeroes the counts (a stream that starts has nothing on the bus).
    void ResetCounts() {
        m_InPending = 0;
        m_OutPending = 0;
    }
    LONG InPending() const { return m_InPending; }
    LONG OutPending() const { return m_OutPending; }
    bool Idle() const { return m_InPending == 0 && m_OutPending == 0; }
    // budgetMs in: the most to wait; out: the time used. FALSE on time-out.
    BOOLEAN WaitForSubmittedBlocksComplete(LONG* budgetMs);

  private:
    struct OutputContext {
        IsoUrbTraffic* Self;
        PURB Urb;
        Output Kind;
    };
    struct InputContext {
        IsoUrbTraffic* Self;
        ULONG Slot;
        PURB Urb;
    };

    PURB BuildStartPacket(UsbPipe* out, ULONG* nextOutFrame, PVOID startBuffer);
    static NTSTATUS OnOutputSide(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS OnInputSide(PDEVICE_OBJECT, PIRP irp, PVOID context);

    USBLowerDevice* m_Lower;
    Owner* m_Owner;
    cTraceChannel& m_Trace;
    InputContext m_In[kMaxInputSlots] = {};
    // Counted down by the completions, read by the waits: whole words.
    std::atomic<LONG> m_InPending{0};
    std::atomic<LONG> m_OutPending{0};
};
