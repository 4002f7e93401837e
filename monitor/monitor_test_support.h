// Test helpers of the monitor: the hardware enumerator of the adapter
// service over a stand-in adapter device that a test plugs and unplugs, and
// an adapter link that records what is sent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/hwenum_service.h"
#include "monitor/mirel_device.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/win32/device_io.h"
#include "protocol/ioctl_request.h"

namespace monitor_testing {

constexpr const char* kAdapterKey = mirel::host::kAdapterSoftwareKey;

// "\\.\JXUSB0" opens while present; the enumerator pipe is served from
// Start on, in the test binary's private pipe folder.
class TestAdapter : public mirel::win32::DeviceBackend {
  public:
    TestAdapter() {
        mirel::desktop::testing::PrivatePipeDir();
        mirel::win32::SetDeviceBackend(this);
    }
    ~TestAdapter() override {
        if (started_) service_.Stop();
        mirel::win32::SetDeviceBackend(nullptr);
    }
    bool Start() { return started_ = service_.Start(); }
    // The enumerator's pipe goes, as when vadov ends.
    void Stop() {
        if (started_) service_.Stop();
        started_ = false;
    }
    void SetPresent(bool present) { present_ = present; }

    std::unique_ptr<mirel::win32::DeviceConnection> Open(const std::string& name,
                                                         DWORD* error) override {
        if (name != "JXUSB0" || !present_) {
            *error = 2;  // ERROR_FILE_NOT_FOUND
            return nullptr;
        }
        return std::make_unique<Connection>();
    }

  private:
    // Device requests succeed with no data back; anything else returns nothing.
    struct Connection : mirel::win32::DeviceConnection {
        DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) override {
            *returned = 0;
            IoctlRequestHeader header;
            if (code != IOCTL_DEVICE_REQUEST || out_size < mirel::protocol::kIoctlHeaderSize ||
                !mirel::protocol::IoctlHeaderDecode(static_cast<const uint8_t*>(in), in_size,
                                                    header)) {
                return 0;
            }
            header.Length = 0;
            header.Status = 0;
            mirel::protocol::IoctlHeaderEncode(header, static_cast<uint8_t*>(out));
            *returned = mirel::protocol::kIoctlHeaderSize;
            return 0;
        }
        void Close() override {}
    };

    mirel::host::HwEnumService service_;
    std::atomic<bool> present_{true};
    bool started_ = false;
};

struct SentRequest {
    uint32_t code = 0;
    bool has_imm = false;
    IMM imm{};
    uint32_t size = 0;
    uint32_t value = 0;
};

class RecordingLink : public IAdapterLink {
  public:
    uint32_t Send(uint32_t code, const IMM* imm, uint32_t size, uint32_t value, uint32_t, uint32_t,
                  uint32_t) override {
        SentRequest s;
        s.code = code;
        s.has_imm = imm != nullptr;
        if (imm != nullptr) s.imm = *imm;
        s.size = size;
        s.value = value;
        sent.push_back(s);
        return 0;
    }
    void NotifySettingsChanged() override { ++notified; }

    std::vector<SentRequest> sent;
    int notified = 0;
};

}  // namespace monitor_testing
