// Test helper: a debug-output device that records what it is sent. While it
// lives it is the process's device back end (platform/win32/device_io.h):
// "\\.\<name>" opens, every other device name fails to open as on a machine
// without it. Each request is kept as its header's Code and its data bytes;
// it succeeds with no data back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/device_io.h"
#include "protocol/ioctl_request.h"

namespace common_testing {

struct DeviceRequest {
    std::string device;
    DWORD control = 0;  // the DeviceIoControl code
    uint32_t code = 0;  // the header's Code
    std::string data;
};

class RecordingDevice : public mirel::win32::DeviceBackend {
  public:
    explicit RecordingDevice(std::string name) : name_(std::move(name)) {
        mirel::win32::SetDeviceBackend(this);
    }
    ~RecordingDevice() override { mirel::win32::SetDeviceBackend(nullptr); }
    RecordingDevice(const RecordingDevice&) = delete;
    RecordingDevice& operator=(const RecordingDevice&) = delete;

    std::unique_ptr<mirel::win32::DeviceConnection> Open(const std::string& name,
                                                         DWORD* error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_.push_back(name);
        if (name != name_) {
            *error = 2;  // ERROR_FILE_NOT_FOUND
            return nullptr;
        }
        return std::make_unique<Connection>(this);
    }

    std::vector<DeviceRequest> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Every name an open asked for, found or not.
    std::vector<std::string> Opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

  private:
    struct Connection : mirel::win32::DeviceConnection {
        explicit Connection(RecordingDevice* owner) : owner(owner) {}
        DWORD Control(DWORD control, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) override {
            *returned = 0;
            IoctlRequestHeader header;
            const auto* bytes = static_cast<const uint8_t*>(in);
            if (out_size < mirel::protocol::kIoctlHeaderSize ||
                !mirel::protocol::IoctlHeaderDecode(bytes, in_size, header) ||
                header.Length > in_size - mirel::protocol::kIoctlHeaderSize) {
                return 87;  // ERROR_INVALID_PARAMETER
            }
            {
                std::lock_guard<std::mutex> lock(owner->mutex_);
                owner->requests_.push_back(DeviceRequest{
                    owner->name_, control, header.Code,
                    std::string(
                        reinterpret_cast<const char*>(bytes) + mirel::protocol::kIoctlHeaderSize,
                        header.Length)});
            }
            header.Length = 0;
            header.Status = 0;
            mirel::protocol::IoctlHeaderEncode(header, static_cast<uint8_t*>(out));
            *returned = mirel::protocol::kIoctlHeaderSize;
            return 0;
        }
        void Close() override {}
        RecordingDevice* owner;
    };

    std::string name_;
    std::mutex mutex_;
    std::vector<DeviceRequest> requests_;
    std::vector<std::string> opened_;
};

}  // namespace common_testing
