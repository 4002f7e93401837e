// The telephone interface on the adapter's pins: the card operations that
// drive the relays and indicators (GPIO_OUT), read the sense lines
// (GPIO_STATUS) and choose which status changes raise a report (GPIO_MASK),
// with the ring timer that reverses the ring relay and the timer that blinks
// the record LED. Everything goes through the register queue and nothing
// waits for the adapter: a read refreshes the queue's mirror for a later
// call, a write changes its bits in the mirror and is queued in that order
// (IOQueue::OutBits), so a timer's write never undoes another bit.
//
// GPIO_OUT: 0x0008 ring relay off side, 0x0020 caller-ID path, 0x0080 hook
// relay, 0x0100 pulse dialing, 0x0200 record LED, 0x0400 dummy load,
// 0x0800 ring relay on side, 0x1000 telephone on the adapter, 0x2000 jack
// swap switch. GPIO_STATUS: 0x0001 line present, 0x0002 ring sense, 0x0004
// swap sense, 0x0100 line idle, 0x4000 on hook, 0x8000 record button.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/timer_dpc.h"

class IOQueue;

namespace pins {
constexpr USHORT kRingOff = 0x0008;
constexpr USHORT kRecordLed = 0x0200;
constexpr USHORT kDummyLoad = 0x0400;
constexpr USHORT kRingOn = 0x0800;
constexpr USHORT kPhoneOnAdapter = 0x1000;
constexpr USHORT kSwapSwitch = 0x2000;
constexpr USHORT kLinePresent = 0x0001;
constexpr USHORT kRingSense = 0x0002;
constexpr USHORT kSwapSense = 0x0004;
constexpr USHORT kLineIdle = 0x0100;
constexpr USHORT kOnHook = 0x4000;
constexpr USHORT kRecordButton = 0x8000;
constexpr USHORT kOpenState = 0x00C8;
constexpr USHORT kDefaultState = 0x00C0;
}  // namespace pins

class PhonePins : public SDPoolObject {
  public:
    // trace: the device's channel.
    PhonePins(IOQueue* queue, cTraceChannel& trace);
    ~PhonePins();
    PhonePins(const PhonePins&) = delete;
    PhonePins& operator=(const PhonePins&) = delete;

    // The ring made by reversing the relay every halfPeriodMs (direct), or
    // by the line chip (the relay set once).
    void SetDirectRing(bool direct, ULONG halfPeriodMs);
    // The record LED and its blink times (0 keeps the default 1000 / 500 ms).
    void SetLed(bool present, ULONG onMs, ULONG offMs);

    // ---- Card operations ----
    // 0 telephone on the adapter, 1 and 3 on the line; others only traced.
    void SetPhoneConnection(ULONG connection);
    ULONG RingStart();
    void RingStop();
    void SimulateCentralOffice(BOOLEAN on);
    // 1 on hook, 0 off hook.
    ULONG GetHookState();
    // 1 line present, 2 not present, 4 a parallel telephone active.
    ULONG GetLineState(BOOLEAN refresh, bool inRing);
    ULONG GetPhoneConnection();
    void SetSwapSwitch(BOOLEAN on);
    ULONG GetSwapDetector(BOOLEAN refresh);
    ULONG IsPstnLinePresent(BOOLEAN refresh);
    ULONG IsPstnInUse(BOOLEAN refresh);
    void ReturnDefaultState();
    ULONG GetRecordState() const { return m_RecordState; }
    const std::atomic<ULONG>* RecordStateWord() const { return &m_RecordState; }
    ULONG SetRecordState(BOOLEAN on);
    ULONG EnableJackSwap(BOOLEAN on);

    // ---- The swap test, fed by the reports ----
    bool SwapTestArmed() const { return m_SwapTestArmed != 0; }
    // A report's status with the swap sense clear passes an armed test.
    void NoteSwapSense(USHORT status);

    // Removal: both timers stop.
    void CancelTimers();

    bool Ringing() const { return m_RingActive != 0; }
    bool Blinking() const { return m_LedActive != 0; }

  private:
    static void OnDirectRingTimer(PKDPC, PVOID context, PVOID, PVOID);
    static void OnBlinkOfRecordButtonLed(PKDPC, PVOID context, PVOID, PVOID);
    void ArmRing();
    void ArmLed(ULONG ms);
    USHORT ReadStatus(BOOLEAN refresh);
    USHORT ReadOut();

    IOQueue* m_Queue;
    cTraceChannel& m_Trace;
    bool m_DirectRing = true;
    ULONG m_HalfPeriodMs = 20;
    bool m_LedPresent = false;
    ULONG m_BlinkOnMs = 1000;
    ULONG m_BlinkOffMs = 500;
    std::atomic<ULONG> m_RecordState{0};
    std::atomic<ULONG> m_SwapTestArmed{0};
    std::atomic<ULONG> m_SwapTestPassed{0};
    // Timer state, changed under m_Lock so that a callback running while a
    // stop cancels its timer does not arm it again.
    KSPIN_LOCK m_Lock = 0;
    ULONG m_RingActive = 0;
    ULONG m_RingRelayOn = 0;
    ULONG m_LedActive = 0;
    KTIMER m_RingTimer{};
    KDPC m_RingDpc{};
    KTIMER m_LedTimer{};
    KDPC m_LedDpc{};
};
