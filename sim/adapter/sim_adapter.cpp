/*
 * Models a USB telephone adapter one bus frame at a time. BeginFrame runs the codec, which drains
 * the DAC FIFO and fills the ADC FIFO; In and Out move packets between those FIFOs and the host;
 * EndFrame then compares pins, FIFO levels and latched events with the previous frame and queues
 * the interrupt reports that In hands out. Control gives the host access to regs_, the shared
 * state that sets codec rate, limits, masks and power. The isochronous endpoints answer only in an
 * alternate setting that lists them, so SetConfiguration and SetInterface must come first.
 */
#include "sim/adapter/sim_adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mirel::sim {

using mirel::usb::Handshake;

namespace {

// USB descriptors carry 16-bit fields low byte first: 0x0110 goes out as 0x10, 0x01.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Endpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t type, uint16_t size) {
    out.insert(out.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type});
    Put16(out, size);
    out.push_back(1);  // every frame
}

// The interface number is fixed at 0, as the four settings are alternates of one interface. The
// endpoints of an alternate must be appended right after it.
void Interface(std::vector<uint8_t>& out, uint8_t alternate, uint8_t endpoints) {
    out.insert(out.end(),
               {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, alternate, endpoints, 0xFF, 0, 0, 0});
}

constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kDirIn = 0x80;
constexpr uint16_t kVoiceBytesPerSecond = 8000;

}  // namespace

SimAdapter::SimAdapter() {
    regs_[reg::kRevision] = 0x200;
    // A normal frame at the top rate of 16000 makes about 16 samples, so these blocks need not
    // grow while running.
    dacBlock_.reserve(64);
    adcBlock_.reserve(64);
}

SimAdapter::~SimAdapter() = default;

void SimAdapter::Log(const std::string& line) {
    if (log_) log_(line);
}

// The recording takes the codec rate in force at this call, so the rate has to be set first.
bool SimAdapter::RecordDac(const std::string& path) {
    if (!dacWav_.Open(path, CodecRate())) {
        Log("adapter: cannot write DAC recording " + path);
        return false;
    }
    return true;
}

