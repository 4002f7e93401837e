// The device as the modem-side card a modem client binds to: open and close,
// the properties, the start of the modem channel, the hook, the caller-ID
// relay and the buzzer, the gains, pulse dialing and the hook-off timer.
#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/basic_usb_device_trace.h"
#include "platform/kernel/irql.h"

namespace {

constexpr ULONG kDefaultPackets = 40;
constexpr ULONG kStartFlags = 0x3030;
constexpr ULONG kCapabilities = 0x21E277;
constexpr ULONG kCapabilitySoftDsp = 0x40000;
// GPIO_OUT bits of the modem side.
constexpr USHORT kHookBits = 0x0088;
constexpr USHORT kCallerIdRelay = 0x0020;
constexpr USHORT kDcBit = 0x0100;
constexpr USHORT kDummyLoadAndDc = 0x0500;
constexpr USHORT kBuzzer = 0x0800;
// Pending gains of the modem channel, applied at its next set-up.
constexpr ULONG kPendingRx = 0x2;
constexpr ULONG kPendingTx = 0x1;
// Kernel due times count in units of 100 ns and a negative one is relative to now: 3,500,000 x 100
// ns = 350 ms.
constexpr LONGLONG kHookOffTimerDue = -3'500'000;  // 350 ms, relative

unsigned long U(ULONG v) {
    return static_cast<unsigned long>(v);
}

}  // namespace

// ---- Open and close -----------------------------------------------------------

ULONG BasicUsbDevice::Open(ModemClient* client, ModemClientInterface** out) {
    const ULONG result = cModemHWCard::Open(client, out);
    // The codec is powered only after the base class accepted the client. The flag is set before
    // UpdateCodecPower, which takes no argument and has to find the new state in the members.
    if (result == 0 && m_bNoSlaveConnect) {
        DEV_TRACE(1, "ModemOpen. Power the codec up...");
        m_bModemCodecInUse = 1;
        UpdateCodecPower();
    }
    if (IsoModem != nullptr && m_ClassKey.IsValid()) IsoModem->ReadDebugGains(m_ClassKey);
    if (m_pWaitWakeIrp == nullptr) ActivateWaitWake();
    return result;
}

// With m_bNoSlaveConnect set, drops the client's claim on the codec and drains the register queue
// before the base class closes. The codec stays powered if the VoIP card is still open.
ULONG BasicUsbDevice::Close() {
    if (m_bNoSlaveConnect) {
        DEV_TRACE(1, "ModemClose. Power the codec down...");
        m_bModemCodecInUse = 0;
        UpdateCodecPower();
        DEV_TRACE(0, "ModemClose>>> Complete pending IO requests");
        m_IoQueue.Complete();
    }
    if (m_pWaitWakeIrp != nullptr) CancelWaitWake();
    return cModemHWCard::Close();
}

// ---- Properties ---------------------------------------------------------------

ULONG BasicUsbDevice::SetProp(ULONG id, ULONG value) {
    // Only traces: the property is still carried out at the high IRQL.
    const auto interruptCheck = [this, id] {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL)
            DEV_TRACE(0, "ERROR: SetProp %ld called with ID!", static_cast<long>(id));
    };
    switch (id) {
        case 4:
            return IsoModem != nullptr && IsoModem->SetPTC(value) ? 1 : 0;
        case 9:
            DEV_TRACE(0, "Debug level [%d]", static_cast<int>(value));
            SetDebugLevelDigits(value);
            return 1;
        // The stored value is not what GetProp(23) returns; that gives the hardware class.
        case 23:
            property23 = value;
            return 1;
        case 30:
            interruptCheck();
            DEV_TRACE(0, "Port opening notification(%s)", value != 0 ? "Open" : "Close");
            // The client's own flag: its notification never powers a
            // running call's codec down.
            m_bModemCodecInUse = value != 0 ? 1 : 0;
            UpdateCodecPower();
            return 1;
        case 44:
            DEV_TRACE(0, "ATTENTION: Delay Reduction changed to %d", static_cast<int>(value));
            DelayReduction = value;
            return 1;
        // Takes effect at the next Start; 0 goes back to the default of 40.
        case 90:
            DEV_TRACE(0, "Packets [%ld]", static_cast<long>(value));
            Packets = value;
            return 1;
        case 91:
            DEV_TRACE(0, "Modem Disbalance <= [%d]", static_cast<int>(value));
            ModemDisbalanceLimit = value;
            return 1;
        case 92:
            if (value == 1) InitializeRegisters();
            return 1;
        case 93:
            QueueClientEvent(4, value);
            return 1;
        case 99:
            if (IsoModem != nullptr) IsoModem->SetStopped();
            return 1;
        case 105:
            DEV_TRACE(1, "Connect notification received.");
            DataTransferHook(nullptr, 64);
            return 1;
        case 106:
            if (value != 0)
                DEV_TRACE(2, "HW_PROP_READ_WRITE_ACTIVE received %d.", static_cast<int>(value));
            return 1;
        case 110:
            FinishPulseDialing();
            return 1;
        case 130:
            return SetGain(PGA_RX, static_cast<LONG>(value));
        case 131:
            return SetGain(PGA_TX, static_cast<LONG>(value));
        default:
            interruptCheck();
            return cModemHWCard::SetProp(id, value);
    }
}

