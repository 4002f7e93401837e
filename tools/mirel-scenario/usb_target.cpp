#include "tools/mirel-scenario/usb_target.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/hwcard/voip_ring_detector.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "platform/clock/clock.h"
#include "platform/kernel/device.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/wdm_version.h"
#include "protocol/imm_codes.h"
#include "sim/adapter/adapter_registers.h"
#include "sim/card/wav_reader.h"
#include "tools/mirel-scenario/audio_commands.h"

namespace mirel::scenario {

namespace {

// The register queue's trace lines.
const char kQueueTrace[] = "IOQueue: ";
constexpr int64_t kMsNs = 1'000'000;
// A tick of the runner while the driver makes none.
constexpr int64_t kIdleTickMs = 10;
// The driver counts as making no ticks after this long without one.
constexpr int64_t kDriverIdleMs = 30;
// The adapter reports a change of its pins this long after it.
constexpr int64_t kPinsReportMs = 3;
// The longest a ring's burst lasts when the detector never confirms it.
constexpr int64_t kLongestRingMs = 2000;
// The start waits this long at most for the driver's first tick.
constexpr int64_t kStartBudgetMs = 5000;
// The ear keeps at most this many samples.
constexpr size_t kEarKept = 9600;

// The options the device reads from its driver key (DWORD each), which
// `config` writes there as well as the settings of the default file.
const char* const kOptions[] = {"ApplyDebugNow",
                                "ApplyNow",
                                "Offset",
                                "Alt",
                                "Options.RHOM",
                                "Debug.DoNotSwap",
                                "Debug.AddDelay",
                                "Debug.NeverTurnOff",
                                "Debug.General",
                                "Debug.IO",
                                "Debug.Modem",
                                "Debug.Voice",
                                "Debug.Intr",
                                "PowerScheme",
                                "Debug.RedDelay",
                                "Debug.Generic",
                                "Options.International",
                                "Debug.SendWaitWake",
                                "Debug.NoWaitWake",
                                "Debug.SoftDSP",
                                "Options.Buzzer",
                                "Debug.RFCPerDigit",
                                "Options.RejectPowerQuery",
                                "Options.SurpriseRemovalOK",
                                "Debug.StartTransfer",
                                "Calibration",
                                "MasterClock",
                                "Debug.Diagnostics",
                                "Master0"};

const char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    u"{55280429-413E-460F-A31A-E19314823119}\\0000";

const char* OptionName(const std::string& name) {
    for (const char* option : kOptions) {
        if (strcasecmp(option, name.c_str()) == 0) return option;
    }
    return nullptr;
}

std::u16string Wide(const char* text) {
    std::u16string out;
    for (const char* c = text; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(*c));
    return out;
}

bool ParseSigned(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

// The target whose state machine's messages pass through ToPrograms.
UsbTarget* g_target = nullptr;

}  // namespace

UsbTarget::UsbTarget()
    : streams_(
          mirel::sim::StreamCalls{[this](uint32_t unit, uint32_t rate, bool playback) {
                                      if (VoIPSMWrapper* w = Wrapper())
                                          w->SetStreamFormat(unit, 0, rate, playback ? 1 : 0);
                                  },
                                  [this](uint32_t unit, const int16_t* samples, uint32_t bytes) {
                                      if (VoIPSMWrapper* w = Wrapper())
                                          w->PlaybackData(unit, samples, bytes);
                                  },
                                  [this](uint32_t unit, int16_t* samples, uint32_t bytes) {
                                      if (VoIPSMWrapper* w = Wrapper())
                                          w->CaptureData(unit, samples, bytes);
                                  }}),
      requests_(
          [this](UCHAR* buffer, ULONG length, const VoipRequester& who) -> NTSTATUS {
              BasicUsbDevice* device = Device();
              if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
              return device->Control(buffer, length, who);
          },
          [this](Event e) { Emit(std::move(e)); }, [this] { return tick_; }) {
    streams_.onCapture = [this](uint32_t unit, const int16_t* samples, uint32_t count, uint32_t) {
        recordings_.Write(unit == mirel::sim::SimAudioStreams::kIvr ? "ivr" : "softphone", samples,
                          count);
    };
    world_.PlugInto(adapter_);
    world_.Phone().SetEarTap([this](const int16_t* samples, uint32_t n) { OnEar(samples, n); });
    world_.Phone().SetCodecTap(
        [this](const int16_t* dac, const int16_t* adc, uint32_t n) { OnCodec(dac, adc, n); });
    mirel::trace::SetCaptureSink([this](const char* line) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) return;
        std::lock_guard<std::mutex> hold(lock_);
        if (ringing_ && text.find("Ring detected...") != std::string::npos) ringConfirmed_ = true;
        if (text.ends_with("RingStart()") || text.ends_with("RingStop()")) ringCall_ = true;
        if (text.rfind(kQueueTrace, 0) == 0) return OnQueueTrace(text);
        waiting_.push_back(
            Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), std::move(text), {}});
    });
}

