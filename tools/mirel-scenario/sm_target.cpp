#include "tools/mirel-scenario/sm_target.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <numbers>

#include "drivers/jxusbvip/base/fpu_guard.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "platform/clock/clock.h"

namespace mirel::scenario {

namespace {

constexpr int64_t kTickNs = 10'000'000;

// Every entry into the state machine runs with its own floating-point state.
class FpuScope {
  public:
    FpuScope() : mask_(SaveFpuState(area_)) {}
    ~FpuScope() { RestoreFpuState(mask_, area_); }

  private:
    alignas(16) unsigned char area_[kFpuSaveAreaSize];
    ULONG mask_;
};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

bool ParseUlong(const std::string& text, ULONG& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != 0 || v > 0xFFFFFFFFull) return false;
    out = static_cast<ULONG>(v);
    return true;
}

// The settings the runner hands to the state machine, by registry value name
// (lower case; the IVR groups by their key, Pstn\ or Voip\).
constexpr const char* kSettings[] = {
    "voipmodeisdefault",
    "connectdummyloadduringvoipcalls",
    "cidcircuitcontrolledbydummybitonly",
    "linestateconfirmationtime",
    "swapdetectortimerenable",
    "swapdetectortimerintervalinmin",
    "hardwaretype",
    "offhooktime",
    "playbackattenuation",
    "disableswapdetection",
    "enablecallrecorder",
    "pstn\\mode",
    "pstn\\trigger",
    "pstn\\phonenumber",
    "voip\\mode",
    "voip\\trigger",
    "voip\\phonenumber",
    "sendkey",
    "holdkeysequence",
    "voipswitchsequence",
    "conferencekeysequence",
};

// The texts among the settings; the others are numbers.
bool TextSetting(const std::string& key) {
    return key.find("phonenumber") != std::string::npos || key == "sendkey" ||
           key == "holdkeysequence" || key == "voipswitchsequence" ||
           key == "conferencekeysequence";
}

}  // namespace

bool StateMachineTarget::KnownSetting(const std::string& name) {
    const std::string key = Lower(name);
    return std::any_of(std::begin(kSettings), std::end(kSettings),
                       [&](const char* s) { return key == s; });
}

StateMachineTarget::StateMachineTarget() {
    card_.onCall = [this](const mirel::sim::CardCall& call) {
        Event e{Event::kHw, tick_, mirel::protocol::ImmZero(), call.name, call.args};
        Emit(std::move(e));
    };
    card_.onAgentMessage = [this](const IMM& imm) {
        Emit(Event{Event::kAgent, tick_, imm, {}, {}});
    };
    mirel::trace::SetCaptureSink([this](const char* line) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) return;
        Emit(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), std::move(text), {}});
    });
}

StateMachineTarget::~StateMachineTarget() {
    if (sm_ != nullptr) {
        FpuScope fpu;
        SM_Destroy(sm_);
        sm_ = nullptr;
    }
    mirel::trace::SetCaptureSink({});
}

void StateMachineTarget::Emit(Event e) {
    if (sink) sink(std::move(e));
}

bool StateMachineTarget::Configure(const std::string& name, const std::string& value,
                                   std::string& error) {
    if (!KnownSetting(name)) {
        error = "unknown setting " + name;
        return false;
    }
    const std::string key = Lower(name);
    ULONG number = 0;
    if (key != "playbackattenuation" && !TextSetting(key) && !ParseUlong(value, number)) {
        error = "setting " + name + " needs a number";
        return false;
    }
    settings_[key] = value;
    return true;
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
    HWCardInterface* hw = card_.Interface();
    auto flag = [this](const char* key, ULONG& out) {
        auto it = settings_.find(key);
        return it != settings_.end() && ParseUlong(it->second, out);
    };
    // The card reads these two just before it creates the state machine.
    ULONG v = 0;
    hw->bDisableSwapDetection = flag("disableswapdetection", v) ? v : 0;
    if (settings_.count("enablecallrecorder"))
        hw->bEnableCallRecorder = flag("enablecallrecorder", v) ? v : 0;
    {
        FpuScope fpu;
        sm_ = SM_Create(hw);
    }
    if (sm_ == nullptr) {
        error = "the state machine could not be created";
        return false;
    }
    ApplySettings();
    return true;
}

