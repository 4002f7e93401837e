/*
 * Turns what the channels and the device ask of a codec into writes to the ST7554's registers, and
 * the FIFO bits of its reports back into flags. Both serial ports share the FIFO registers, so a
 * port takes the queue's mirror of the register, replaces its own bits and writes the whole word
 * back. Detection decides which telephone codec is fitted, and that choice sets the layout of
 * later control words. The telephone codec's gains and rate live in a shadow of control word 0,
 * from which gains are read back. A rate has to be set before the period counter, which is
 * computed from it.
 */
#include "drivers/jxusbvip/device/codec_interface.h"

namespace {

// FIFO flag -> its bit in the report and in FIFO_MASK, per port type.
struct FlagBits {
    ULONG flag;
    ULONG port1;
    ULONG port2;
};
constexpr FlagBits kFlagBits[] = {
    {CODEC_FIFO_ABOVE_LOW, 0x0010, 0x0001},  {CODEC_FIFO_OVERRUN, 0x0020, 0x0002},
    {CODEC_FIFO_UNDERRUN, 0x0040, 0x0004},   {CODEC_FIFO_PERIOD, 0x0080, 0x0008},
    {CODEC_FIFO_ABOVE_HIGH, 0x1000, 0x0100},
};

// Anything but the modem port gets the voice column, so callers check the port type first. Flags
// 0x09 become 0x0090 on the modem port and 0x0009 on the voice port.
ULONG PortBits(ULONG portType, ULONG flags) {
    ULONG bits = 0;
    for (const FlagBits& b : kFlagBits) {
        if (flags & b.flag) bits |= portType == CODEC_PORT_MODEM ? b.port1 : b.port2;
    }
    return bits;
}

// The limits are 7-bit fields; a larger value would spill into the bit above, which SetRHOM uses
// in the high limit's register.
constexpr ULONG kFifoLimitMax = 127;
// Exclusive, so that a magnitude fits the 10 bits PackRange gives it.
constexpr ULONG kRangeLimit = 1024;

// Control word 0 by rate.
constexpr USHORT kWord8000 = 0x3C8;
constexpr USHORT kWord9600 = 0x3C0;
constexpr USHORT kWord16000 = 0x3F0;
// The three rate words above have the Tx bit set and the Rx bit clear, which GetPGAValue reads as
// a gain of 0 for both directions.
constexpr USHORT kRxGainBit = 0x04;
constexpr USHORT kTxGainBit = 0x40;
constexpr USHORT kControlBit1 = 0x02;
constexpr LONG kRxGain = 60;
constexpr LONG kTxGain = -60;

// ST75951 control words: the index in bits 12-13, bit 15 asks for a read.
constexpr ULONG kSt75951BadBits = 0xB000;
// The complement of the bad bits: it clears 12, 13 and 15 and lets bit 14 through.
constexpr ULONG kSt75951ValueMask = 0x4FFF;
constexpr ULONG kSt75951ReadBit = 0x8000;
constexpr ULONG kSt75951MaxIndex = 3;

constexpr USHORT kStatusSt75951 = 0x4000;

}  // namespace

// ---- KPGAGainRange ----

KPGAGainRange::KPGAGainRange() {
    // An unset range has 2048 as both minimum and maximum. That lies beyond any limit SetPGARange
    // accepts, so ordinary gain values fail the range check.
    for (Range& r : m_Range) r = {static_cast<ULONG>(PGA_UNSET), PGA_UNSET, PGA_UNSET, PGA_UNSET};
}

// Sign and magnitude rather than two's complement. The range -60 to 0 with step 60 gives 0x3C,
// plus 0x400 for the negative minimum, plus 60 shifted by 22, together 0x0F00043C.
ULONG KPGAGainRange::PackRange(LONG min, LONG max, LONG step) {
    const ULONG absMin = static_cast<ULONG>(min < 0 ? -min : min);
    const ULONG absMax = static_cast<ULONG>(max < 0 ? -max : max);
    return (absMin & 0x3FF) | (min < 0 ? 1u << 10 : 0) | (absMax & 0x3FF) << 11 |
           (max < 0 ? 1u << 21 : 0) | (static_cast<ULONG>(step) & 0x3FF) << 22;
}