UsbTarget::~UsbTarget() {
    if (plugged_) Unplug();
    if (loaded_) {
        mirel::kernel::PnpUnregisterDriver(driver_.DriverObject());
        driver_.UnloadDriver();
        loaded_ = false;
    }
    bus_.reset();
    mirel::kernel::PnpWaitIdle();
    mirel::trace::SetCaptureSink({});
    world_.Phone().SetEarTap({});
    world_.Phone().SetCodecTap({});
    if (g_target == this) g_target = nullptr;
    // The driver's unload gave its pool back; the runner's next file needs one.
    SDAllocMainPool();
}

BasicUsbDevice* UsbTarget::Device() const {
    return device_;
}

VoIPSMWrapper* UsbTarget::Wrapper() const {
    return device_ != nullptr && device_->pWrapper != nullptr &&
                   device_->pWrapper->HasStateMachine()
               ? device_->pWrapper
               : nullptr;
}

// The register queue's writes, traced as the driver queues them (in the
// order of the state machine's calls): each GPIO_OUT write that goes out is
// a kHw event "GPIO_OUT" with the new value and the old. The queue's other
// lines of its level 1, which the target turns on, are left out.
void UsbTarget::OnQueueTrace(const std::string& text) {
    const std::string body = text.substr(std::strlen(kQueueTrace));
    static const char kGpioWrite[] = "Out(0xA=>0x";
    if (body.rfind(kGpioWrite, 0) == 0) {
        if (body.find("No physical writing") != std::string::npos) return;
        const auto value = static_cast<uint32_t>(
            std::strtoul(body.c_str() + std::strlen(kGpioWrite), nullptr, 16) & 0xFFFF);
        // The ring relay's reversals during a burst are the ring timer's own
        // writes, not the state machine's ring calls.
        using namespace mirel::sim::gpio_out;
        const bool reversal = !ringCall_ && ((value ^ gpioOut_) & (kRingOn | kRingOff)) != 0;
        ringCall_ = false;
        waiting_.push_back(Event{Event::kHw,
                                 tick_,
                                 mirel::protocol::ImmZero(),
                                 reversal ? "GPIO_OUT ring reversal" : "GPIO_OUT",
                                 {value, gpioOut_}});
        gpioOut_ = value;
        return;
    }
    if (body.rfind("Out(", 0) == 0 || body.rfind("Complete... IsSyncContext", 0) == 0 ||
        body.rfind("Completed.", 0) == 0) {
        return;
    }
    waiting_.push_back(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), text, {}});
}

void UsbTarget::Emit(Event e) {
    std::lock_guard<std::mutex> hold(lock_);
    waiting_.push_back(std::move(e));
}

void UsbTarget::Flush() {
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> hold(lock_);
        events.swap(waiting_);
    }
    for (Event& e : events) {
        if (sink) sink(std::move(e));
    }
}