ULONG BasicUsbDevice::GetProp(ULONG id) {
    switch (id) {
        // A device that failed its configuration reports no capabilities at all. Otherwise the
        // soft-DSP bit is added when DebugSoftDSP is set: 0x21E277 becomes 0x25E277.
        case 0:
            if (m_ConfigStatus != STATUS_SUCCESS) return 0;
            return kCapabilities | (DebugSoftDSP != 0 ? kCapabilitySoftDsp : 0);
        case 4:
            return IsoModem != nullptr ? IsoModem->PTC() : 0;
        case 11: {
            const ULONG delay =
                (IsoModem != nullptr ? IsoModem->DebugOptions().Delay : 0) + DebugAddDelay;
            DEV_TRACE(1, "Returned delay of %ld", static_cast<long>(delay));
            return delay;
        }
        case 23:
            return GetHardwareClass();
        case 44:
            return DelayReduction;
        case 90:
            return Packets;
        case 91:
            return ModemDisbalanceLimit;
        case 104:
            return 4;
        // Property 129 is the range of gain 130, and 134 that of gain 131.
        case 129:
            return m_ModemCodec.GetRangeWord(PGA_RX);
        case 134:
            return m_ModemCodec.GetRangeWord(PGA_TX);
        case 130:
            return GetGain(PGA_RX);
        case 131:
            return GetGain(PGA_TX);
        default:
            return cModemHWCard::GetProp(id);
    }
}

// The modem codec is the gain object: it checks the value, and sets it at
// once while the channel runs; otherwise the channel applies it at its next
// set-up (its pending-gain bits).
ULONG BasicUsbDevice::SetGain(ULONG direction, LONG value) {
    // An out-of-range value is refused before anything changes: 30 for PGA_TX, whose range is -60
    // to 0, returns 0.
    ULONG result = m_ModemCodec.IsPGAValueInRange(direction, value) ? 1 : 0;
    if (result == 0 || IsoModem == nullptr) return result;
    if (IsoModem->IsEnabled()) {
        result = m_ModemCodec.SetPGAValue(direction, value);
    } else {
        DEV_TRACE(2, direction == PGA_RX ? "Needed Rx gain will be set on nearest start"
                                         : "Needed Tx gain will be set on nearest start");
    }
    if (result != 0) {
        // A bit only records that the gain is not 0, in both the running and the stopped case.
        // With both bits set (0x3), an Rx gain of 0 leaves 0x1, so the other direction keeps its
        // setting.
        const ULONG bit = direction == PGA_RX ? kPendingRx : kPendingTx;
        const ULONG flags = IsoModem->GainFlags();
        IsoModem->SetGainFlags(value == 0 ? flags & ~bit : flags | bit);
    }
    return result;
}

ULONG BasicUsbDevice::GetGain(ULONG direction) {
    if (IsoModem != nullptr && IsoModem->IsEnabled())
        return static_cast<ULONG>(m_ModemCodec.GetPGAValue(direction));
    // With the channel stopped the value is rebuilt from the pending bits, so it can only be 0 or
    // the full step: 60 for Rx, -60 for Tx.
    const ULONG flags = IsoModem != nullptr ? IsoModem->GainFlags() : 0;
    if (direction == PGA_RX) return (flags & kPendingRx) != 0 ? 60 : 0;
    return (flags & kPendingTx) != 0 ? static_cast<ULONG>(-60) : 0;
}

