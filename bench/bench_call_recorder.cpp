// The call recorder's working paths.
//
// ParseRecords over one read of "VCLOG" records (137 records of 192 bytes,
// 10 ms of call audio each at 9600 Hz, 31784 bytes) while a recording is
// written to a file, as a multiple of the call audio rate (19200 bytes per
// second); and Poll draining a client FIFO of the recorder agent driver
// filled to its 200000 bytes with such records, through the device request
// path the agent takes (\\.\mrlrecagentDevice0 on the kernel layer, here in
// this process): the time of one drain, the backlog's bytes and the call
// audio they hold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/recorder/call_recorder.h"
#include "bench/private_dir.h"
#include "common/adapter_settings.h"
#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "host/kernel_device_backend.h"
#include "platform/kernel/device.h"
#include "protocol/le.h"
#include "protocol/rec_agent.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAdapterKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";
constexpr uint32_t kCallBytesPerSecond = 19200;
constexpr uint32_t kAudioRecordData = 192;  // 10 ms at 9600 Hz
constexpr size_t kRecordSize = mirel::protocol::kRecAgentHeaderSize + kAudioRecordData;

std::string Dir() {
    return mirel::bench::PrivateDir("call-recorder");
}

// One read's worth of whole "VCLOG" records, as the driver returns them.
std::vector<uint8_t> AudioRecords(size_t room) {
    std::vector<uint8_t> out;
    int16_t sample = 0;
    while (out.size() + kRecordSize <= room) {
        RecAgentRecordHeader h{};
        mirel::protocol::RecAgentSetName(h, "VCLOG");
        h.Kind = RECAGENT_KIND_SENT;
        h.DataLength = kAudioRecordData;
        uint8_t header[mirel::protocol::kRecAgentHeaderSize];
        mirel::protocol::RecAgentHeaderEncode(h, header);
        out.insert(out.end(), header, header + sizeof header);
        for (uint32_t i = 0; i < kAudioRecordData / 2; ++i, sample += 331) {
            uint8_t b[2];
            mirel::le::Put16(b, static_cast<uint16_t>(sample));
            out.insert(out.end(), b, b + 2);
        }
    }
    return out;
}

// The recorder's settings: its folder in the benchmark's own directory.
std::string UseRecorderFolder() {
    const std::string folder = Dir() + "/recordings";
    fs::create_directories(folder);
    WriteSettingText(kAdapterKey, AdapterSettingId::Directory, folder);
    return folder;
}

void ParseRecordsWriteAudio(benchmark::State& state) {
    UseRecorderFolder();
    // With a client that takes any request, so a recording starts.
    class AnyDevice : public CIoctlDevice {
      public:
        AnyDevice() : CIoctlDevice("", FALSE, 0) {}
        BOOL IsPresent() override { return TRUE; }
        int32_t Request(DWORD code, DWORD* length, void** buffer, DWORD, DWORD, DWORD,
                        DWORD) override {
            if (code == RECAGENT_OPEN_CLIENT)
                mirel::le::Put32(
                    static_cast<uint8_t*>(*buffer) + mirel::protocol::kRecAgentOffClientIndex, 0);
            if (code == RECAGENT_READ) *length = 0;
            return 0;
        }
    };
    CCallRecorder recorder(kAdapterKey, std::make_unique<AnyDevice>());
    const std::vector<uint8_t> records = AudioRecords(CCallRecorder::kReadBufferSize);
    const uint32_t audio = static_cast<uint32_t>(records.size() / kRecordSize * kAudioRecordData);
    if (recorder.StartRecordingResult() != 1) {
        state.SkipWithError("the recording does not start");
        return;
    }
    // A new file every 50 MB of audio, so the disk is not filled.
    const int64_t perFile = 50'000'000 / audio;
    int64_t written = 0;
    for (auto _ : state) {
        if (written == perFile) {
            state.PauseTiming();
            recorder.StopRecordingResult();
            fs::remove(recorder.FileName());
            recorder.StartRecordingResult();
            written = 0;
            state.ResumeTiming();
        }
        recorder.ParseRecords(records.data(), records.size());
        ++written;
    }
    if (!recorder.IsRecording()) state.SkipWithError("the recording stopped");
    recorder.StopRecordingResult();
    fs::remove(recorder.FileName());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(audio));
    state.counters["x_callrate"] = benchmark::Counter(
        static_cast<double>(audio) / kCallBytesPerSecond * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

// Poll draining a full FIFO of the recorder agent driver.
void DrainBacklog(benchmark::State& state) {
    UseRecorderFolder();
    PDRIVER_OBJECT driver = nullptr;
    if (mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry, nullptr,
                                  &driver) != STATUS_SUCCESS) {
        state.SkipWithError("the recorder driver does not load");
        return;
    }
    mirel::host::KernelDeviceBackend devices;
    mirel::win32::SetDeviceBackend(&devices);
    RecAgentInterface* bus = mirel::recagent::LoadedDevice()->Interface();
    {
        CCallRecorder recorder(kAdapterKey);
        if (recorder.ClientIndex() < 0 || recorder.StartRecordingResult() != 1) {
            state.SkipWithError("the recorder has no client or does not record");
        } else {
            const std::string audio(kAudioRecordData, '\x11');
            RecAgentRecordHeader record{};
            mirel::protocol::RecAgentSetName(record, "VCLOG");
            record.DataLength = kAudioRecordData;
            record.Data = audio.data();
            // A full FIFO: as many whole records as its 200000 bytes hold.
            const int64_t full =
                static_cast<int64_t>((mirel::protocol::kRecAgentFifoSize - 1) / kRecordSize);
            uint64_t inFile = 0;
            bool lost = false;
            // Finishes the file and checks that it holds every record sent.
            auto finish = [&] {
                recorder.StopRecordingResult();
                const uint64_t size = fs::file_size(recorder.FileName());
                lost = lost || size != 44 + inFile;
                fs::remove(recorder.FileName());
                inFile = 0;
            };
            for (auto _ : state) {
                state.PauseTiming();
                for (int64_t i = 0; i < full; ++i) {
                    record.Kind = RECAGENT_KIND_SENT;
                    bus->Send(&record);
                }
                inFile += static_cast<uint64_t>(full) * kAudioRecordData;
                state.ResumeTiming();
                recorder.Poll(0, 0);
                // A new file now and then, so the disk is not filled.
                if (inFile > 50'000'000) {
                    state.PauseTiming();
                    finish();
                    recorder.StartRecordingResult();
                    state.ResumeTiming();
                }
            }
            const double n = static_cast<double>(state.iterations());
            const double audioBytes = n * static_cast<double>(full) * kAudioRecordData;
            state.counters["backlog_bytes"] = static_cast<double>(full) * kRecordSize;
            state.counters["backlog_audio_s"] = audioBytes / n / kCallBytesPerSecond;
            state.counters["x_callrate"] =
                benchmark::Counter(audioBytes / kCallBytesPerSecond, benchmark::Counter::kIsRate);
            if (!recorder.IsRecording()) state.SkipWithError("the recording stopped");
            finish();
            // Every poll drained the FIFO: the files hold all that was sent.
            if (lost) state.SkipWithError("a recording misses records");
        }
    }
    mirel::win32::SetDeviceBackend(nullptr);
    mirel::kernel::UnloadDriver(driver);
}

}  // namespace

BENCHMARK(ParseRecordsWriteAudio)->Unit(benchmark::kMicrosecond);
BENCHMARK(DrainBacklog)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Dir();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(Dir());
    return 0;
}