bool UsbTarget::Configure(const std::string& name, const std::string& value, std::string& error) {
    if (const char* option = OptionName(name)) {
        int64_t v = 0;
        if (!ParseSigned(value, v)) return error = "option " + name + " needs a number", false;
        if (!registry_.Prepare(error)) return false;
        KRegistryKey key(kDriverKey, KEY_ALL_ACCESS, true);
        if (key.WriteValue(Wide(option).c_str(), static_cast<ULONG>(v)) != STATUS_SUCCESS) {
            return error = "cannot write option " + name, false;
        }
        return true;
    }
    if (!registry_.Write(name, value, error)) return false;
    // Once the adapter runs, the driver learns of it as from the monitor.
    if (started_ && device_ != nullptr) {
        ClientRequest partial;
        partial.verb = "partial";
        partial.client = 1;
        if (!requests_.Run(partial, error)) return false;
        Flush();
    }
    return true;
}

bool UsbTarget::ConfigureCard(const std::string& name, uint32_t, std::string& error) {
    error = "card " + name + ": the adapter's card properties are its own (not on target usb)";
    return false;
}

bool UsbTarget::Start(std::string& error) {
    if (started_) return error = "already started", false;
    if (!registry_.Prepare(error)) return false;
    // The register queue traces its writes (level 1): they are the hw events.
    {
        KRegistryKey key(kDriverKey, KEY_ALL_ACCESS, true);
        ULONG level = 0;
        key.QueryValue(u"Debug.IO", level);
        if (level < 1) key.WriteValue(u"Debug.IO", ULONG{1});
    }
    mirel::kernel::SetWdmVersion(1, 0x20);
    g_target = this;
    bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-S");
    bus_->AttachToClock();
    if (!NT_SUCCESS(KDriver::Load(&driver_, kUsbDriverName, u"\\Registry\\Jxusbvip"))) {
        return error = "the adapter driver did not load", false;
    }
    loaded_ = true;
    mirel::kernel::PnpRegisterDriver(kUsbDriverHardwareId, driver_.DriverObject(), kUsbDriverClass);
    port_ = bus_->Plug(&adapter_);
    mirel::kernel::PnpWaitIdle();
    plugged_ = true;
    PDEVICE_OBJECT d = mirel::kernel::FindDevice(u"\\Device\\BrennoUsb0");
    device_ = d != nullptr ? dynamic_cast<BasicUsbDevice*>(KPnpDevice::Of(d)) : nullptr;
    if (device_ == nullptr) {
        Flush();
        return error = "the adapter's device did not start", false;
    }
    // The call recording passes the runner on its way to the recorder link
    // (the card's opening installed the link).
    recordings_.TapCallRecording();
    for (int64_t ms = 0; ms < kStartBudgetMs && pending_ == 0; ++ms) StepMs();
    started_ = true;
    if (pending_ == 0) {
        Flush();
        return error = "the driver made no tick after the start", false;
    }
    // A ring that comes sooner after the start than the detector takes to
    // confirm one: the line has rung from before the file's first tick, and
    // the ticks before it are the start's.
    if (nextRing_ >= 0) {
        // Three more: the ticks' pattern is known from then on.
        for (int64_t unseen = RingConfirmMs() / kIdleTickMs + 4 - nextRing_; unseen > 0; --unseen) {
            ScheduleRing(unseen + nextRing_);
            RunUnseenTicks(1);
        }
    }
    pending_ = 0;  // the start's ticks are before the first
    msSinceTick_ = 0;
    Flush();
    return true;
}

const VoIPRingDetector* UsbTarget::RingDetector() const {
    return device_ != nullptr ? device_->pRingDetector : nullptr;
}

int64_t UsbTarget::RingConfirmMs() const {
    using mirel::sim::SimLine;
    // The ring sense falls once a period, the first time a period after the
    // voltage comes on; the detector confirms at the first fall at least its
    // shortest ring after the first one, the adapter's report of the pins
    // reaching it kPinsReportMs after the fall.
    constexpr int64_t kPeriodMs = 2000 / SimLine::kRingEdgesPerSecond;
    const VoIPRingDetector* detector = RingDetector();
    const int64_t shortest =
        detector != nullptr ? detector->minRingMs : VoIPRingDetector::kDefaultMinRingMs;
    return kPeriodMs + (shortest + kPeriodMs - 1) / kPeriodMs * kPeriodMs + kPinsReportMs;
}