// ---- Start ----------------------------------------------------------------------

ULONG BasicUsbDevice::Start(ModemStartBlock* block) {
    DEV_TRACE(2, "=>Start() with nPackets = %d", static_cast<int>(Packets));
    const ULONG packets = Packets != 0 ? Packets : kDefaultPackets;
    DEV_TRACE(1, "Starting with 2 blocks of %ld packets", static_cast<long>(packets));
    block->flags |= kStartFlags;
    // Setup is given only the capture side and comes before the base class start, so a rate it
    // refuses, such as 11025, never reaches the base class. A playback rate that differs from the
    // capture rate is left for the base class to judge.
    if (IsoModem == nullptr || !IsoModem->Setup(block->captureRate, block->capturePTC, packets)) {
        DEV_TRACE(0, "Modem.Setup() failed!");
        return kModemRefused;
    }
    return cModemHWCard::Start(block);
}

// ---- Pins -------------------------------------------------------------------------

ULONG BasicUsbDevice::EnableCID(ULONG on) {
    DEV_TRACE(2, "EnableCID(%d)", static_cast<int>(on));
    CID = on;
    m_IoQueue.OutBits(SGS7554_GPIO_OUT, on != 0 ? kCallerIdRelay : 0, on != 0 ? 0 : kCallerIdRelay);
    return 1;
}

ULONG BasicUsbDevice::SetSpeakerVolume(LONG v) {
    // The base class goes first, as the buzzer follows the SpeakerVolume member and not v, and is
    // left alone when the volume was refused.
    const ULONG result = cModemHWCard::SetSpeakerVolume(v);
    if (result != 0 && OptionsBuzzer != 0)
        m_IoQueue.OutBits(SGS7554_GPIO_OUT, SpeakerVolume != 0 ? kBuzzer : 0,
                          SpeakerVolume != 0 ? 0 : kBuzzer, IOQ_NO_READBACK);
    return result;
}

ULONG BasicUsbDevice::SetModemInputGain(ULONG v) {
    if (v != 0) DEV_TRACE(0, "ERROR: SetModemInputGain(%ld)", static_cast<long>(v));
    return 0;
}

ULONG BasicUsbDevice::SetModemAttenuation(ULONG v) {
    if (v != 0) DEV_TRACE(0, "ERROR: SetModemAttenuation(%ld)", static_cast<long>(v));
    return 0;
}

ULONG BasicUsbDevice::SetHookOn(ULONG on) {
    DEV_TRACE(2, "SetHookOn(%d)", static_cast<int>(on));
    // Compared as on or off before HookOn is overwritten. It keeps a repeated hook-off from
    // starting the timer again.
    const bool changed = (on != 0) != (HookOn != 0);
    // The request to release the caller-ID relay is queued before the hook pins change, so an
    // off-hook line does not keep the relay on.
    if (CID != 0) {
        DEV_TRACE(0, "Force CID off due to hook access.");
        EnableCID(0);
    }
    HookOn = on;
    const bool offHook = HookOn == 0;
    ULONG set = offHook ? kHookBits : 0;
    ULONG clear = offHook ? 0 : kHookBits;
    // The dummy load goes with off hook, and on hook clears it and the DC bit. While pulse dialing
    // both are left alone here, so a hook flash between digits goes from 0x0588 to 0x0500 and
    // back.
    if (OptionsInternational != 0 && !IsPulseDialing()) {
        if (offHook)
            set |= pins::kDummyLoad;
        else
            clear |= kDummyLoadAndDc;
    }
    m_ModemCodec.AdjustConnectionBit(offHook, DCBitOnHookOff() != 0, &set, &clear);
    if (!offHook)
        CancelHookOffTimer();
    else if (changed && StartHookOffTimer())
        set |= kDcBit;
    // All pin changes go out in one call. Off hook on an international line with the timer running
    // gives 0x0088 + 0x0400 + 0x0100 = 0x0588, and 0x0488 once the timer expires.
    m_IoQueue.OutBits(SGS7554_GPIO_OUT, static_cast<USHORT>(set), static_cast<USHORT>(clear));
    return 1;
}