BOOLEAN KPGAGainRange::SetPGARange(ULONG index, LONG min, LONG max, LONG step) {
    if (index > PGA_TX) return FALSE;
    const LONG limit = static_cast<LONG>(kRangeLimit);
    // The limits are tested before the subtraction, so max - min stays small and can't overflow. A
    // step as large as the whole span is allowed: 0 to 60 with step 60 passes and gives two
    // positions.
    if (min <= -limit || min >= limit || max <= -limit || max >= limit || step < 0 ||
        step >= limit || max < min || max - min < step)
        return FALSE;
    m_Range[index] = {PackRange(min, max, step), max, min, step};
    return TRUE;
}

BOOLEAN KPGAGainRange::IsPGAValueInRange(ULONG index, LONG value) const {
    if (index > PGA_TX) return FALSE;
    return m_Range[index].Min <= value && value <= m_Range[index].Max ? TRUE : FALSE;
}

// ---- KCodecInterface: nothing, answers 0 ----

KCodecInterface::KCodecInterface(IOQueue* queue, ULONG portType, const char* traceName)
    : m_Trace(traceName), m_Queue(queue), m_PortType(portType) {}

ULONG KCodecInterface::GetRangeWord(ULONG) {
    return 0;
}
LONG KCodecInterface::GetPGAValue(ULONG) {
    return PGA_UNSET;
}
ULONG KCodecInterface::SetPGAValue(ULONG, LONG) {
    return 0;
}
BOOLEAN KCodecInterface::SetRate(ULONG, ULONG) {
    return FALSE;
}
// Rates not listed get 80 for both limits. All the values here are below the 127 at which
// SetFifoLimits cuts off.
FifoLimits FifoLimitsForRate(ULONG rate) {
    switch (rate) {
        case 8000:
            return {32, 62};
        case 9600:
            return {32, 58};
        case 16000:
            return {14, 46};
        default:
            return {80, 80};
    }
}

void KCodecInterface::SetFifoLimits(ULONG, ULONG) {}
void KCodecInterface::SetPTCPeriod(ULONG) {}
void KCodecInterface::SetFIFOInterruptsMask(ULONG) {}
ULONG KCodecInterface::BytesPerSample() {
    return 0;
}
ULONG KCodecInterface::CodecId() {
    return 0;
}
ULONG KCodecInterface::TranslateInterruptFlags(ULONG) {
    return 0;
}
void KCodecInterface::SetRHOM(BOOLEAN) {}
void KCodecInterface::Power(BOOLEAN) {}
void KCodecInterface::Detect(BOOLEAN, BOOLEAN) {}
const char* KCodecInterface::GetName() {
    return "";
}
ULONG KCodecInterface::WriteControlWord(ULONG, ULONG) {
    return 0;
}
ULONG KCodecInterface::ReadControlWord(ULONG) {
    return 0;
}
void KCodecInterface::SetDeviceGone(BOOLEAN) {}
void KCodecInterface::SetControlBit1() {}
void KCodecInterface::ClearControlBit1() {}

// ---- KSt7554CodecInterface ----

ULONG KSt7554CodecInterface::GetRangeWord(ULONG index) {
    return index <= PGA_TX ? m_Range[index].Word : 0;
}

// The modem port has bits 8-14 and the voice port bits 0-6. The masks also keep bits 15 and 7, so
// setting limits does not undo SetRHOM. With a mirror of 0x0020, a modem limit of 32 gives 0x2020.
void KSt7554CodecInterface::SetFifoLimits(ULONG low, ULONG high) {
    if (low > kFifoLimitMax) low = kFifoLimitMax;
    if (high > kFifoLimitMax) high = kFifoLimitMax;
    const ULONG lowReg = SGS7554_FIFO_CTRL_LOW;
    const ULONG highReg = SGS7554_FIFO_CTRL_HI;
    if (m_PortType == CODEC_PORT_MODEM) {
        m_Queue->Out(lowReg, static_cast<USHORT>((m_Queue->Mirror(lowReg) & 0x80FF) | low << 8));
        m_Queue->Out(highReg, static_cast<USHORT>((m_Queue->Mirror(highReg) & 0x80FF) | high << 8));
    } else if (m_PortType == CODEC_PORT_VOICE) {
        m_Queue->Out(lowReg, static_cast<USHORT>((m_Queue->Mirror(lowReg) & 0xFF80) | low));
        m_Queue->Out(highReg, static_cast<USHORT>((m_Queue->Mirror(highReg) & 0xFF80) | high));
    }
}