// The driver's ticks come in a pattern that repeats every three (the input
// transfers' packets): the m-th next one comes 30 ms after the one three
// before it.
int64_t UsbTarget::TickAtMs(int64_t m) const {
    if (driverTicks_ < 3) return nowMs_ + m * kIdleTickMs;
    const int64_t back = (m - 1) % 3;  // 0: the oldest of the last three
    const uint64_t index = driverTicks_ - 2 + static_cast<uint64_t>(back);
    return tickMs_[index % 3] + 3 * kIdleTickMs * ((m - 1) / 3 + 1);
}

// The detector confirms the ring in the millisecond after the last tick
// before the ring line (ticks more ticks from now), before the bus carries
// that tick's pin reads: the ring comes between the two ticks, as on the
// state machine target, and the lines after it act on the next tick.
void UsbTarget::ScheduleRing(int64_t ticks) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ringing_ || ringHeard_) return;
    }
    if (ringAtMs_ >= 0 || ticks <= 0 || Wrapper() == nullptr) return;
    const int64_t at = TickAtMs(ticks) + 1 - RingConfirmMs();
    if (at < TickAtMs(1)) ringAtMs_ = std::max({at, nowMs_, quietFromMs_});
}

void UsbTarget::RunUnseenTicks(int64_t n) {
    const uint64_t until = driverTicks_ + static_cast<uint64_t>(n);
    for (int64_t ms = 0; ms < n * kIdleTickMs + kStartBudgetMs && driverTicks_ < until; ++ms)
        StepMs();
}

void UsbTarget::Note(const std::string& text) {
    Emit(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), "usb target: " + text, {}});
}

// The state machine's messages to the programs pass the runner on their way
// to the queues, from the first one its card's opening sends.
StateMachineOps* UsbTarget::CreateStateMachine(const HWCardInterface* hw) {
    UsbTarget* self = g_target;
    if (self != nullptr && hw != nullptr && hw->pfnCallbackToAgent != &UsbTarget::ToPrograms) {
        auto* card = const_cast<HWCardInterface*>(hw);  // the device's own, not a constant
        self->forward_ = card->pfnCallbackToAgent;
        self->forwardContext_ = card->pIoContext;
        card->pfnCallbackToAgent = &UsbTarget::ToPrograms;
        card->pIoContext = self;
    }
    return VoipCreateStateMachine(hw);
}

void UsbTarget::ToPrograms(PVOID context, IMM* msg, ULONG size) {
    auto* self = static_cast<UsbTarget*>(context);
    if (msg != nullptr && size == sizeof(IMM)) {
        self->Emit(Event{Event::kAgent, self->tick_, *msg, {}, {}});
    }
    if (self->forward_ != nullptr) self->forward_(self->forwardContext_, msg, size);
}

void UsbTarget::StepMs() {
    if (ringAtMs_ >= 0 && nowMs_ >= ringAtMs_) StartRing();
    mirel::clock::Advance(kMsNs);
    ++nowMs_;
    ++msSinceDriverTick_;
    ++msSinceTick_;
    if (device_ != nullptr) {
        const uint64_t ticks = device_->m_Ticks.Ticks();
        if (ticks > driverTicks_) {
            pending_ += ticks - driverTicks_;
            for (uint64_t t = driverTicks_ + 1; t <= ticks; ++t) tickMs_[t % 3] = nowMs_;
            driverTicks_ = ticks;
            msSinceDriverTick_ = 0;
        }
    }
    bool stop = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ringing_ && (ringConfirmed_ || ++ringMs_ >= kLongestRingMs)) {
            ringing_ = false;
            stop = true;
            if (ringConfirmed_) {
                ringHeard_ = true;
                ringHeardTick_ = tick_;
            }
        }
    }
    if (!stop) return;
    world_.Line().StopRinging();
    const VoIPRingDetector* detector = RingDetector();
    quietFromMs_ =
        nowMs_ + (detector != nullptr ? detector->timeoutMs : VoIPRingDetector::kDefaultTimeoutMs);
}

