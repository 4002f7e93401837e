// The heartbeat of the adapter's device: what each report of the interrupt
// pipe means (ring edges, the jack-swap test, the record button) and how one
// tick travels from the audio channel to the state machine and the audio
// streams, with the capture and playback positions it counts.
//
// OnInterruptPacket is the interrupt-data DPC's work, OnTick the tick body
// (reached from it, or from the client-event DPC when the channel's input
// completions make the ticks). Both DPCs run on the kernel layer's one DPC
// thread, which serialises the tick body; a tick that finds another still
// running is counted (Overlaps) and traced.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"

class cVoIPHWCard;
class KIsoBidiChannel;
class PhonePins;

class CardTickDispatcher {
  public:
    // card: the VoIP card whose state machine, ring detector and streams the
    // ticks reach (its pin operations are the device's); trace: the device's
    // channel.
    CardTickDispatcher(cVoIPHWCard* card, cTraceChannel& trace);

    // What the dispatcher works with; nullptr: none (no ticks).
    void SetModemChannel(KIsoBidiChannel* channel) { m_Channel = channel; }
    void SetPins(PhonePins* pins) { m_Pins = pins; }
    void SetRecordButtonPresent(bool present) { m_RecordButtonPresent = present; }
    // The modem-side card's ring enable (its RingEn word).
    void SetRingEnable(const std::atomic<ULONG>* ringEnable) { m_RingEnable = ringEnable; }
    // On Windows 2000 the report's period bits reach the channel.
    void SetKeepPeriodBits(bool keep) { m_KeepPeriodBits = keep; }
    // The record state the button's release reports against.
    void SetRecordStateSource(const std::atomic<ULONG>* recordState) {
        m_RecordState = recordState;
    }

    // One 32-bit report: GPIO status in the high half, codec flags in the low.
    void OnInterruptPacket(ULONG packet);
    // The tick body; returns 1.
    ULONG OnTick(ULONG packet);

    // Positions in bytes (count x PTC x 2) and their counts.
    ULONG CapturePosition() const;
    ULONG PlaybackPosition() const;
    void ResetPositions() {
        m_InPTCCount = 0;
        m_OutPTCCount = 0;
    }
    ULONG InPTCCount() const { return m_InPTCCount; }
    ULONG Overlaps() const { return m_Overlaps.load(); }
    // State-machine ticks, and tick bodies entered (a body with less than a
    // block of capture ticks nothing).
    uint64_t Ticks() const { return m_Ticks.load(std::memory_order_relaxed); }
    uint64_t Entries() const { return m_Entries.load(std::memory_order_relaxed); }
    // The longest time between two tick bodies that found the channel
    // enabled (ms), and the clock (GetTimeInMs) when it ended.
    int64_t LongestGapMs() const { return m_LongestGapMs.load(std::memory_order_relaxed); }
    int64_t LongestGapEndMs() const { return m_LongestGapEndMs.load(std::memory_order_relaxed); }

  private:
    void Tick();

    cVoIPHWCard* m_Card;
    cTraceChannel& m_Trace;
    KIsoBidiChannel* m_Channel = nullptr;
    PhonePins* m_Pins = nullptr;
    bool m_RecordButtonPresent = false;
    bool m_KeepPeriodBits = false;
    const std::atomic<ULONG>* m_RingEnable = nullptr;
    const std::atomic<ULONG>* m_RecordState = nullptr;
    ULONG m_PreviousRingSense = 0;
    ULONG m_RecordButtonDown = 0;
    std::atomic<ULONG> m_InPTCCount{0};
    std::atomic<ULONG> m_OutPTCCount{0};
    std::atomic<uint64_t> m_Ticks{0};
    std::atomic<uint64_t> m_Entries{0};
    int64_t m_LastBodyMs = 0;  // the tick body's own (one DPC thread)
    std::atomic<int64_t> m_LongestGapMs{0};
    std::atomic<int64_t> m_LongestGapEndMs{0};
    std::atomic<int> m_InTick{0};
    std::atomic<ULONG> m_Overlaps{0};
};
