/*
 * Turns telephone operations into queued changes of the adapter's GPIO registers and answers
 * questions from the queue's mirror. OutBits() takes the bits to set, then the bits to clear.
 * Direct ringing and the record LED also run on one-shot timers whose DPCs make the next change
 * and arm the timer again. These DPCs share m_Lock and an active flag with the calls that start
 * and stop them. The swap test spans three calls: SetSwapSwitch() arms it, NoteSwapSense() records
 * a pass and GetSwapDetector() consumes it.
 */
#include "drivers/jxusbvip/device/phone_pins.h"

#include "drivers/jxusbvip/device/io_queue.h"
#include "platform/kernel/irql.h"

namespace {

// Kernel due times count in units of 100 ns, and a negative one is relative to now: 20 ms becomes
// -200,000. The cast comes before the minus sign because negating an unsigned ULONG would wrap to
// a large positive value.
LARGE_INTEGER Relative(ULONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    return due;
}

}  // namespace

PhonePins::PhonePins(IOQueue* queue, cTraceChannel& trace) : m_Queue(queue), m_Trace(trace) {
    KeInitializeSpinLock(&m_Lock);
    KeInitializeTimer(&m_RingTimer);
    KeInitializeDpc(&m_RingDpc, &PhonePins::OnDirectRingTimer, this);
    KeInitializeTimer(&m_LedTimer);
    KeInitializeDpc(&m_LedDpc, &PhonePins::OnBlinkOfRecordButtonLed, this);
}

PhonePins::~PhonePins() {
    CancelTimers();
}

void PhonePins::SetDirectRing(bool direct, ULONG halfPeriodMs) {
    m_DirectRing = direct;
    if (halfPeriodMs != 0) m_HalfPeriodMs = halfPeriodMs;
}

// A zero time keeps the value in force, which is the default only until another was set: after 200
// and 100, a call with zeros still blinks at 200 and 100 ms.
void PhonePins::SetLed(bool present, ULONG onMs, ULONG offMs) {
    m_LedPresent = present;
    if (onMs != 0) m_BlinkOnMs = onMs;
    if (offMs != 0) m_BlinkOffMs = offMs;
}

USHORT PhonePins::ReadStatus(BOOLEAN refresh) {
    if (refresh) m_Queue->In(SGS7554_GPIO_STATUS);
    return m_Queue->Mirror(SGS7554_GPIO_STATUS);
}

USHORT PhonePins::ReadOut() {
    m_Queue->In(SGS7554_GPIO_OUT);
    return m_Queue->Mirror(SGS7554_GPIO_OUT);
}

void PhonePins::SetPhoneConnection(ULONG connection) {
    switch (connection) {
        case 0:  // PC_VOIP
            m_Queue->In(SGS7554_GPIO_OUT);
            m_Queue->OutBits(SGS7554_GPIO_OUT, pins::kPhoneOnAdapter, 0, IOQ_FORCE);
            break;
        case 1:  // PC_PSTN
        case 3:  // PC_PSTN_FULL_SAMPLING
            m_Queue->In(SGS7554_GPIO_OUT);
            m_Queue->OutBits(SGS7554_GPIO_OUT, 0, pins::kPhoneOnAdapter, IOQ_FORCE);
            break;
        default:
            TRACE_CH(m_Trace, 0, "Unsupported Phone connection %x",
                     static_cast<unsigned>(connection));
            break;
    }
}

// With direct ringing the result is KeSetTimer()'s: 0 for a fresh start, nonzero when the ring
// timer was already pending and has been set anew.
ULONG PhonePins::RingStart() {
    TRACE_CH(m_Trace, 0, "RingStart()");
    m_Queue->In(SGS7554_GPIO_OUT);
    m_Queue->OutBits(SGS7554_GPIO_OUT, pins::kRingOn, pins::kRingOff, IOQ_FORCE);
    if (!m_DirectRing) return 0;
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    m_RingRelayOn = 1;
    m_RingActive = 1;
    const BOOLEAN queued = KeSetTimer(&m_RingTimer, Relative(m_HalfPeriodMs), &m_RingDpc);
    KeReleaseSpinLock(&m_Lock, old);
    return queued;
}