void UsbTarget::Tick(int16_t* ear) {
    ++tick_;
    // The ring voltage comes on as long before the ring line as the
    // detector takes to confirm it (or as soon as the line may ring anew).
    ScheduleRing(nextRing_);
    while (pending_ == 0) {
        StepMs();
        if (pending_ == 0 && msSinceDriverTick_ >= kDriverIdleMs && msSinceTick_ >= kIdleTickMs)
            break;
    }
    if (pending_ != 0) --pending_;
    msSinceTick_ = 0;
    // The streams' blocks and the softphone's tone reach the next tick.
    if (Wrapper() != nullptr) {
        streams_.Tick();
        if (softphoneFreq_ != 0) {
            int16_t block[96];
            for (uint32_t i = 0; i < 96; ++i, ++softphonePhase_) {
                const double t = double(softphonePhase_) / 9600.0;
                block[i] = static_cast<int16_t>(
                    8000.0 * std::sin(2.0 * std::numbers::pi * softphoneFreq_ * t));
            }
            Wrapper()->PlaybackData(mirel::sim::SimAudioStreams::kSoftphone, block, sizeof block);
        }
    }
    EarForChecks(ear);
    Flush();
}

// The telephone hears the state machine's blocks late: after the gap the
// state machine keeps ahead of the card's position (which the state machine
// target's ear has too), the channel's output blocks and the codec's FIFO
// lie in the path. The last two are taken out: the path passes the samples
// unchanged, so what the ear will hear of the block at the card's position
// is that block, on either side of the relay (on the line the codec plays
// onto the line the telephone is on).
void UsbTarget::EarForChecks(int16_t* ear) {
    const uint32_t n = EarSamplesPerTick();
    const UCHAR* block = nullptr;
    const UCHAR* captured = nullptr;
    uint32_t gap = 0;
    if (Wrapper() != nullptr) {
        const HWCardInterface& hw = device_->HWCard;
        const ULONG bytes = n * 2;
        const ULONG at = device_->m_Ticks.PlaybackPosition();
        if (hw.pDMAPlaybackBuffer != nullptr && at >= bytes && at <= hw.dwDMAPlaybackBufferSize)
            block = static_cast<const UCHAR*>(hw.pDMAPlaybackBuffer) + at - bytes;
        const ULONG in = device_->m_Ticks.CapturePosition();
        if (hw.pDMACaptureBuffer != nullptr && in >= bytes && in <= hw.dwDMACaptureBufferSize)
            captured = static_cast<const UCHAR*>(hw.pDMACaptureBuffer) + in - bytes;
        gap = hw.dwGapSize / 2;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (captured != nullptr) {
        int16_t samples[96];
        std::memcpy(samples, captured, sizeof samples);
        captureDelay_.Captured(samples, n, made_);
    }
    if (block != nullptr) {
        std::memcpy(ear, block, n * 2);
        earDelay_.Passed(ear, n, heard_, adapter_.DacLevel());
    } else {
        earDelay_.Passed(nullptr, 0, heard_, 0);
        const size_t kept = ear_.size();
        for (size_t i = 0; i < n; ++i) ear[i] = kept + i >= n ? ear_[kept + i - n] : 0;
    }
    const bool inChanged = captureDelay_.TakeChanged();
    const bool outChanged = earDelay_.TakeChanged();
    if (outChanged) {
        const auto delay = static_cast<long long>(earDelay_.Delay());
        const auto fifo = static_cast<long long>(earDelay_.FifoShare());
        char text[200];
        std::snprintf(text, sizeof text,
                      "usb target: the ear hears the card's position %lld samples late: output "
                      "blocks %lld, codec FIFO %lld (after the state machine's gap of %u); ear "
                      "checks take them out",
                      delay, delay - fifo, fifo, static_cast<unsigned>(gap));
        waiting_.push_back(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), text, {}});
    }
    if ((inChanged || outChanged) && earDelay_.Delay() >= 0 && captureDelay_.Delay() >= 0) {
        roundTrip_ = earDelay_.Delay() + captureDelay_.Delay();
        hold.unlock();
        ApplyEcho();
    }
}