std::vector<uint8_t> SimAdapter::DeviceDescriptor() const {
    // The pieces below must add up to the announced 18 bytes: 2 + 2 + 4 + 2 + 2 + 2 + 4.
    std::vector<uint8_t> d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(d, 0x0110);
    d.insert(d.end(), {0xFF, 0, 0, 8});
    Put16(d, vendor_);
    Put16(d, product_);
    Put16(d, regs_[reg::kRevision]);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> SimAdapter::ConfigurationDescriptor() const {
    std::vector<uint8_t> c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0xA0, 50};
    const uint8_t iso = USB_ENDPOINT_TYPE_ISOCHRONOUS;
    const uint8_t intr = USB_ENDPOINT_TYPE_INTERRUPT;
    const uint16_t voice = 16;
    // Alternate 0: reports only; 1: the codec; 2: the voice port; 3: both.
    Interface(c, 0, 1);
    Endpoint(c, ep::kInterruptIn, intr, ep::kInterruptSize);
    Interface(c, 1, 3);
    Endpoint(c, ep::kInterruptIn, intr, ep::kInterruptSize);
    Endpoint(c, ep::kCodecOut, iso, ep::kIsoOutSize);
    Endpoint(c, ep::kCodecIn, iso, ep::kIsoInSize);
    Interface(c, 2, 3);
    Endpoint(c, ep::kInterruptIn, intr, ep::kInterruptSize);
    Endpoint(c, ep::kVoiceOut, iso, voice);
    Endpoint(c, ep::kVoiceIn, iso, voice);
    Interface(c, 3, 5);
    Endpoint(c, ep::kInterruptIn, intr, ep::kInterruptSize);
    Endpoint(c, ep::kCodecOut, iso, ep::kIsoOutSize);
    Endpoint(c, ep::kCodecIn, iso, ep::kIsoInSize);
    Endpoint(c, ep::kVoiceOut, iso, voice);
    Endpoint(c, ep::kVoiceIn, iso, voice);
    // The total length is known only now: 9 bytes of header, 4 interfaces of 9 and 12 endpoints of
    // 7 make 129, stored as 0x81, 0x00.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

uint32_t SimAdapter::CodecRate() const {
    switch (controlWords_[0] & codec::kRateMask) {
        case codec::kRate8000:
            return 8000;
        case codec::kRate16000:
            return 16000;
        default:
            return 9600;
    }
}

uint16_t SimAdapter::GpioStatus() const {
    return world_ ? world_->InputPins(regs_[reg::kGpioOut]) : gpio_in::kOnHook;
}

// Samples that must be queued before the DAC starts: the middle of the two limits, rounded up.
// Limits 16 and 47 give (16 + 47 + 1) / 2 = 32. With both limits 0 the result is raised to 1,
// since a level of 0 would start the DAC on an empty FIFO and underrun at once.
uint32_t SimAdapter::StartLevel() const {
    uint32_t mid = (LowLimit() + HighLimit() + 1) / 2;
    return mid ? mid : 1;
}

// A level equal to a limit is not above it: with a low limit of 16, 16 queued samples leave the
// flag clear and 17 set it.
uint16_t SimAdapter::FifoLevelFlags() const {
    uint16_t flags = 0;
    const uint32_t level = static_cast<uint32_t>(dac_.size());
    if (level > LowLimit()) flags |= fifo::kAboveLow;
    if (level > HighLimit()) flags |= fifo::kAboveHigh;
    return flags;
}

void SimAdapter::WriteRegister(uint8_t r, uint16_t value) {
    if (r == reg::kControlWord) {
        // One register fronts four 12-bit control words, picked by bits 12 and 13. Writing 0x1005
        // stores 0x005 in word 1.
        const unsigned index = (value >> 12) & 3;
        // Bit 15 asks for a readback and stores nothing: after 0x9000 the register reads as word 1
        // with 0x1000 added.
        if (value & 0x8000) {
            regs_[r] = static_cast<uint16_t>(controlWords_[index] | (index << 12));
            return;
        }
        const uint32_t before = CodecRate();
        controlWords_[index] = value & 0x0FFF;
        regs_[r] = value;
        // The sample total is computed from the start of the clock at the current rate. Without
        // this restart, going from 16000 to 8000 after a second would compare about 8000 samples
        // with 16000 already made, and the unsigned difference in RunCodec would wrap.
        if (CodecRate() != before) {
            codecBitTimes_ = 0;
            codecSamples_ = 0;
        }
        return;
    }
    // Switching power bit 0 either way restarts the codec clock and the period count; a write that
    // leaves the bit as it was does not disturb them.
    if (r == reg::kAfePower && ((regs_[r] ^ value) & 1)) {
        codecBitTimes_ = 0;
        codecSamples_ = 0;
        periodCount_ = 0;
    }
    regs_[r] = value;
}

// data needs room for 2 bytes on register and status reads and for up to wLength bytes on
// descriptor reads. A stalled request leaves data untouched and *actual at 0.
Handshake SimAdapter::Control(const USB_SETUP_PACKET& setup, uint8_t* data, uint32_t* actual) {
    *actual = 0;
    const bool in = (setup.bmRequestType & kDirIn) != 0;
    if ((setup.bmRequestType & kTypeMask) == kTypeVendor) {
        const uint8_t r = setup.bRequest & 0x7F;
        const bool read = (setup.bRequest & reg::kReadFlag) != 0;
        char line[96];
        // The direction bit and the read flag in bRequest must agree. A read needs room for the
        // 16-bit value; a write carries its value in wValue and must have no data stage.
        if (read != in || (read && !reg::Readable(r)) || (!read && !reg::Writable(r)) ||
            (read && setup.wLength < 2) || (!read && setup.wLength != 0)) {
            ++counters_.badRequests;
            std::snprintf(line, sizeof line,
                          "adapter: refused vendor request 0x%02X value 0x%04X length %u",
                          setup.bRequest, setup.wValue, setup.wLength);
            Log(line);
            return Handshake::Stall;
        }
        if (read) {
            // The pins are sampled at the moment of the read, not taken from regs_.
            const uint16_t v = r == reg::kGpioStatus ? GpioStatus() : regs_[r];
            data[0] = static_cast<uint8_t>(v & 0xFF);
            data[1] = static_cast<uint8_t>(v >> 8);
            *actual = 2;
        } else {
            WriteRegister(r, setup.wValue);
        }
        return Handshake::Ack;
    }
    if ((setup.bmRequestType & kTypeMask) != 0) {
        ++counters_.badRequests;
        Log("adapter: class request refused");
        return Handshake::Stall;
    }
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            std::vector<uint8_t> d;
            const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
            if (type == USB_DEVICE_DESCRIPTOR_TYPE)
                d = DeviceDescriptor();
            else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && (setup.wValue & 0xFF) == 0)
                d = ConfigurationDescriptor();
            else
                return Handshake::Stall;
            // A host may ask for less than the whole descriptor, for example the first 9 bytes of
            // the configuration to learn its total length of 129.
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(d.size()), setup.wLength);
            std::memcpy(data, d.data(), n);
            *actual = n;
            return Handshake::Ack;
        }
        case USB_REQUEST_GET_STATUS: {
            if (setup.wLength < 2) return Handshake::Stall;
            // Bit 1 of the device status is the remote wakeup setting.
            data[0] = remoteWakeArmed_ ? 2 : 0;
            data[1] = 0;
            *actual = 2;
            return Handshake::Ack;
        }
        case USB_REQUEST_SET_FEATURE:
        case USB_REQUEST_CLEAR_FEATURE:
            if ((setup.bmRequestType & 0x1F) == 0 && setup.wValue == USB_FEATURE_REMOTE_WAKEUP) {
                remoteWakeArmed_ = setup.bRequest == USB_REQUEST_SET_FEATURE;
                return Handshake::Ack;
            }
            // Recipient 2 is an endpoint. The halt feature is acknowledged without keeping any
            // state for it.
            if ((setup.bmRequestType & 0x1F) == 2 && setup.wValue == USB_FEATURE_ENDPOINT_STALL)
                return Handshake::Ack;
            return Handshake::Stall;
        default:
            ++counters_.badRequests;
            Log("adapter: standard request refused");
            return Handshake::Stall;
    }
}