void PhonePins::RingStop() {
    TRACE_CH(m_Trace, 0, "RingStop()");
    if (m_DirectRing) {
        KIRQL old;
        // The DPC queues its relay write while holding this lock. Once the flag is cleared under
        // it, no timer write can land behind the off write below and leave the relay on.
        KeAcquireSpinLock(&m_Lock, &old);
        m_RingActive = 0;
        KeCancelTimer(&m_RingTimer);
        m_RingRelayOn = 0;
        KeReleaseSpinLock(&m_Lock, old);
    }
    m_Queue->In(SGS7554_GPIO_OUT);
    m_Queue->OutBits(SGS7554_GPIO_OUT, pins::kRingOff, pins::kRingOn, IOQ_FORCE);
}

void PhonePins::OnDirectRingTimer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<PhonePins*>(context);
    TRACE_CH(self->m_Trace, 3, "OnDirectRingTimer call");
    KeAcquireSpinLockAtDpcLevel(&self->m_Lock);
    if (self->m_RingActive) {
        if (self->m_RingRelayOn) {
            TRACE_CH(self->m_Trace, 1, "Ring Off");
            self->m_RingRelayOn = 0;
            self->m_Queue->OutBits(SGS7554_GPIO_OUT, pins::kRingOff, pins::kRingOn, IOQ_FORCE);
        } else {
            TRACE_CH(self->m_Trace, 1, "Ring On");
            self->m_RingRelayOn = 1;
            self->m_Queue->OutBits(SGS7554_GPIO_OUT, pins::kRingOn, pins::kRingOff, IOQ_FORCE);
        }
        // The timer is one-shot, so each run arms the next: with a half period of 20 ms, on and
        // off take 40 ms, or 25 Hz.
        KeSetTimer(&self->m_RingTimer, Relative(self->m_HalfPeriodMs), &self->m_RingDpc);
    }
    KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
}

void PhonePins::SimulateCentralOffice(BOOLEAN on) {
    TRACE_CH(m_Trace, 0, "BasicUsbDevice::SimulateCentralOffice(), Dummy bit = %d\n", on ? 1 : 0);
    m_Queue->In(SGS7554_GPIO_OUT);
    m_Queue->OutBits(SGS7554_GPIO_OUT, on ? pins::kDummyLoad : 0, on ? 0 : pins::kDummyLoad,
                     IOQ_FORCE);
}

ULONG PhonePins::GetHookState() {
    return (ReadStatus(TRUE) & pins::kOnHook) ? 1 : 0;
}

// Ringing overrides the pins. Otherwise the idle bit decides before the present bit: 0x0101 gives
// 1, 0x0001 gives 4 and 0x0000 gives 2.
ULONG PhonePins::GetLineState(BOOLEAN refresh, bool inRing) {
    const USHORT status = ReadStatus(refresh);
    TRACE_CH(m_Trace, 6, "GetLineState() will return %x", static_cast<unsigned>(status & 0x101));
    if (inRing) return 1;                                                  // LS_PstnLinePresent
    if ((status & (pins::kLinePresent | pins::kLineIdle)) == 0) return 2;  // not present
    if (status & pins::kLineIdle) return 1;                                // present
    return 4;  // LS_PstnParallelPhoneActive
}

ULONG PhonePins::GetPhoneConnection() {
    return (ReadOut() & pins::kPhoneOnAdapter) ? 0 : 1;
}

void PhonePins::SetSwapSwitch(BOOLEAN on) {
    m_Queue->In(SGS7554_GPIO_OUT);
    m_Queue->OutBits(SGS7554_GPIO_OUT, on ? pins::kSwapSwitch : 0, on ? 0 : pins::kSwapSwitch,
                     IOQ_FORCE);
    EnableJackSwap(on);
}

ULONG PhonePins::GetSwapDetector(BOOLEAN refresh) {
    if (m_SwapTestPassed) {
        m_SwapTestPassed = 0;
        TRACE_CH(m_Trace, 6, "GetSwapDetector() will return FALSE");
        return 0;
    }
    const USHORT status = ReadStatus(refresh);
    TRACE_CH(m_Trace, 6, "GetSwapDetector() will return %x",
             static_cast<unsigned>(status & pins::kSwapSense));
    return (status & pins::kSwapSense) ? 1 : 0;
}

