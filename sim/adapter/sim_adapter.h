// The simulated USB telephone adapter behind the bus: descriptors, the
// registers of adapter_registers.h, GPIO pins, the codec with its DAC and ADC
// FIFOs running at the codec rate x (1 + ppm), isochronous audio on the codec
// port, interrupt reports. The telephone and the line reach it through
// AdapterWorld. Decisions are on this folder's README.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/usb/usb_back_end.h"
#include "sim/adapter/adapter_registers.h"
#include "sim/card/wav_writer.h"

namespace mirel::sim {

// What is plugged into the adapter's jacks.
class AdapterWorld {
  public:
    virtual ~AdapterWorld() = default;
    // GPIO_STATUS as the pins read now, given the outputs.
    virtual uint16_t InputPins(uint16_t gpioOut) = 0;
    // One millisecond has passed; outputs as the adapter drives them.
    virtual void Tick(uint16_t gpioOut) = 0;
    // n codec samples for the ADC; the DAC's n samples (those the codec
    // played in the same period, silence while the DAC is not running).
    virtual void Audio(const int16_t* dac, int16_t* adc, uint32_t n, uint32_t rate) = 0;
};

class SimAdapter final : public mirel::usb::UsbBackEnd {
  public:
    SimAdapter();
    ~SimAdapter() override;

    // ---- Identity (before plugging) ----
    void SetIds(uint16_t vendor, uint16_t product) { vendor_ = vendor, product_ = product; }
    void SetRevision(uint16_t revision) { regs_[reg::kRevision] = revision; }
    // Codec clock offset in parts per million (may be negative).
    void SetPpm(int32_t ppm) { ppm_ = ppm; }
    void SetWorld(AdapterWorld* world) { world_ = world; }
    // Records what the DAC plays (16-bit mono at the codec rate).
    bool RecordDac(const std::string& path);
    void StopDacRecording() { dacWav_.Close(); }

    // ---- State for tests ----
    uint16_t Register(uint8_t r) const { return r < reg::kCount ? regs_[r] : 0; }
    uint16_t GpioStatus() const;
    uint32_t CodecRate() const;
    struct Counters {
        uint64_t dacPlayed = 0;  // samples clocked out of the DAC FIFO
        uint64_t adcMade = 0;    // samples the ADC made
        uint64_t adcSent = 0;    // samples sent in IN packets
        uint32_t underruns = 0;
        uint32_t overruns = 0;     // DAC bytes that did not fit
        uint32_t adcOverruns = 0;  // ADC samples lost for want of IN packets
        uint32_t reports = 0;
        uint32_t badRequests = 0;
    };
    const Counters& GetCounters() const { return counters_; }
    uint32_t DacLevel() const { return static_cast<uint32_t>(dac_.size()); }
    bool DacRunning() const { return dacRunning_; }
    void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    // ---- UsbBackEnd ----
    std::vector<uint8_t> DeviceDescriptor() const override;
    std::vector<uint8_t> ConfigurationDescriptor() const override;
    void BeginFrame(uint32_t frame) override;
    void EndFrame(uint32_t frame) override;
    mirel::usb::Handshake Control(const USB_SETUP_PACKET& setup, uint8_t* data,
                                  uint32_t* actual) override;
    mirel::usb::Handshake SetConfiguration(uint8_t value) override;
    mirel::usb::Handshake SetInterface(uint8_t interface_number, uint8_t alternate) override;
    mirel::usb::Handshake In(uint8_t endpoint, uint8_t* data, uint32_t max,
                             uint32_t* actual) override;
    mirel::usb::Handshake Out(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
    void IsoMissed(uint8_t endpoint) override;
    void FrameLength(uint32_t bitTimes) override { frameLength_ = bitTimes; }
    bool TakeRemoteWakeup() override;

  private:
    void Log(const std::string& line);
    void WriteRegister(uint8_t r, uint16_t value);
    void RunCodec();
    uint16_t FifoLevelFlags() const;
    void QueueReport(uint16_t events);
    uint32_t LowLimit() const { return (regs_[reg::kFifoCtrlLow] >> 8) & 0x7F; }
    uint32_t HighLimit() const { return (regs_[reg::kFifoCtrlHi] >> 8) & 0x7F; }
    uint32_t StartLevel() const;
    bool SwapBytes() const { return (regs_[reg::kFifoCtrlLow] & 0x8000) == 0; }

    uint16_t vendor_ = 0x0483;
    uint16_t product_ = 0x7554;
    int32_t ppm_ = 0;
    AdapterWorld* world_ = nullptr;
    uint16_t regs_[reg::kCount] = {};
    uint16_t controlWords_[4] = {};
    uint8_t configuration_ = 0;
    uint8_t alternate_ = 0;
    bool remoteWakeArmed_ = false;
    bool remoteWakePending_ = false;

    // Codec clock: time and samples made up to the current frame (time in
    // bit times of the frame clock, 12000 a millisecond).
    uint32_t frameLength_ = 12000;
    uint64_t codecBitTimes_ = 0;
    uint64_t codecSamples_ = 0;
    uint32_t periodCount_ = 0;

    std::deque<int16_t> dac_;
    bool dacRunning_ = false;
    std::deque<int16_t> adc_;
    uint32_t voiceInBytes_ = 0;
    uint64_t voiceSamples_ = 0;
    std::vector<int16_t> dacBlock_;
    std::vector<int16_t> adcBlock_;

    uint16_t lastStatus_ = 0;
    uint16_t lastLevelFlags_ = 0;
    uint16_t latchedEvents_ = 0;
    std::deque<uint32_t> reports_;

    WavWriter dacWav_;
    Counters counters_;
    std::function<void(const std::string&)> log_;
};

}  // namespace mirel::sim