Handshake SimAdapter::SetConfiguration(uint8_t value) {
    if (value > 1) return Handshake::Stall;
    configuration_ = value;
    // Choosing a configuration, even the current one, puts the interface back to alternate 0,
    // which closes the isochronous endpoints until SetInterface is called again.
    alternate_ = 0;
    return Handshake::Ack;
}

Handshake SimAdapter::SetInterface(uint8_t interface_number, uint8_t alternate) {
    if (configuration_ == 0 || interface_number != 0 || alternate > 3) return Handshake::Stall;
    alternate_ = alternate;
    return Handshake::Ack;
}

void SimAdapter::BeginFrame(uint32_t) {
    RunCodec();
}

// Runs the codec for one frame: works out how many samples fall into it, plays that many from the
// DAC FIFO, lets the world supply as many for the ADC, then counts them towards the period event.
void SimAdapter::RunCodec() {
    if ((regs_[reg::kAfePower] & 1) == 0) return;
    const uint32_t rate = CodecRate();
    codecBitTimes_ += frameLength_;
    // Samples made by the end of this frame at rate x (1 + ppm): 12000 bit
    // times a millisecond.
    const unsigned __int128 made = static_cast<unsigned __int128>(codecBitTimes_) * rate *
                                   static_cast<uint64_t>(1'000'000 + ppm_) /
                                   (static_cast<uint64_t>(12'000) * 1'000'000'000u);
    const uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(made) - codecSamples_);
    codecSamples_ = static_cast<uint64_t>(made);

    dacBlock_.assign(n, 0);
    if (dacRunning_) {
        uint32_t i = 0;
        for (; i < n && !dac_.empty(); ++i) {
            dacBlock_[i] = dac_.front();
            dac_.pop_front();
        }
        counters_.dacPlayed += n;
        // A FIFO that empties exactly on the last sample is no underrun. When it falls short, the
        // rest of the block stays silent and the DAC stops until EndFrame finds the start level
        // reached again.
        if (i < n) {
            ++counters_.underruns;
            latchedEvents_ |= fifo::kUnderrun;
            dacRunning_ = false;
        }
    }
    adcBlock_.assign(n, 0);
    if (world_) world_->Audio(dacBlock_.data(), adcBlock_.data(), n, rate);
    if (dacWav_.IsOpen()) dacWav_.Write(dacBlock_.data(), n);
    for (uint32_t i = 0; i < n; ++i) {
        // A full ADC FIFO keeps its older samples and drops the new ones.
        if (adc_.size() >= kAdcFifoSamples) {
            ++counters_.adcOverruns;
            continue;
        }
        adc_.push_back(adcBlock_[i]);
    }
    counters_.adcMade += n;
    const uint32_t period = regs_[reg::kAfeCounter];
    if (period != 0) {
        periodCount_ += n;
        // The period is the register value plus one: 79 at 8 samples a frame latches the event
        // every 10 frames. The remainder is kept so that the average spacing stays exact. A
        // register value of 0 turns the event off.
        if (periodCount_ >= period + 1) {
            periodCount_ %= period + 1;
            latchedEvents_ |= fifo::kPeriod;
        }
    }
}