void UsbTarget::OnEar(const int16_t* samples, uint32_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    ear_.insert(ear_.end(), samples, samples + n);
    if (ear_.size() > kEarKept) ear_.erase(ear_.begin(), ear_.end() - kEarKept);
    heard_ += n;
}

// The codec's own samples: what it played (the ear hears it with the line's
// sounds on the line side) and what it captured.
void UsbTarget::OnCodec(const int16_t* dac, const int16_t* adc, uint32_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    earDelay_.Heard(dac, n);
    captureDelay_.Made(adc, n);
    made_ += n;
}

// A sample at the card's playback position reaches the codec's DAC, the
// hybrid returns it delay samples later into the ADC, and the card's capture
// position passes it after the input path: so the hybrid's own delay is what
// the scenario asked for less the adapter's round trip. Until the round trip
// is known (found at the first sound that comes back) the hybrid takes the
// delay asked for as its own.
void UsbTarget::ApplyEcho() {
    for (int side = 0; side < 2; ++side) {
        mirel::sim::LineHybrid& hybrid =
            side == 0 ? world_.Line().Hybrid() : world_.Phone().PortHybrid();
        const EchoWanted& wanted = echo_[side];
        std::string error;
        if (!wanted.on) {
            hybrid.EchoOff();
            continue;
        }
        if (roundTrip_ < 0) {
            ApplyToHybrid(wanted.command, hybrid, error);  // checked when the command came
            continue;
        }
        LineAudioCommand c = wanted.command;
        const int64_t own = static_cast<int64_t>(c.delay) - roundTrip_;
        c.delay = own > 0 ? static_cast<uint32_t>(own) : 0;
        ApplyToHybrid(c, hybrid, error);
        char text[240];
        if (own < 0) {
            std::snprintf(text, sizeof text,
                          "usb target: %s echo delay=%u is shorter than the adapter's round trip "
                          "of %lld samples; the echo comes that long after the card's position",
                          side == 0 ? "line" : "phone", static_cast<unsigned>(wanted.command.delay),
                          static_cast<long long>(roundTrip_));
        } else {
            std::snprintf(text, sizeof text,
                          "usb target: the %s echo comes %u samples after the card's position: "
                          "the adapter's round trip %lld (output %lld, input %lld), the hybrid's "
                          "own delay %u",
                          side == 0 ? "line" : "phone", static_cast<unsigned>(wanted.command.delay),
                          static_cast<long long>(roundTrip_),
                          static_cast<long long>(earDelay_.Delay()),
                          static_cast<long long>(captureDelay_.Delay()), c.delay);
        }
        Emit(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), text, {}});
    }
}

void UsbTarget::SetLine(uint32_t lineState) {
    std::string error;
    SetLineChecked(lineState, error);
}

bool UsbTarget::SetLineChecked(uint32_t lineState, std::string& error) {
    return world_.SetLine(lineState, error);
}

void UsbTarget::StartRing() {
    ringAtMs_ = -1;
    std::lock_guard<std::mutex> hold(lock_);
    ringing_ = true;
    ringConfirmed_ = false;
    ringHeard_ = false;
    ringMs_ = 0;
    world_.Line().StartRinging(static_cast<uint32_t>(kLongestRingMs), 0, 1);
}

