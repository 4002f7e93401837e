/*
 * Turns each interrupt-pipe report into ring, jack-swap and button events, then into ticks of the
 * card. OnInterruptPacket compares the report's high half with what it kept from earlier reports
 * and hands the report to OnTick, which asks the audio channel for work and runs Tick once for
 * each nonzero answer. Tick moves both positions on before it calls the state machine and the
 * streams. The ring and button state is plain data, so reports must come one at a time.
 */
#include "drivers/jxusbvip/device/card_tick_dispatcher.h"

#include <cstring>

#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/phone_pins.h"
#include "drivers/jxusbvip/hwcard/voip_hw_card.h"
#include "protocol/imm.h"

namespace {

constexpr ULONG kMsgTypeHwEvent = 1;
constexpr ULONG kNotifyAuxButtonEvent = 15;
constexpr char kAuxButtonStartRecord = 1;
constexpr char kAuxButtonStopRecord = 2;
constexpr ULONG kTickFlags = 0x10030;

}  // namespace

CardTickDispatcher::CardTickDispatcher(cVoIPHWCard* card, cTraceChannel& trace)
    : m_Card(card), m_Trace(trace) {}

ULONG CardTickDispatcher::CapturePosition() const {
    return m_InPTCCount * m_Card->HWCard.dwCapturePTCSize * 2;
}

ULONG CardTickDispatcher::PlaybackPosition() const {
    return m_OutPTCCount * m_Card->HWCard.dwPlaybackPTCSize * 2;
}

void CardTickDispatcher::OnInterruptPacket(ULONG packet) {
    TRACE_CH(m_Trace, 6, "OnHardwareInterruptFromInterruptPipe (%X)",
             static_cast<unsigned>(packet));
    const auto status = static_cast<USHORT>(packet >> 16);
    // An edge is the sense bit going from set to clear, so a steady level gives 0. The bit is
    // remembered below even while the ring is disabled, so enabling it later compares with the
    // latest report.
    const ULONG ringEdge = m_PreviousRingSense && (status & pins::kRingSense) == 0 ? 1 : 0;
    if (m_Pins != nullptr) m_Pins->NoteSwapSense(status);
    if (m_RecordButtonPresent) {
        if ((status & pins::kRecordButton) && !m_RecordButtonDown) {
            m_RecordButtonDown = 1;
            TRACE_CH(m_Trace, 0, "Record button is pressed");
        } else if ((status & pins::kRecordButton) == 0 && m_RecordButtonDown) {
            m_RecordButtonDown = 0;
            TRACE_CH(m_Trace, 0, "Record button is depressed");
            // A press takes effect on release, as if the agent had asked.
            IMM imm;
            std::memset(&imm, 0, sizeof imm);
            imm.Type = kMsgTypeHwEvent;
            imm.Message = kNotifyAuxButtonEvent;
            // Read at release, not at the press; with no source set the button always asks for a
            // start.
            const bool recording = m_RecordState != nullptr && *m_RecordState != 0;
            imm.Str1[0] = recording ? kAuxButtonStopRecord : kAuxButtonStartRecord;
            TRACE_CH(m_Trace, 0, "%s", recording ? "Notify Stop Record" : "Notify Start Record");
            if (m_Card->pWrapper != nullptr) m_Card->pWrapper->GetIncomingEvent(&imm, sizeof imm);
        }
    }
    m_PreviousRingSense = status & pins::kRingSense;
    if (m_RingEnable != nullptr && *m_RingEnable) m_Card->OnRingEdge(ringEdge);
    // Clears bits 7 and 3 of the codec flags: 0x41010090 goes on as 0x41010010.
    if (!m_KeepPeriodBits) packet &= ~0x88u;
    OnTick(packet);
}

ULONG CardTickDispatcher::OnTick(ULONG packet) {
    TRACE_CH(m_Trace, 6, "OnHardwareInterrupt (%X)", static_cast<unsigned>(packet));
    m_Entries.fetch_add(1, std::memory_order_relaxed);
    if (m_InTick.fetch_add(1) != 0) {
        // The two DPCs share one thread; a second tick body at once is a fault.
        m_Overlaps.fetch_add(1);
        TRACE_CH(m_Trace, 0, "ERROR: tick entered twice");
    }
    KIsoBidiChannel* channel = m_Channel;
    if (channel != nullptr && channel->IsEnabled()) {
        const int64_t start = GetTimeInMs();
        // Zero means no earlier body, so the first one records no gap.
        if (m_LastBodyMs != 0 && start - m_LastBodyMs > LongestGapMs()) {
            m_LongestGapMs.store(start - m_LastBodyMs, std::memory_order_relaxed);
            m_LongestGapEndMs.store(start, std::memory_order_relaxed);
        }
        m_LastBodyMs = start;
        for (;;) {
            ULONG flags = 0;
            const ULONG n = channel->OnInterrupt(packet & 0xFFFF, &flags);
            TRACE_CH(m_Trace, 6, "nModemCalls - %d, dwInterruptFlags - %d", static_cast<int>(n),
                     static_cast<int>(flags));
            if (n != 0) Tick();
            if (flags & kTickFlags)
                TRACE_CH(
                    m_Trace, 6,
                    "(IRQ_FIFO_UNDERFLOW | IRQ_FIFO_OVERFLOW | IRQ_RESTORING_LOST_SAMPLES)) - %x",
                    static_cast<unsigned>(flags));
            // An answer of 2 or more asks the channel again with the same packet, while 0 or 1
            // ends the loop: answers 2, 1 make two ticks.
            if (n >= 2) continue;
            const int64_t took = GetTimeInMs() - start;
            if (took > static_cast<int64_t>(channel->InPackets()))
                TRACE_CH(m_Trace, 2, "Processing time is %ldms(on %dms URB)",
                         static_cast<long>(took), static_cast<int>(channel->InPackets()));
            break;
        }
    }
    m_InTick.fetch_sub(1);
    return 1;
}

void CardTickDispatcher::Tick() {
    const HWCardInterface& hw = m_Card->HWCard;
    // Counts run from 1 to the number of whole blocks in the buffer. With 96-sample blocks (192
    // bytes) and 3840 bytes, 20 is the last: 21 * 192 = 4032 passes the end, so the count returns
    // to 1. A zero block size skips the wrap test.
    auto step = [](std::atomic<ULONG>& count, ULONG ptc, ULONG size) {
        const ULONG next = count + 1;
        count = ptc != 0 && next * ptc * 2 > size ? 1 : next;
    };
    step(m_InPTCCount, hw.dwCapturePTCSize, hw.dwDMACaptureBufferSize);
    step(m_OutPTCCount, hw.dwPlaybackPTCSize, hw.dwDMAPlaybackBufferSize);
    m_Ticks.fetch_add(1, std::memory_order_relaxed);
    const ULONG line = m_Card->GetLineState(1);
    const ULONG hook = m_Card->GetHookState();
    if (m_Card->pWrapper != nullptr) m_Card->pWrapper->OnInterrupt(hook, line);
    m_Card->NotifyRunningStreams();
}