Handshake SimAdapter::In(uint8_t endpoint, uint8_t* data, uint32_t max, uint32_t* actual) {
    *actual = 0;
    if (endpoint == ep::kInterruptIn) {
        if (reports_.empty()) return Handshake::Nak;
        const uint32_t r = reports_.front();
        reports_.pop_front();
        // A report goes out low byte first and leaves the queue even if max cuts it short.
        const uint32_t n = std::min<uint32_t>(4, max);
        for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(r >> (8 * i));
        *actual = n;
        return Handshake::Ack;
    }
    if (endpoint == ep::kCodecIn && (alternate_ == 1 || alternate_ == 3)) {
        const bool swap = SwapBytes();
        uint32_t n = 0;
        // Only whole samples are sent: a max of 19 gives at most 9 samples, 18 bytes. An empty
        // FIFO still answers Ack, with no data.
        while (!adc_.empty() && (n + 1) * 2 <= max) {
            const uint16_t s = static_cast<uint16_t>(adc_.front());
            adc_.pop_front();
            // When swapped, the high byte goes first: 0x1234 is sent as 0x12, 0x34.
            data[2 * n] = static_cast<uint8_t>(swap ? s >> 8 : s & 0xFF);
            data[2 * n + 1] = static_cast<uint8_t>(swap ? s & 0xFF : s >> 8);
            ++n;
        }
        counters_.adcSent += n;
        *actual = 2 * n;
        return Handshake::Ack;
    }
    if (endpoint == ep::kVoiceIn && alternate_ >= 2) {
        const uint32_t n = std::min(voiceInBytes_, max);
        std::memset(data, 0, n);
        voiceInBytes_ -= n;
        *actual = n;
        return Handshake::Ack;
    }
    return Handshake::Stall;
}

Handshake SimAdapter::Out(uint8_t endpoint, const uint8_t* data, uint32_t length) {
    if (endpoint == ep::kCodecOut && (alternate_ == 1 || alternate_ == 3)) {
        const bool swap = SwapBytes();
        // An odd byte at the end of a packet is ignored.
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            const uint16_t s = swap ? static_cast<uint16_t>((data[i] << 8) | data[i + 1])
                                    : static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
            if (dac_.size() >= kDacFifoSamples) {
                // Counted in bytes, two for each lost sample. The latched event waits for
                // EndFrame.
                counters_.overruns += 2;
                latchedEvents_ |= fifo::kOverrun;
                continue;
            }
            dac_.push_back(static_cast<int16_t>(s));
        }
        return Handshake::Ack;
    }
    if (endpoint == ep::kVoiceOut && alternate_ >= 2) return Handshake::Ack;
    return Handshake::Stall;
}

// Nothing to undo after a missed packet: the FIFOs keep their contents, and a lasting gap shows up
// as an underrun or an ADC overrun.
void SimAdapter::IsoMissed(uint8_t) {}

void SimAdapter::QueueReport(uint16_t events) {
    constexpr size_t kMaxReports = 64;
    // If the host does not poll, the oldest report is dropped so that the newest state is kept.
    if (reports_.size() >= kMaxReports) reports_.pop_front();
    reports_.push_back(MakeReport(lastStatus_, static_cast<uint16_t>(FifoLevelFlags() | events)));
    ++counters_.reports;
}

void SimAdapter::EndFrame(uint32_t) {
    // The voice port makes 8-bit samples at 8000 per second while selected.
    if (alternate_ >= 2) {
        voiceSamples_ += 8;
        // Eight bytes a frame, held to 64 so that an unread port does not build up an endless
        // backlog.
        voiceInBytes_ = std::min<uint32_t>(voiceInBytes_ + kVoiceBytesPerSecond / 1000, 64);
    }
    // Checked after the packets of the frame have arrived; playback then begins with the next
    // BeginFrame.
    if (!dacRunning_ && (regs_[reg::kAfePower] & 1) && dac_.size() >= StartLevel())
        dacRunning_ = true;

    const uint16_t status = GpioStatus();
    const uint16_t levels = FifoLevelFlags();
    const uint16_t mask = regs_[reg::kFifoMask];
    const bool pinChange = ((status ^ lastStatus_) & regs_[reg::kGpioMask]) != 0;
    const bool fifoEvent =
        (latchedEvents_ & mask & fifo::kEvents) != 0 ||
        ((levels ^ lastLevelFlags_) & mask & (fifo::kAboveLow | fifo::kAboveHigh)) != 0;
    // Any pin change counts for waking the host, whether or not the GPIO mask lets it cause a
    // report.
    if (remoteWakeArmed_ && status != lastStatus_) remoteWakePending_ = true;
    // Stored before QueueReport, which puts lastStatus_ into the report. Masked changes are stored
    // too, so unmasking a pin later does not report an old change.
    lastStatus_ = status;
    lastLevelFlags_ = levels;
    if (pinChange || fifoEvent) {
        // Latched events outside the mask cannot trigger a report, but they stay latched and go
        // out with the next one, for example after a pin change.
        QueueReport(latchedEvents_);
        latchedEvents_ = 0;
    }
    if (world_) world_->Tick(regs_[reg::kGpioOut]);
}

// Reading clears the request, so one pin change wakes the host once.
bool SimAdapter::TakeRemoteWakeup() {
    const bool pending = remoteWakePending_;
    remoteWakePending_ = false;
    return pending;
}

}  // namespace mirel::sim