// The state machine target reports a ring at once; the adapter's detector
// confirms one some 28 ticks after the ring voltage comes on. The voltage
// came on that long before this line when the ticks between were known
// (Tick, Start), and the detector confirms in the command's first
// millisecond. Else the line rings (after the quiet the detector needs
// between two rings) until the detector confirms, and that time passes
// inside the command.
void UsbTarget::Ring() {
    bool heard = false;
    bool ringing = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        heard = ringHeard_;
        ringing = ringing_;
        ringHeard_ = false;
    }
    if (heard) {
        Note("the ring was confirmed before its line, at tick " + std::to_string(ringHeardTick_));
        Flush();
        return;
    }
    const int64_t from = nowMs_;
    if (!ringing) {
        ringAtMs_ = -1;
        while (nowMs_ < quietFromMs_) StepMs();
        StartRing();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!ringing_) break;
        }
        StepMs();
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        heard = ringHeard_;
        ringHeard_ = false;
    }
    if (!heard) {
        Note("the ring was not confirmed within " + std::to_string(kLongestRingMs) + " ms");
    } else if (pending_ != 0) {
        Note("the ring's detection took " + std::to_string(nowMs_ - from) +
             " ms inside the command (the ticks before its line were not known)");
    }
    // The driver's ticks that passed are the command's.
    pending_ = 0;
    msSinceTick_ = 0;
    Flush();
}

void UsbTarget::FromAgent(IMM& msg) {
    requests_.Send(kAgentClient, msg);
    Flush();
}

void UsbTarget::SetAgentRunning(bool running) {
    requests_.SetRegistered(kAgentClient, running);
    Flush();
}

bool UsbTarget::Client(const ClientRequest& request, std::string& error) {
    if (!started_) return error = "client requests need start", false;
    const bool ok = requests_.Run(request, error);
    Flush();
    return ok;
}

bool UsbTarget::SetSoftphoneTone(uint32_t freq) {
    softphoneFreq_ = freq;
    softphonePhase_ = 0;
    // The tone is made at the processing rate: the stream plays at it.
    if (VoIPSMWrapper* w = Wrapper())
        w->SetStreamFormat(mirel::sim::SimAudioStreams::kSoftphone, 0, 9600, 1);
    return true;
}

bool UsbTarget::Stream(const StreamCommand& c, std::string& error) {
    return ApplyToStreams(c, streams_, error);
}

// record phone|line|echo: what the telephone's ear hears, what the codec
// sends onto the line and the echo the hybrids return, as it happens at the
// codec; softphone|ivr: the stream's capture each tick; vclog: the call
// recording the state machine publishes.
bool UsbTarget::RecordAudio(const std::string& what, const std::string& path, std::string& error) {
    using Streams = mirel::sim::SimAudioStreams;
    if (what == "softphone" || what == "ivr")
        return recordings_.Open(
            what, path, streams_.Rate(what == "ivr" ? Streams::kIvr : Streams::kSoftphone, false),
            error);
    if (what == "vclog") {
        if (!recordings_.Open(what, path, EarRate(), error)) return false;
        if (started_) recordings_.TapCallRecording();
        return true;
    }
    return world_.Record(what, path, EarRate(), error);
}

// line echo|noise|caller act on the line's hybrid, phone echo|noise on the
// telephone port's.
bool UsbTarget::LineAudio(const LineAudioCommand& c, std::string& error) {
    if (c.verb == LineAudioCommand::Verb::kDcGain) {
        error = "line dc: the adapter's codec has no gain by DC state (not on target usb)";
        return false;
    }
    mirel::sim::LineHybrid& hybrid =
        c.phoneSide ? world_.Phone().PortHybrid() : world_.Line().Hybrid();
    using Verb = LineAudioCommand::Verb;
    if (c.verb != Verb::kEcho && c.verb != Verb::kEchoOff) return ApplyToHybrid(c, hybrid, error);
    EchoWanted& wanted = echo_[c.phoneSide ? 1 : 0];
    if (c.verb == Verb::kEcho) {
        // Checked as given; the round trip is taken out once known.
        if (!ApplyToHybrid(c, hybrid, error)) return false;
        wanted.command = c;
    }
    wanted.on = c.verb == Verb::kEcho;
    ApplyEcho();
    Flush();
    return true;
}

