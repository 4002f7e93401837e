// The IVR's capture: one 100 ms read of the caller's audio
// (RecordCapturedData: the buffer's position, the lock, the DTMF detector
// over 800 samples, the unlock), on the virtual clock, from a WAV source of
// 60 s of keys from spandsp's transmitter (50 ms on, about 75 ms off) with
// white noise at 8000 Hz, with and without a voice message being written;
// beside it our detector alone and spandsp's receiver (dtmf_rx) on the same
// samples in the same 100 ms blocks. Only the read is timed (the clock's
// step that fills the buffer is not). At the end: each one's multiple of
// real time and its cost over spandsp's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/ivr/capture.h"
#include "bench/counter_reporter.h"
#include "bench/private_dir.h"
#include "drivers/jxusbvip/dsp/dtmf_peer_signals.h"
#include "platform/clock/clock.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/wav_writer.h"
#include "platform/win32/event.h"

namespace {

namespace fs = std::filesystem;
using namespace dtmfcheck;

constexpr double kSeconds = 60.0;
constexpr size_t kReadSamples = 800;  // 100 ms at 8000 Hz
constexpr int kReadsPerPass = static_cast<int>(kSeconds * 10);
constexpr int64_t kReadNs = 100'000'000;

std::string Dir() {
    return mirel::bench::PrivateDir("ivr");
}

struct Audio {
    Audio() {
        x8000 = KeyTrain(Repeat(kAllKeys, 32), 50, -10, 0);
        AddWhiteNoise(x8000, -40, 99u);
        x8000.resize(static_cast<size_t>(kSeconds * kPeerRate));
        wav = Dir() + "/caller.wav";
        mirel::dsound::WavWriter w;
        w.Open(wav, kIvrRate);
        w.Write(x8000.data(), static_cast<uint32_t>(x8000.size()));
        w.Close();
    }
    Samples x8000;
    std::string wav;
};

const Audio& TheAudio() {
    static const Audio audio;
    return audio;
}

void SetRealTime(benchmark::State& state, double secondsPerIteration) {
    state.counters["x_realtime"] = benchmark::Counter(
        secondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void SetKeysPerPass(benchmark::State& state, size_t keys, double passes) {
    state.counters["keys_per_60s"] = passes > 0 ? static_cast<double>(keys) / passes : 0;
}

// The IVR's device: the caller's WAV file as its capture.
DSGUID UseIvrDevice() {
    mirel::dsound::AudioDeviceRow row;
    row.name = mirel::dsound::kIvrDeviceName;
    row.guid[0] = 7;
    mirel::dsound::SetAudioDeviceTable({row});
    mirel::dsound::SetAudioDeviceFiles(row.name, {TheAudio().wav, ""});
    DSGUID g{};
    g.bytes[0] = 7;
    return g;
}

// A capture started afresh from the start of the caller's audio; with
// record, writing it to a new voice message.
std::unique_ptr<CCapture> StartCapture(const DSGUID& device, HANDLE event, bool record) {
    auto capture = std::make_unique<CCapture>();
    if (capture->Initialize(device, event, 0x90000) != 0) return nullptr;
    if (capture->StartOrStopRecord(true) != 0) return nullptr;
    if (record) {
        const std::string file = Dir() + "/message.wav";
        fs::remove(file);
        if (capture->StartRecordingToFile(file.c_str(), true) != 0) return nullptr;
    }
    return capture;
}

void CaptureRead(benchmark::State& state, bool record) {
    TheAudio();
    mirel::clock::UseVirtual();
    const DSGUID device = UseIvrDevice();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::unique_ptr<CCapture> capture;
    int reads = kReadsPerPass;
    size_t keys = 0, total = 0;
    for (auto _ : state) {
        if (reads == kReadsPerPass) {
            capture.reset();
            capture = StartCapture(device, event, record);
            if (!capture) {
                state.SkipWithError("the capture does not start");
                break;
            }
            reads = 0;
        }
        mirel::clock::Advance(kReadNs);
        const auto start = std::chrono::steady_clock::now();
        const HRESULT hr = capture->RecordCapturedData();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (hr != 0) {
            state.SkipWithError("a read found nothing ready");
            break;
        }
        keys += capture->DetectedKeyCount();
        ++reads;
        ++total;
    }
    capture.reset();
    CloseHandle(event);
    mirel::dsound::ClearAudioDeviceTable();
    mirel::dsound::ClearAudioDeviceFiles();
    mirel::clock::UseReal();
    SetKeysPerPass(state, keys, static_cast<double>(total) / kReadsPerPass);
    SetRealTime(state, 0.1);
}

// Our detector alone, as the capture creates it, in the same blocks.
void DetectorOnly(benchmark::State& state) {
    const Samples& x = TheAudio().x8000;
    std::unique_ptr<DTMFDetectorEnvelope> detector;
    size_t at = x.size(), keys = 0, total = 0;
    for (auto _ : state) {
        if (at + kReadSamples > x.size()) {
            detector = std::make_unique<DTMFDetectorEnvelope>(40, kIvrRate);
            at = 0;
        }
        char digits[CCapture::kKeysPerPart + 1];
        keys += detector->Process(x.data() + at, kReadSamples, digits, CCapture::kKeysPerPart);
        at += kReadSamples;
        ++total;
    }
    SetKeysPerPass(state, keys, static_cast<double>(total) / kReadsPerPass);
    SetRealTime(state, 0.1);
}

// spandsp's receiver on the same samples in the same blocks.
void Spandsp(benchmark::State& state) {
    const Samples& x = TheAudio().x8000;
    std::string got;
    dtmf_rx_state_t* rx = nullptr;
    size_t at = x.size(), total = 0;
    for (auto _ : state) {
        if (at + kReadSamples > x.size()) {
            if (rx != nullptr) dtmf_rx_free(rx);
            rx = dtmf_rx_init(
                nullptr,
                [](void* user, const char* digits, int len) {
                    static_cast<std::string*>(user)->append(digits, static_cast<size_t>(len));
                },
                &got);
            at = 0;
        }
        dtmf_rx(rx, x.data() + at, static_cast<int>(kReadSamples));
        at += kReadSamples;
        ++total;
    }
    if (rx != nullptr) dtmf_rx_free(rx);
    SetKeysPerPass(state, got.size(), static_cast<double>(total) / kReadsPerPass);
    SetRealTime(state, 0.1);
}

// Each read's and the detector's cost over spandsp's receiver on the same
// blocks, from their multiples of real time (runs timed by hand carry
// "/manual_time" in their names).
void PrintCostOverSpandsp(const std::map<std::string, double>& realtime) {
    const auto peer = realtime.find("ivr/spandsp_dtmf_rx_100ms");
    if (peer == realtime.end()) return;
    for (const char* ours :
         {"ivr/capture_read_100ms/manual_time", "ivr/capture_read_100ms_recording/manual_time",
          "ivr/detector_only_100ms"}) {
        const auto it = realtime.find(ours);
        if (it != realtime.end())
            std::printf("%s: %.0fx real time, spandsp: %.0fx, cost over spandsp's %.2f\n", ours,
                        it->second, peer->second, peer->second / it->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("ivr/capture_read_100ms", CaptureRead, false)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ivr/capture_read_100ms_recording", CaptureRead, true)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ivr/detector_only_100ms", DetectorOnly)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ivr/spandsp_dtmf_rx_100ms", Spandsp)
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TheAudio();
    CounterReporter reporter("x_realtime");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintCostOverSpandsp(reporter.values);
    benchmark::Shutdown();
    fs::remove_all(Dir());
    return 0;
}
