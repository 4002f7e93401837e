/*
 * Runs scenarios against the state machine inside this process, on a simulated card and a virtual
 * clock. Each Tick moves the clock and the card by one block of 10 ms, lets the audio streams run,
 * then hands the card's pins to the machine. sm_ stays null until Start, and the calls that go
 * straight into the machine do nothing before then. The card's calls, the agent messages and the
 * trace lines come back through callbacks set in the constructor and leave as events through Emit.
 */
#include "tools/mirel-scenario/sm_target.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>

#include "drivers/jxusbvip/base/fpu_guard.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "platform/clock/clock.h"
#include "sim/card/wav_reader.h"
#include "tools/mirel-scenario/audio_commands.h"

namespace mirel::scenario {

namespace {

constexpr int64_t kTickNs = 10'000'000;

// Lets ConfigureCard compare names without regard to case: "Caps" and "CAPS" both become "caps".
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// The state machine the wrapper created last (Start takes it as sm_).
StateMachine* g_created = nullptr;

}  // namespace

// Called by the wrapper from within machine_.Create. A static function has no target to store
// into, so the pointer travels through g_created, which Start clears before the call and reads
// right after it.
StateMachineOps* StateMachineTarget::CreateMachine(const HWCardInterface* hw) {
    g_created = SM_Create(hw);
    return g_created;
}

StateMachineTarget::StateMachineTarget()
    : streams_(
          mirel::sim::StreamCalls{[this](uint32_t unit, uint32_t rate, bool playback) {
                                      // Stream may be called before Start, when there is no
                                      // machine to take a format or samples, so each of these
                                      // callbacks checks sm_ first.
                                      if (sm_ != nullptr)
                                          machine_.SetStreamFormat(unit, 0, rate, playback ? 1 : 0);
                                  },
                                  [this](uint32_t unit, const int16_t* samples, uint32_t bytes) {
                                      if (sm_ != nullptr)
                                          machine_.PlaybackData(unit, samples, bytes);
                                  },
                                  [this](uint32_t unit, int16_t* samples, uint32_t bytes) {
                                      if (sm_ != nullptr)
                                          machine_.CaptureData(unit, samples, bytes);
                                  }}) {
    streams_.onCapture = [this](uint32_t unit, const int16_t* samples, uint32_t count, uint32_t) {
        recordings_.Write(unit == mirel::sim::SimAudioStreams::kIvr ? "ivr" : "softphone", samples,
                          count);
    };
    machine_.SetProbeSend(nullptr);
    card_.onCall = [this](const mirel::sim::CardCall& call) {
        Event e{Event::kHw, tick_, mirel::protocol::ImmZero(), call.name, call.args};
        Emit(std::move(e));
    };
    card_.onAgentMessage = [this](const IMM& imm) {
        Emit(Event{Event::kAgent, tick_, imm, {}, {}});
    };
    // The sink captures this, so the destructor has to clear it. Line ends are cut because an
    // event holds bare text, and a line of nothing else gives no event.
    mirel::trace::SetCaptureSink([this](const char* line) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) return;
        Emit(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), std::move(text), {}});
    });
}

// The recorder tap goes first, while the machine still exists. Cleanup runs only if Start took a
// machine, and the trace sink is cleared last, so that lines traced during Cleanup still become
// events.
StateMachineTarget::~StateMachineTarget() {
    recordings_.Untap();
    if (sm_ != nullptr) {
        machine_.Cleanup();
        sm_ = nullptr;
    }
    mirel::trace::SetCaptureSink({});
}

void StateMachineTarget::Emit(Event e) {
    if (sink) sink(std::move(e));
}

bool StateMachineTarget::Configure(const std::string& name, const std::string& value,
                                   std::string& error) {
    // The value stays in the registry even when the load after it fails.
    if (!registry_.Write(name, value, error)) return false;
    // Once the card is open the driver learns of it as from the monitor: a
    // partial load.
    return sm_ == nullptr || LoadSettings(machine_, false, error);
}

bool StateMachineTarget::LoadSettings(VoIPSMWrapper& wrapper, bool full, std::string& error) {
    return registry_.Load(wrapper, &card_, full, error);
}

bool StateMachineTarget::ConfigureCard(const std::string& name, uint32_t value,
                                       std::string& error) {
    const std::string key = Lower(name);
    if (key == "caps") {
        card_.Interface()->dwCaps = value;
    } else if (key == "props") {
        card_.SetProperty0to3(value);
    } else {
        error = "unknown card property " + name;
        return false;
    }
    return true;
}

bool StateMachineTarget::Start(std::string& error) {
    if (sm_ != nullptr) {
        error = "already started";
        return false;
    }
    // The card reads its start values just before it creates the state
    // machine, then the full settings load.
    HWCardInterface* hw = card_.Interface();
    // The start values must be in the card's interface before Create, which receives that same
    // interface.
    if (!registry_.ReadStartValues(hw, error)) return false;
    // Cleared so that a pointer left by an earlier target cannot pass for the machine of this one.
    g_created = nullptr;
    if (!machine_.Create(hw) || g_created == nullptr) {
        error = "the state machine could not be created";
        return false;
    }
    // From here on Started() is true, even if the load below fails, and the destructor runs
    // Cleanup.
    sm_ = g_created;
    // The recorder channels pass through the target on their way to the
    // recorder link, so the call recording can be written to a file.
    recordings_.TapCallRecording();
    return LoadSettings(machine_, true, error);
}