void StateMachineTarget::ApplySettings() {
    FpuScope fpu;
    auto get = [this](const char* key, ULONG& out) {
        auto it = settings_.find(key);
        return it != settings_.end() && ParseUlong(it->second, out);
    };
    // The order of the settings loader: the two IVR groups, then the general values.
    for (const char* side : {"pstn", "voip"}) {
        const std::string prefix = std::string(side) + "\\";
        if (!settings_.count(prefix + "mode") && !settings_.count(prefix + "trigger") &&
            !settings_.count(prefix + "phonenumber")) {
            continue;
        }
        CFParams prm{};
        get((prefix + "mode").c_str(), prm.eMode);
        get((prefix + "trigger").c_str(), prm.Trigger);
        auto number = settings_.find(prefix + "phonenumber");
        if (number != settings_.end()) {
            std::snprintf(prm.PhoneNumber, sizeof(prm.PhoneNumber), "%s", number->second.c_str());
        }
        if (std::strcmp(side, "pstn") == 0) {
            sm_->SM_UpdateIVRTriggeredByPSTNParams(&prm);
        } else {
            sm_->SM_UpdateIVRTriggeredByVOIPParams(&prm);
        }
    }
    ULONG v = 0;
    if (get("voipmodeisdefault", v)) sm_->SM_SetVOIPModeAsDefault(v);
    if (get("connectdummyloadduringvoipcalls", v)) sm_->SM_SetDummyLoadPolicyDuringVOIPCalls(v);
    sm_->SM_SetCIDCircuitControlledByDummyBitOnlyFlag(
        get("cidcircuitcontrolledbydummybitonly", v) ? v : 0);
    if (get("linestateconfirmationtime", v)) sm_->SM_SetLineStateConfirmationTimeInMs(v);
    ULONG minutes = 0;
    if (get("swapdetectortimerintervalinmin", minutes)) {
        ULONG enable = 0;
        get("swapdetectortimerenable", enable);
        sm_->SM_SetSwapDetectorTimer(enable, minutes);
    }
    if (get("hardwaretype", v)) sm_->SM_UpdateHardwareType(v);
    if (get("offhooktime", v)) sm_->SM_UpdateOffhookTimeLength(v);
    auto att = settings_.find("playbackattenuation");
    if (att != settings_.end()) {
        sm_->SM_UpdatePlayBackAttenuation(std::strtof(att->second.c_str(), nullptr));
    }
    // The key setting as the loader builds it: send key, then two keys each of the
    // hold, switch and conference sequences; a missing character stays 0.
    const struct {
        const char* name;
        size_t at, count;
    } keyParts[] = {{"sendkey", 0, 1},
                    {"holdkeysequence", 1, 2},
                    {"voipswitchsequence", 3, 2},
                    {"conferencekeysequence", 5, 2}};
    bool anyKey = false;
    char keys[7] = {};
    for (const auto& part : keyParts) {
        auto it = settings_.find(part.name);
        if (it == settings_.end()) continue;
        anyKey = true;
        std::memcpy(keys + part.at, it->second.c_str(), std::min(part.count, it->second.size()));
    }
    if (anyKey) sm_->SM_UpdateCommandKeySequence(keys);
}

void StateMachineTarget::SetAgentRunning(bool running) {
    if (sm_ == nullptr) return;
    FpuScope fpu;
    sm_->SM_ReportAgentRunning(running ? 1 : 0);
}

void StateMachineTarget::Tick(int16_t* ear) {
    ++tick_;
    mirel::clock::Advance(kTickNs);
    card_.MoveBlock(ear);
    playbackBytes_ = -1;
    if (sm_ == nullptr) return;
    FpuScope fpu;
    if (softphoneFreq_ != 0) SoftphoneBlock();
    const ByteQueue* ring = sm_->pDMA_PlayBackQueue;
    const ULONG before = ring ? ByteQueue_WriteOffset(ring) : 0;
    sm_->SM_OnInterrupt(card_.HookPin(), card_.LinePin());
    if (ring) {
        const ULONG after = ByteQueue_WriteOffset(ring);
        playbackBytes_ = after >= before ? after - before : after + ring->size - before;
    }
}

// One tick of the softphone's tone: 96 samples at 9600 into the playback
// channel of the softphone's audio (the stream's conversion to 9600 is the
// audio data path's; the tone is made at 9600 already).
void StateMachineTarget::SoftphoneBlock() {
    int16_t block[kHwSamplesPerTick];
    for (uint32_t i = 0; i < kHwSamplesPerTick; ++i, ++softphonePhase_) {
        const double t = double(softphonePhase_) / double(kHwSampleRate);
        block[i] =
            static_cast<int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * softphoneFreq_ * t));
    }
    sm_->WriteToPlaybackChannel(block, kHwSamplesPerTick, 9);
}

bool StateMachineTarget::SetSoftphoneTone(uint32_t freq) {
    softphoneFreq_ = freq;
    softphonePhase_ = 0;
    return true;
}

void StateMachineTarget::Ring() {
    if (sm_ == nullptr) return;
    FpuScope fpu;
    sm_->SM_RingDetected();
}

void StateMachineTarget::FromAgent(IMM& msg) {
    if (sm_ == nullptr) return;
    FpuScope fpu;
    sm_->SM_GetIncomingEvent(&msg, sizeof(IMM));
}

}  // namespace mirel::scenario
