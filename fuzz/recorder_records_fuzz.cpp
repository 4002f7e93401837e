// Call-recorder records: the input is what one read of the recorder agent
// device returned (40-byte headers, each followed by its data), walked by
// the recorder while it records into a private folder. A recording that
// runs has a file whose size is the header and the audio taken.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "agent/recorder/call_recorder.h"
#include "common/adapter_settings.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";

// A device whose client opens and whose other requests succeed.
class OpenDevice : public CIoctlDevice {
  public:
    OpenDevice() : CIoctlDevice("", FALSE, 0) {}
    BOOL IsPresent() override { return TRUE; }
    int32_t Request(DWORD code, DWORD* length, void** buffer, DWORD, DWORD, DWORD, DWORD) override {
        if (code == RECAGENT_READ) *length = 0;
        (void)buffer;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        mirel::fuzz::UsePrivateEnvironment();
        // The recorder's notes of its recordings go on drive C.
        setenv("MIREL_DRIVE_C", (mirel::fuzz::PrivateDir() + "/C").c_str(), 1);
        const std::string f = mirel::fuzz::PrivateDir() + "/recordings";
        std::filesystem::create_directories(f);
        WriteSettingText(kKey, AdapterSettingId::Directory, f);
        return f;
    }();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    CCallRecorder recorder(kKey, std::make_unique<OpenDevice>());
    recorder.ParseRecords(data, size);
    if (recorder.IsRecording()) {
        MIREL_FUZZ_CHECK(std::filesystem::exists(recorder.FileName()));
    }
    return 0;
}