void KSt7554CodecInterface::SetFIFOInterruptsMask(ULONG flags) {
    // The port's flags are replaced, not added to: a flag missing from the call is switched off.
    // With a mirror of 0x0009, flag 0x01 on the modem port writes 0x0019 and leaves the voice
    // port's two bits as they were.
    const USHORT mirror = m_Queue->Mirror(SGS7554_FIFO_MASK);
    USHORT value;
    if (m_PortType == CODEC_PORT_MODEM)
        value = static_cast<USHORT>((mirror & 0xEF0F) | PortBits(m_PortType, flags));
    else if (m_PortType == CODEC_PORT_VOICE)
        value = static_cast<USHORT>((mirror & 0xFEF0) | PortBits(m_PortType, flags));
    else
        return;
    TRACE_CH(g_DriverChannel, 1, "FIFOInterruptsMask - %X", static_cast<unsigned>(value));
    m_Queue->Out(SGS7554_FIFO_MASK, value);
}

// The reverse of PortBits. Bits of the other port are ignored: raw 0x0021 is an overrun (0x02) for
// the modem port and above low (0x01) for the voice port.
ULONG KSt7554CodecInterface::TranslateInterruptFlags(ULONG raw) {
    if (m_PortType != CODEC_PORT_MODEM && m_PortType != CODEC_PORT_VOICE) return 0;
    ULONG flags = 0;
    for (const FlagBits& b : kFlagBits) {
        if (raw & (m_PortType == CODEC_PORT_MODEM ? b.port1 : b.port2)) flags |= b.flag;
    }
    return flags;
}

void KSt7554CodecInterface::SetRHOM(BOOLEAN on) {
    const USHORT bit = m_PortType == CODEC_PORT_MODEM   ? 0x8000
                       : m_PortType == CODEC_PORT_VOICE ? 0x80
                                                        : 0;
    if (bit == 0) return;
    const USHORT mirror = m_Queue->Mirror(SGS7554_FIFO_CTRL_HI);
    m_Queue->Out(SGS7554_FIFO_CTRL_HI, static_cast<USHORT>(on ? (mirror | bit) : (mirror & ~bit)));
}

void KSt7554CodecInterface::Power(BOOLEAN on) {
    if (m_PortType == CODEC_PORT_MODEM) {
        // Replaces the two lowest bits and keeps the rest. The voice port, below, writes its
        // control register whole and needs no mirror.
        const USHORT mirror = m_Queue->Mirror(SGS7554_AFE_POWER);
        m_Queue->Out(SGS7554_AFE_POWER, static_cast<USHORT>((mirror & ~0x3u) | (on ? 1u : 0u)),
                     IOQ_FORCE);
    } else if (m_PortType == CODEC_PORT_VOICE) {
        m_Queue->Out(SGS7554_SSI_CTRL, on ? 33 : 0, IOQ_FORCE);
    }
}

void KSt7554CodecInterface::SetDeviceGone(BOOLEAN gone) {
    m_bDeviceGone = gone ? 1 : 0;
}

// ---- K7550CodecInterface ----

K7550CodecInterface::K7550CodecInterface(IOQueue* queue, ULONG portType)
    : KSt7554CodecInterface(queue, portType, "K7550CodecInterface") {
    // In both ranges the step equals the span, so each gain has two positions, matching the single
    // bit it has in the control word.
    SetPGARange(PGA_RX, 0, kRxGain, kRxGain);
    SetPGARange(PGA_TX, kTxGain, 0, -kTxGain);
}

// Answers from the shadow, without a register read. The Tx bit works the other way round from Rx:
// set means 0 and clear means -60. Before the first SetRate or SetPGAValue the shadow is 0, so Tx
// reads as -60.
LONG K7550CodecInterface::GetPGAValue(ULONG index) {
    if (index == PGA_RX) return (m_Shadow & kRxGainBit) ? kRxGain : 0;
    if (index == PGA_TX) return (m_Shadow & kTxGainBit) ? 0 : kTxGain;
    return PGA_UNSET;
}

