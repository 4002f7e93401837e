// The codecs behind the ST7554's two serial ports, as the channels and the
// device see them: FIFO limits, FIFO interrupt mask and period counter, the
// translation of the report's FIFO bits, power, sample rate, gains through
// the codec control word, and which codec is fitted (ST7550 or ST75951).
// Every register access goes through the register queue.
//
// The operations are virtual in one order for all classes; the plain
// KCodecInterface does nothing and answers 0.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/io_queue.h"

// FIFO flags, the channels' vocabulary.
constexpr ULONG CODEC_FIFO_ABOVE_LOW = 0x01;
constexpr ULONG CODEC_FIFO_OVERRUN = 0x02;
constexpr ULONG CODEC_FIFO_UNDERRUN = 0x04;
constexpr ULONG CODEC_FIFO_PERIOD = 0x08;
constexpr ULONG CODEC_FIFO_ABOVE_HIGH = 0x10;

// Port types.
constexpr ULONG CODEC_PORT_MODEM = 1;
constexpr ULONG CODEC_PORT_VOICE = 2;

// PGA indexes and the value of an unset range.
constexpr ULONG PGA_RX = 0;
constexpr ULONG PGA_TX = 1;
constexpr LONG PGA_UNSET = 2048;

// The GPIO_OUT bit that puts the telephone on the adapter.
constexpr ULONG CODEC_CONNECTION_BIT = 0x1000;

class KPGAGainRange : public SDPoolObject {
  public:
    KPGAGainRange();
    virtual ~KPGAGainRange() = default;

    // Sets the range of index 0 or 1 when it is acceptable (|min|, |max| and
    // step below 1024, step not negative, max - min at least step); FALSE
    // and nothing changed otherwise.
    BOOLEAN SetPGARange(ULONG index, LONG min, LONG max, LONG step);
    BOOLEAN IsPGAValueInRange(ULONG index, LONG value) const;
    // Bits 0-9 |min|, 10 min negative, 11-20 |max|, 21 max negative, 22-31 step.
    static ULONG PackRange(LONG min, LONG max, LONG step);

  protected:
    struct Range {
        ULONG Word;
        LONG Max;
        LONG Min;
        LONG Step;
    };
    Range m_Range[2];
};

// The codec FIFO's low and high limits a channel sets for its sample rate.
struct FifoLimits {
    ULONG low;
    ULONG high;
};
FifoLimits FifoLimitsForRate(ULONG rate);

class KCodecInterface : public KPGAGainRange {
  public:
    KCodecInterface(IOQueue* queue, ULONG portType, const char* traceName = "KCodecInterface");
    ~KCodecInterface() override = default;
    KCodecInterface(const KCodecInterface&) = delete;
    KCodecInterface& operator=(const KCodecInterface&) = delete;

    virtual ULONG GetRangeWord(ULONG index);
    virtual LONG GetPGAValue(ULONG index);
    virtual ULONG SetPGAValue(ULONG index, LONG value);
    virtual BOOLEAN SetRate(ULONG rate, ULONG gainFlags);
    virtual void SetFifoLimits(ULONG low, ULONG high);
    virtual void SetPTCPeriod(ULONG ms);
    virtual void SetFIFOInterruptsMask(ULONG flags);
    virtual ULONG BytesPerSample();
    virtual ULONG CodecId();
    virtual ULONG TranslateInterruptFlags(ULONG raw);
    virtual void SetRHOM(BOOLEAN on);
    virtual void Power(BOOLEAN on);
    virtual void Detect(BOOLEAN cancel, BOOLEAN force7550);
    virtual const char* GetName();
    virtual ULONG WriteControlWord(ULONG index, ULONG value);
    virtual ULONG ReadControlWord(ULONG index);
    virtual void SetDeviceGone(BOOLEAN gone);
    virtual void SetControlBit1();
    virtual void ClearControlBit1();

    ULONG PortType() const { return m_PortType; }
    ULONG Rate() const { return m_Rate; }
    bool DeviceGone() const { return m_bDeviceGone != 0; }
    IOQueue* Queue() const { return m_Queue; }

    cTraceChannel m_Trace;

  protected:
    IOQueue* m_Queue;
    ULONG m_PortType;
    std::atomic<ULONG> m_bDeviceGone{0};
    ULONG m_Model = 1;  // 1 ST7550, 0 ST75951
    ULONG m_Rate = 0;
};

// What both serial ports of the ST7554 have in common: FIFO limits, mask,
// flags, RHOM and power.
class KSt7554CodecInterface : public KCodecInterface {
  public:
    using KCodecInterface::KCodecInterface;

    ULONG GetRangeWord(ULONG index) override;
    void SetFifoLimits(ULONG low, ULONG high) override;
    void SetFIFOInterruptsMask(ULONG flags) override;
    ULONG TranslateInterruptFlags(ULONG raw) override;
    void SetRHOM(BOOLEAN on) override;
    void Power(BOOLEAN on) override;
    void SetDeviceGone(BOOLEAN gone) override;
};

// The telephone codec on port type 1: 16-bit samples, its control words in
// register 23.
class K7550CodecInterface : public KSt7554CodecInterface {
  public:
    K7550CodecInterface(IOQueue* queue, ULONG portType);

    LONG GetPGAValue(ULONG index) override;
    ULONG SetPGAValue(ULONG index, LONG value) override;
    BOOLEAN SetRate(ULONG rate, ULONG gainFlags) override;
    void SetPTCPeriod(ULONG ms) override;
    ULONG BytesPerSample() override { return 2; }
    ULONG CodecId() override { return 1; }
    void Power(BOOLEAN on) override;
    void Detect(BOOLEAN cancel, BOOLEAN force7550) override;
    const char* GetName() override { return m_Model ? "ST7550" : "ST75951"; }
    ULONG WriteControlWord(ULONG index, ULONG value) override;
    ULONG ReadControlWord(ULONG index) override;
    void SetControlBit1() override;
    void ClearControlBit1() override;

    // The phone-connection bit of GPIO_OUT goes into setMask when, for an
    // ST7550, a and b hold, or, for an ST75951, a holds and b does not;
    // otherwise into clearMask.
    void AdjustConnectionBit(bool a, bool b, ULONG* setMask, ULONG* clearMask) const;

    bool IsSt7550() const { return m_Model != 0; }
    USHORT Shadow() const { return m_Shadow; }
    // Bit 1 of GPIO_STATUS as it was at detection.
    ULONG StatusBit1() const { return m_StatusBit1; }

  private:
    USHORT m_Shadow = 0;
    ULONG m_StatusBit1 = 0;
};

// The voice port (port type 2): 8-bit samples at 8000 a second.
class KVoiceCodecInterface : public KSt7554CodecInterface {
  public:
    explicit KVoiceCodecInterface(IOQueue* queue, ULONG portType = CODEC_PORT_VOICE)
        : KSt7554CodecInterface(queue, portType, "KVoiceCodecInterface") {}

    BOOLEAN SetRate(ULONG rate, ULONG gainFlags) override;
    void SetPTCPeriod(ULONG ms) override;
    ULONG BytesPerSample() override { return 1; }
    ULONG CodecId() override { return 3; }
    void Detect(BOOLEAN cancel, BOOLEAN force7550) override;
    const char* GetName() override { return "Unknown"; }
};