ULONG BasicUsbDevice::SetHookHxCidState(ULONG prop) {
    DEV_TRACE(0, "BasicUsbDevice::SetHookHxCidState(prop=%lX)", U(prop));
    if (prop & 0x8)
        SetHookOn(0);
    else if (prop & 0x4)
        SetHookOn(1);
    // Comes after the hook because SetHookOn turns caller ID off: 0x14 goes on hook and then ends
    // with the relay on. In each pair the higher bit wins, so 0x0C means off hook.
    if (prop & 0x20)
        EnableCID(0);
    else if (prop & 0x10)
        EnableCID(1);
    return 1;
}

// ---- Pulse dialing ------------------------------------------------------------------

ULONG BasicUsbDevice::OnDigitPulseDialing(LONG digit) {
    DEV_TRACE(2, "OnDigitPulseDialing %ld", static_cast<long>(digit));
    const bool was = IsPulseDialing();
    pulseDigitActive = digit != -1 ? 1 : 0;
    if (IsPulseDialing()) {
        if (was) return 0;
        DEV_TRACE(1, "Enter pulse dialing state...");
        if (OptionsInternational != 0) {
            // A timer left from the hook-off would clear the DC bit in the middle of a digit.
            CancelHookOffTimer();
            m_IoQueue.OutBits(SGS7554_GPIO_OUT, kDcBit, 0);
            // State 1 holds the dialing, and with it the DC bit, past each digit's end until
            // FinishPulseDialing. With DebugRFCPerDigit set it is 0, so every digit's end clears
            // the bit.
            pulseDialingState = DebugRFCPerDigit != 0 ? 0 : 1;
        }
    } else {
        if (OptionsInternational != 0) m_IoQueue.OutBits(SGS7554_GPIO_OUT, 0, kDcBit);
        DEV_TRACE(1, "Exit pulse dialing state...");
    }
    return 0;
}

void BasicUsbDevice::FinishPulseDialing() {
    if (OptionsInternational == 0) return;
    DEV_TRACE(1, "Finish Pulse Dialing");
    pulseDialingState = 0;
    // If a digit is still being dialed the DC bit stays, and OnDigitPulseDialing(-1) clears it.
    if (pulseDigitActive == 0) m_IoQueue.OutBits(SGS7554_GPIO_OUT, 0, kDcBit);
}

ULONG BasicUsbDevice::DCBitOnHookOff() {
    if (OptionsInternational == 0) return 0;
    const ULONG bit = SpecificHardwareBitmask & 1;
    if (bit != 0) DEV_TRACE(1, "ATTENTION - Set DC bit on HOOK OFF!");
    return bit;
}

// Returns 1 only when the timer was armed. SetHookOn adds the DC bit on that answer, so that the
// expiry is there to clear it again.
ULONG BasicUsbDevice::StartHookOffTimer() {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        DEV_TRACE(0, "ERROR: Bad context to spawn timer!");
        return 0;
    }
    if (IsPulseDialing() || OptionsInternational == 0 || (SpecificHardwareBitmask & 2) == 0)
        return 0;
    m_HookOffTimer.Cancel();
    DEV_TRACE(0, "Run Australian Timer...");
    m_HookOffTimer.Set(kHookOffTimerDue, &HookOffTimerExpired, this);
    return 1;
}

void BasicUsbDevice::CancelHookOffTimer() {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        DEV_TRACE(0, "ERROR: Bad context to cancel timer!");
        return;
    }
    if (m_HookOffTimer.Cancel()) DEV_TRACE(0, "Cancelling running Australian Timer!");
}

// The context is the device given to Set, so the device has to outlive a pending timer. Only the
// DC bit is cleared; the hook bits and the dummy load stay.
void BasicUsbDevice::HookOffTimerExpired(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<BasicUsbDevice*>(context);
    g_DriverChannel.Print("AustralianTimer expired");
    self->m_IoQueue.OutBits(SGS7554_GPIO_OUT, 0, kDcBit);
}