ULONG K7550CodecInterface::SetPGAValue(ULONG index, LONG value) {
    if (index > PGA_TX) return 0;
    TRACE_CH(m_Trace, 2, "K7550CodecInterface::SetPGAValue(%s, %d)", index == PGA_RX ? "Rx" : "Tx",
             static_cast<int>(value));
    // Any value inside the range is accepted and then falls to one of the two positions: Rx 30
    // sets the bit and reads back as 60, Tx -30 clears its bit and reads back as -60.
    if (!IsPGAValueInRange(index, value)) return 0;
    if (index == PGA_RX)
        m_Shadow =
            static_cast<USHORT>(value != 0 ? (m_Shadow | kRxGainBit) : (m_Shadow & ~kRxGainBit));
    else
        m_Shadow =
            static_cast<USHORT>(value == 0 ? (m_Shadow | kTxGainBit) : (m_Shadow & ~kTxGainBit));
    // With the device gone the shadow keeps the new gain but nothing is written, and the answer is
    // 0 as for a refused value.
    if (m_bDeviceGone) return 0;
    const ULONG result = WriteControlWord(0, m_Shadow);
    TRACE_CH(m_Trace, 0, "K7550CodecInterface::WriteControlWord(0,%x) returns %d",
             static_cast<unsigned>(m_Shadow), static_cast<int>(result));
    return result;
}

BOOLEAN K7550CodecInterface::SetRate(ULONG rate, ULONG gainFlags) {
    if (m_PortType != CODEC_PORT_MODEM) return FALSE;
    USHORT word;
    switch (rate) {
        case 8000:
            word = kWord8000;
            break;
        case 9600:
            word = kWord9600;
            break;
        case 16000:
            word = kWord16000;
            break;
        default:
            // An unknown rate clears m_Rate but leaves the shadow and the codec as they were.
            m_Rate = 0;
            return FALSE;
    }
    // The word is built anew from the rate, so gains set earlier are replaced by what these flags
    // say. 8000 with both flags turns 0x3C8 into 0x38C: Tx -60 and Rx 60.
    if (gainFlags & 0x01) word = static_cast<USHORT>(word & ~kTxGainBit);
    if (gainFlags & 0x02) word = static_cast<USHORT>(word | kRxGainBit);
    m_Shadow = word;
    m_Rate = rate;
    if (!m_bDeviceGone) WriteControlWord(0, m_Shadow);
    return TRUE;
}

namespace {
// The period in samples less one: 10 ms at 9600 is 96 samples, so 95. The product is formed in 64
// bits so that a long period can't overflow it. A period of 0 gives 0 instead of wrapping below
// zero.
USHORT PeriodCount(ULONG ms, ULONG rate) {
    return ms == 0 ? 0 : static_cast<USHORT>(static_cast<uint64_t>(ms) * rate / 1000 - 1);
}
}  // namespace

void K7550CodecInterface::SetPTCPeriod(ULONG ms) {
    TRACE_CH(m_Trace, 0, "K7550CodecInterface::SetPTCPeriod(%d)", static_cast<int>(ms));
    // Uses the rate stored by the last successful SetRate, so a change of rate needs the period
    // set again.
    m_Queue->Out(SGS7554_AFE_COUNTER, PeriodCount(ms, m_Rate), IOQ_FORCE | IOQ_NO_READBACK);
}

void K7550CodecInterface::Power(BOOLEAN on) {
    if (m_bDeviceGone) return;
    KSt7554CodecInterface::Power(on);
    // An ST75951 gets control word 0 again after power on. It is written directly, so m_Shadow and
    // m_Rate keep their values.
    if (on && !m_Model) WriteControlWord(0, kWord9600);
}

void K7550CodecInterface::Detect(BOOLEAN cancel, BOOLEAN force7550) {
    if (m_PortType == CODEC_PORT_MODEM) {
        if (cancel) {
            TRACE_CH(m_Trace, 0, "Codec detection cancelled...");
            // A cancelled detection reads no status; the caller's flag alone picks the codec.
            m_Model = force7550 ? 1 : 0;
            TRACE_CH(m_Trace, 0, "%s", m_Model ? "Codec 7550 forced..." : "Codec 75951 forced...");
        } else {
            // The read is queued, and Complete comes before the mirror is looked at, so that the
            // decision rests on the fresh status.
            m_Queue->In(SGS7554_GPIO_STATUS);
            m_Queue->Complete();
            m_Model = (m_Queue->Mirror(SGS7554_GPIO_STATUS) & kStatusSt75951) ? 0 : 1;
            TRACE_CH(m_Trace, 0, "%s",
                     m_Model ? "Codec 7550 detected..." : "Codec 75951 detected...");
        }
        m_StatusBit1 = m_Queue->Mirror(SGS7554_GPIO_STATUS) & 0x02;
        // m_Model must be settled by now, because WriteControlWord formats its words by it.
        if (m_Model) {
            m_Queue->Out(SGS7554_AFE_POWER, 1, IOQ_FORCE);
            WriteControlWord(0, kWord9600);
        } else {
            m_Queue->Out(SGS7554_AFE_POWER, 3, IOQ_FORCE | IOQ_NO_READBACK);
            // Goes out as 0x3050, index 3 in the upper bits and 80 below. Both control words are
            // sent while the power register holds 3; after them it is set to 2.
            WriteControlWord(3, 80);
            WriteControlWord(0, kWord9600);
            m_Queue->Out(SGS7554_AFE_POWER, 2, IOQ_FORCE);
        }
        m_Queue->Out(SGS7554_GPIO_INV, 2, IOQ_FORCE);
    }
    m_Queue->Complete();
}