void StateMachineTarget::SetAgentRunning(bool running) {
    if (sm_ == nullptr) return;
    FpuGuard fpu;  // every entry into the state machine has its own FPU state
    sm_->SM_ReportAgentRunning(running ? 1 : 0);
}

// tick_ goes up before anything else, so events of the first call carry tick 1. The card moves its
// block and the line and echo are recorded even before Start; only the part below the sm_ check
// needs a machine.
void StateMachineTarget::Tick(int16_t* ear) {
    ++tick_;
    mirel::clock::Advance(kTickNs);
    int16_t line[kHwSamplesPerTick];
    int16_t echo[kHwSamplesPerTick];
    card_.MoveBlock(ear, line, echo);
    recordings_.Write("line", line, kHwSamplesPerTick);
    recordings_.Write("echo", echo, kHwSamplesPerTick);
    // -1 means that nothing was measured in this tick: no machine yet, or no playback queue.
    playbackBytes_ = -1;
    if (sm_ == nullptr) return;
    // The stream timers run before the card's tick (each takes the wrapper's lock).
    streams_.Tick();
    FpuGuard fpu;
    if (softphoneFreq_ != 0) SoftphoneBlock();
    const ByteQueue* ring = sm_->pDMA_PlayBackQueue;
    const ULONG before = ring ? ByteQueue_WriteOffset(ring) : 0;
    sm_->SM_OnInterrupt(card_.HookPin(), card_.LinePin());
    if (ring) {
        const ULONG after = ByteQueue_WriteOffset(ring);
        // The write offset wraps at the ring's size. With a size of 1000, an offset going from 950
        // to 42 gives 42 + 1000 - 950 = 92 bytes.
        playbackBytes_ = after >= before ? after - before : after + ring->size - before;
    }
}

// One tick of the softphone's tone: 96 samples at 9600 into the playback
// channel of the softphone's audio (the stream's conversion to 9600 is the
// audio data path's; the tone is made at 9600 already).
void StateMachineTarget::SoftphoneBlock() {
    int16_t block[kHwSamplesPerTick];
    // The phase runs on from tick to tick, so the sine has no jump between blocks. At 1200 Hz a
    // cycle takes 8 samples, and sample 2 is the peak, 8000.
    for (uint32_t i = 0; i < kHwSamplesPerTick; ++i, ++softphonePhase_) {
        const double t = double(softphonePhase_) / double(kHwSampleRate);
        block[i] =
            static_cast<int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * softphoneFreq_ * t));
    }
    sm_->WriteToPlaybackChannel(block, kHwSamplesPerTick, 9);
}

// A frequency of 0 turns the tone off, since Tick then skips SoftphoneBlock. Each call starts the
// sine again at phase 0.
bool StateMachineTarget::SetSoftphoneTone(uint32_t freq) {
    softphoneFreq_ = freq;
    softphonePhase_ = 0;
    return true;
}

bool StateMachineTarget::Stream(const StreamCommand& c, std::string& error) {
    return ApplyToStreams(c, streams_, error);
}

bool StateMachineTarget::RecordAudio(const std::string& what, const std::string& path,
                                     std::string& error) {
    uint32_t rate;
    if (what == "line" || what == "vclog" || what == "echo") {
        rate = kHwSampleRate;
    } else if (what == "softphone" || what == "ivr") {
        // The stream's rate is read once, here, so the stream should have its format before the
        // recording is opened.
        rate = streams_.Rate(what == "ivr" ? mirel::sim::SimAudioStreams::kIvr
                                           : mirel::sim::SimAudioStreams::kSoftphone,
                             false);
    } else {
        error = "record line|echo|softphone|ivr|vclog|phone <file.wav>";
        return false;
    }
    return recordings_.Open(what, path, rate, error);
}

bool StateMachineTarget::LineAudio(const LineAudioCommand& c, std::string& error) {
    if (c.verb == LineAudioCommand::Verb::kDcGain) {
        card_.SetDcHighGain(c.gain);
        return true;
    }
    // The DC gain belongs to the card as a whole; the other verbs act on one hybrid, the phone's
    // or the line's.
    return ApplyToHybrid(c, c.phoneSide ? card_.PhoneHybrid() : card_.Hybrid(), error);
}

void StateMachineTarget::Ring() {
    if (sm_ == nullptr) return;
    FpuGuard fpu;
    sm_->SM_RingDetected();
}

void StateMachineTarget::FromAgent(IMM& msg) {
    if (sm_ == nullptr) return;
    FpuGuard fpu;
    sm_->SM_GetIncomingEvent(&msg, sizeof(IMM));
}

}  // namespace mirel::scenario
