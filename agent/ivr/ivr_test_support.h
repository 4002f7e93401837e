// Tests of the IVR: one IVR manager on the virtual clock, with a private
// registry, an installation folder holding the shipped English menus, the
// IVR device's capture read from a WAV file (the caller) and its playback
// written to another (what the caller hears), and a client whose messages
// to the state machine are kept.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ivr/ivr_manager.h"
#include "agent/mirel_api_client.h"
#include "common/adapter_settings.h"
#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/wav_writer.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace ivrtest {

namespace fs = std::filesystem;
constexpr int64_t kMs = 1'000'000;
constexpr const char* kAdapterKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";

// The caller's audio, built piece by piece at 8000 samples per second.
class CallerAudio {
  public:
    // Deterministic noise standing for speech.
    CallerAudio& Talk(double seconds, int amplitude = 2000) {
        for (int i = 0; i < static_cast<int>(seconds * 8000); ++i) {
            seed_ = seed_ * 1103515245u + 12345u;
            samples_.push_back(static_cast<int16_t>(static_cast<int>((seed_ >> 16) % 2001) - 1000) *
                               amplitude / 1000);
        }
        return *this;
    }
    CallerAudio& Silence(double seconds) {
        samples_.insert(samples_.end(), static_cast<size_t>(seconds * 8000), 0);
        return *this;
    }
    // One key: 100 ms of its two tones, then 100 ms of silence.
    CallerAudio& Key(char key) {
        static const char* kKeys = "123A456B789C*0#D";
        static const double kLow[] = {697, 770, 852, 941};
        static const double kHigh[] = {1209, 1336, 1477, 1633};
        const int at = static_cast<int>(std::string(kKeys).find(key));
        for (int i = 0; i < 800; ++i) {
            const double t = i / 8000.0;
            samples_.push_back(static_cast<int16_t>(6000 * std::sin(2 * M_PI * kLow[at / 4] * t) +
                                                    6000 * std::sin(2 * M_PI * kHigh[at % 4] * t)));
        }
        return Silence(0.1);
    }
    // Adds samples at a time, lengthening the audio with silence as needed.
    CallerAudio& Mix(double atSeconds, const std::vector<int16_t>& samples) {
        const size_t at = static_cast<size_t>(atSeconds * 8000);
        if (samples_.size() < at + samples.size()) samples_.resize(at + samples.size(), 0);
        for (size_t i = 0; i < samples.size(); ++i) {
            const int sum = samples_[at + i] + samples[i];
            samples_[at + i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
        }
        return *this;
    }
    double Seconds() const { return samples_.size() / 8000.0; }
    void Write(const std::string& path) const {
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open(path, 8000));
        w.Write(samples_.data(), static_cast<uint32_t>(samples_.size()));
    }

  private:
    std::vector<int16_t> samples_;
    uint32_t seed_ = 1;
};

// A client with nothing to run: it only carries the IVR's requests.
class IvrClient : public CMirelApiClient {
  public:
    void Run() override {}
};