ULONG PhonePins::IsPstnLinePresent(BOOLEAN refresh) {
    return (ReadStatus(refresh) & pins::kLinePresent) ? 1 : 0;
}

// In use means only that the idle bit is clear, so a missing line (status 0) also gives 1;
// IsPstnLinePresent() tells the two apart.
ULONG PhonePins::IsPstnInUse(BOOLEAN refresh) {
    return (ReadStatus(refresh) & pins::kLineIdle) ? 0 : 1;
}

// Replaces the whole register instead of changing single bits: 0x00C0 clears the LED, dummy load,
// telephone, swap switch and both ring relay bits.
void PhonePins::ReturnDefaultState() {
    m_Queue->Out(SGS7554_GPIO_OUT, pins::kDefaultState, IOQ_FORCE);
}

ULONG PhonePins::EnableJackSwap(BOOLEAN on) {
    TRACE_CH(m_Trace, 0, "EnableJackSwap(%d)", on ? 1 : 0);
    m_Queue->OutBits(SGS7554_GPIO_MASK, on ? pins::kSwapSense : 0, on ? 0 : pins::kSwapSense);
    m_SwapTestArmed = on ? 1 : 0;
    return 1;
}

void PhonePins::NoteSwapSense(USHORT status) {
    if (!m_SwapTestArmed) return;
    // A report made before the swap switch and the mask reached the adapter
    // tells nothing of the jacks: only reports after the queue's writes count.
    if ((status & pins::kSwapSense) == 0 && m_Queue->IsEmpty()) {
        TRACE_CH(m_Trace, 6, "Swap test is OK");
        m_SwapTestPassed = 1;
    }
    TRACE_CH(m_Trace, 0, "Swap status %x", static_cast<unsigned>(status & pins::kSwapSense));
}

ULONG PhonePins::SetRecordState(BOOLEAN on) {
    // Turning it on while already recording takes neither branch, so a running blink keeps its
    // phase.
    if (on && m_RecordState == 0 && m_LedPresent) {
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        KeCancelTimer(&m_LedTimer);
        TRACE_CH(m_Trace, 0, "Turn Record Led On");
        m_Queue->OutBits(SGS7554_GPIO_OUT, pins::kRecordLed, 0, IOQ_FORCE);
        m_LedActive = 1;
        KeSetTimer(&m_LedTimer, Relative(m_BlinkOnMs), &m_LedDpc);
        KeReleaseSpinLock(&m_Lock, old);
    } else if (!on && m_LedPresent) {
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        m_LedActive = 0;
        m_Queue->OutBits(SGS7554_GPIO_OUT, 0, pins::kRecordLed, IOQ_FORCE);
        KeCancelTimer(&m_LedTimer);
        KeReleaseSpinLock(&m_Lock, old);
        TRACE_CH(m_Trace, 0, "Turn Record Led Off");
    }
    m_RecordState = on ? 1 : 0;
    return 1;
}

void PhonePins::OnBlinkOfRecordButtonLed(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<PhonePins*>(context);
    TRACE_CH(self->m_Trace, 1, "OnBlinkOfRecordButtonLed expired");
    KeAcquireSpinLockAtDpcLevel(&self->m_Lock);
    if (self->m_LedActive) {
        // The phase is taken from the mirror, and the new state picks the delay: with 1000 and 500
        // ms the LED goes off at 1000, on at 1500 and off again at 2500.
        const bool wasOn = (self->m_Queue->Mirror(SGS7554_GPIO_OUT) & pins::kRecordLed) != 0;
        self->m_Queue->OutBits(SGS7554_GPIO_OUT, wasOn ? 0 : pins::kRecordLed,
                               wasOn ? pins::kRecordLed : 0, IOQ_FORCE);
        KeSetTimer(&self->m_LedTimer, Relative(wasOn ? self->m_BlinkOffMs : self->m_BlinkOnMs),
                   &self->m_LedDpc);
    }
    KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
}

void PhonePins::CancelTimers() {
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    // KeCancelTimer() does not recall a DPC that is already queued; the cleared flag is what makes
    // such a DPC return without a write or a new timer.
    m_LedActive = 0;
    KeCancelTimer(&m_LedTimer);
    m_RingActive = 0;
    KeCancelTimer(&m_RingTimer);
    KeReleaseSpinLock(&m_Lock, old);
}