ScenarioTarget::HwCheck UsbTarget::HwCheckFor(const std::vector<std::string>& pattern) const {
    HwCheck c;
    const std::string& name = pattern[0];
    const bool hasArg = pattern.size() > 1 && pattern[1] != "*";
    uint32_t arg = 0;
    if (hasArg) arg = static_cast<uint32_t>(std::strtoul(pattern[1].c_str(), nullptr, 0));
    using namespace mirel::sim::gpio_out;
    auto gpio = [&c](uint16_t mask, uint16_t value) {
        c.kind = HwCheck::kGpioOut;
        c.mask = mask;
        c.value = value;
    };
    if (name == "HW_SetPhoneConnection" && hasArg && arg != 2) {
        gpio(kPhoneOnAdapter, arg == 0 ? kPhoneOnAdapter : 0);
    } else if (name == "HW_RingStart") {
        gpio(kRingOn | kRingOff, kRingOn);
    } else if (name == "HW_RingStop") {
        gpio(kRingOn | kRingOff, kRingOff);
    } else if ((name == "HW_SimulateCentralOffice" || name == "HW_SetCIDType1TransmissionMode") &&
               hasArg) {
        gpio(kDummyLoad, arg != 0 ? kDummyLoad : 0);
    } else if (name == "HW_SetSwapSwitch" && hasArg) {
        gpio(kSwapSwitch, arg != 0 ? kSwapSwitch : 0);
    } else if (name == "VoipCardOpen") {
        gpio(0xFFFF, 0xC8);
    } else if (name == "VoipCardClose") {
        gpio(0xFFFF, 0);
    } else if (name == "ReturnDefaultState") {
        gpio(0xFFFF, 0xC0);
    } else {
        c.kind = HwCheck::kSkipped;
    }
    return c;
}

bool UsbTarget::Adapter(const std::vector<std::string>& w, std::string& error) {
    static const char* const kUsage =
        "adapter ppm <N> | adapter unplug | adapter button down|up | adapter option <name> <N>";
    if (w.size() == 3 && w[1] == "ppm") {
        int64_t ppm = 0;
        if (!ParseSigned(w[2], ppm) || ppm < -1000 || ppm > 1000)
            return error = "adapter ppm <N>: -1000 to 1000", false;
        adapter_.SetPpm(static_cast<int32_t>(ppm));
        return true;
    }
    if (w.size() == 2 && w[1] == "unplug") {
        if (!plugged_) return error = "the adapter is not plugged in", false;
        Unplug();
        return true;
    }
    if (w.size() == 3 && w[1] == "button" && (w[2] == "down" || w[2] == "up")) {
        world_.SetRecordButton(w[2] == "down");
        return true;
    }
    if (w.size() == 4 && w[1] == "option") {
        if (OptionName(w[2]) == nullptr) return error = "unknown option " + w[2], false;
        return Configure(w[2], w[3], error);
    }
    error = kUsage;
    return false;
}

bool UsbTarget::AdapterValue(const std::string& what, int64_t& value, std::string& error) {
    const mirel::sim::SimAdapter::Counters& c = adapter_.GetCounters();
    if (what == "underruns") {
        value = c.underruns;
    } else if (what == "overruns") {
        value = c.overruns;
    } else if (what == "adc-overruns") {
        value = c.adcOverruns;
    } else if (what == "gpio-out") {
        value = adapter_.Register(mirel::sim::reg::kGpioOut);
    } else if (const char* option = OptionName(what)) {
        KRegistryKey key(kDriverKey);
        ULONG v = 0;
        if (key.QueryValue(Wide(option).c_str(), v) != STATUS_SUCCESS) {
            value = -1;  // missing
        } else {
            value = static_cast<int32_t>(v);
        }
    } else {
        error = "expect adapter underruns|overruns|adc-overruns|gpio-out|<option> <value>";
        return false;
    }
    return true;
}

void UsbTarget::Unplug() {
    bus_->Unplug(port_);
    mirel::kernel::PnpWaitIdle();
    plugged_ = false;
    device_ = nullptr;
    Flush();
}

}  // namespace mirel::scenario