// An ST7550 has a single control word, so index is ignored and the value goes out as it is. For an
// ST75951 stray index or read bits are removed first: 0x13C0 for index 0 is sent as 0x03C0. The
// answer 1 means the word was handed to the queue, 0 that the index was too high.
ULONG K7550CodecInterface::WriteControlWord(ULONG index, ULONG value) {
    if (!m_Model) {
        if (index > kSt75951MaxIndex) return 0;
        if (value & kSt75951BadBits) {
            const ULONG corrected = value & kSt75951ValueMask;
            TRACE_CH(m_Trace, 0, "ERROR: Incorrect ControlWord value %lX. Corrected to %lX",
                     static_cast<unsigned long>(value), static_cast<unsigned long>(corrected));
            value = corrected;
        }
        value |= index << 12;
    }
    m_Queue->Out(SGS7554_CODEC_CONTROL, static_cast<USHORT>(value), IOQ_FORCE | IOQ_NO_READBACK);
    return 1;
}

ULONG K7550CodecInterface::ReadControlWord(ULONG index) {
    if (m_Model) {
        m_Queue->In(SGS7554_CODEC_CONTROL);
        return m_Queue->Mirror(SGS7554_CODEC_CONTROL);
    }
    if (index > kSt75951MaxIndex) return 0;
    // An ST75951 is read by writing: index 1 sends 0x9000, the read bit with the index. The reply
    // is taken from the mirror after Complete, less the index and read bits. Unlike an ordinary
    // control write, this one leaves out IOQ_NO_READBACK.
    m_Queue->Out(SGS7554_CODEC_CONTROL, static_cast<USHORT>(index << 12 | kSt75951ReadBit),
                 IOQ_FORCE);
    m_Queue->Complete();
    return m_Queue->Mirror(SGS7554_CODEC_CONTROL) & kSt75951ValueMask;
}

void K7550CodecInterface::SetControlBit1() {
    // The bit is not stored in m_Shadow, so a later gain or rate change sends the word without it.
    WriteControlWord(0, m_Shadow | kControlBit1);
}

void K7550CodecInterface::ClearControlBit1() {
    WriteControlWord(0, m_Shadow & ~static_cast<ULONG>(kControlBit1));
}

void K7550CodecInterface::AdjustConnectionBit(bool a, bool b, ULONG* setMask,
                                              ULONG* clearMask) const {
    // Input b counts the opposite way on the two codecs. The bit is added to one of the masks and
    // their other bits stay, so a caller can collect several changes before writing GPIO_OUT.
    const bool connect = m_Model ? (a && b) : (a && !b);
    if (connect)
        *setMask |= CODEC_CONNECTION_BIT;
    else
        *clearMask |= CODEC_CONNECTION_BIT;
}

// ---- KVoiceCodecInterface ----

BOOLEAN KVoiceCodecInterface::SetRate(ULONG rate, ULONG) {
    // The voice port runs at 8000 and nothing else; another rate stores 0 and is refused. The gain
    // flags have no effect here.
    m_Rate = rate == 8000 ? rate : 0;
    return m_Rate != 0 ? TRUE : FALSE;
}

void KVoiceCodecInterface::SetPTCPeriod(ULONG ms) {
    // The same count as for the telephone codec but in the voice port's own counter register: 10
    // ms at 8000 gives 79.
    m_Queue->Out(SGS7554_SSI_COUNTER, PeriodCount(ms, m_Rate), IOQ_FORCE | IOQ_NO_READBACK);
}

void KVoiceCodecInterface::Detect(BOOLEAN, BOOLEAN) {
    // Writes the same 0 as Power does for off, so the port stays off after detection until Power
    // turns it on. There is no codec to tell apart here, so both arguments are ignored.
    if (m_PortType == CODEC_PORT_VOICE) m_Queue->Out(SGS7554_SSI_CTRL, 0, IOQ_FORCE);
    m_Queue->Complete();
}