class IvrCall : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(registry_.dir()) / "ivr";
        install_ = dir_ / "inst";
        fs::create_directories(install_ / "IVR" / "English");
        const char* bin = getenv("MIREL_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        for (const auto& e : fs::directory_iterator(fs::path(bin) / "bin" / "IVR" / "English")) {
            fs::copy_file(e.path(), install_ / "IVR" / "English" / e.path().filename());
        }
        WriteSettingText(kAdapterKey, AdapterSettingId::SoftwareInstallationFolder,
                         install_.string());
        WriteSettingText(kAdapterKey, AdapterSettingId::SupportedLanguages, "English");
        WriteSettingDword(kAdapterKey, AdapterSettingId::VoiceMsgDurationSec, 3);
        WriteSettingDword(kAdapterKey, AdapterSettingId::AMGreetingDurationSec, 5);
        WriteSettingDword(kAdapterKey, AdapterSettingId::PstnEnableAdminMode, 1);
        WriteSettingText(kAdapterKey, AdapterSettingId::Pin, "1234");
        mirel::clock::UseVirtual();
        client_.SetAdapterTransport([this](uint32_t, uint32_t, const IMM* imm) {
            if (imm != nullptr) {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.push_back(*imm);
            }
            return 1;
        });
    }
    void TearDown() override {
        // The session's log tells what happened when a check failed.
        if (HasFailure()) {
            for (const std::string& line : log_.Lines())
                std::fprintf(stderr, "log: %s", line.c_str());
        }
        delete manager_;
        manager_ = nullptr;
        mirel::dsound::ClearAudioDeviceTable();
        mirel::dsound::ClearAudioDeviceFiles();
        mirel::clock::UseReal();
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path VoiceMail() const { return install_ / "IVR" / "VoiceMail"; }
    fs::path English() const { return install_ / "IVR" / "English"; }

    // The IVR device (the second wave filter) hears caller and plays into
    // the sink.
    void UseCaller(const CallerAudio& caller) {
        caller.Write(Path("caller.wav"));
        mirel::dsound::AudioDeviceRow softphone;
        softphone.name = mirel::dsound::kSoftphoneDeviceName;
        softphone.interface_path = "/run/VoIPAudio.Wave1";
        mirel::dsound::AudioDeviceRow ivr;
        ivr.name = mirel::dsound::kIvrDeviceName;
        ivr.wave_id = 1;
        ivr.interface_path = "/run/VoIPAudio.Wave2";
        mirel::dsound::SetAudioDeviceTable({softphone, ivr});
        mirel::dsound::SetAudioDeviceFiles(ivr.name, {Path("caller.wav"), Path("sink.wav")});
    }

    void StartManager() {
        manager_ = IvrManager::Instance(&client_, kAdapterKey);
        ASSERT_NE(manager_, nullptr);
    }

    void Post(uint32_t message, uint32_t context, uint32_t info, uint32_t argFlag = 0) {
        Send(message, context, info, argFlag);
        Settle();
    }
    // The same without waiting for the manager and the session.
    void Send(uint32_t message, uint32_t context, uint32_t info, uint32_t argFlag = 0) {
        IMM imm = mirel::protocol::ImmZero();
        imm.Type = MSG_TYPE_IVR_EVENT;
        imm.Message = message;
        imm.Info = info;
        IvrParams p{};
        p.CallId = IVR_CALL_ID;
        p.Context = context;
        p.Arg[0] = static_cast<uint8_t>(argFlag);
        mirel::protocol::IvrParamsEncode(p, imm.Str1);
        manager_->PostControlMsg(&imm);
    }

    // Until the manager and the session have handled everything.
    void Settle() {
        ASSERT_TRUE(mirel::testing::WaitUntil("the IVR manager and its session idle", [this] {
            if (!manager_->IsQueueIdle()) return false;
            CIvrStateMachine* s = manager_->Session(IVR_CALL_ID);
            return s == nullptr || s->IsThreadIdle();
        }));
    }

    // Moves the clock in 100 ms steps, settling after each.
    void Run(int64_t ms) {
        for (int64_t t = 0; t < ms; t += 100) {
            mirel::clock::Advance(100 * kMs);
            Settle();
        }
    }

    // Runs until pred holds, at most limit_ms; true when it held.
    template <typename Pred>
    bool RunUntil(Pred pred, int64_t limit_ms) {
        for (int64_t t = 0; t < limit_ms; t += 100) {
            if (pred()) return true;
            Run(100);
        }
        return pred();
    }

    std::vector<IMM> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // The IVR requests sent so far with this message.
    std::vector<IMM> SentIvr(uint32_t message) {
        std::vector<IMM> out;
        for (const IMM& imm : Sent()) {
            if (imm.Type == MSG_TYPE_IVR_EVENT && imm.Message == message) out.push_back(imm);
        }
        return out;
    }

    mirel::registry::TempRegistry registry_;
    LogCapture log_;
    fs::path dir_;
    fs::path install_;
    IvrClient client_;
    IvrManager* manager_ = nullptr;
    std::mutex mutex_;
    std::vector<IMM> sent_;
};

}  // namespace ivrtest
