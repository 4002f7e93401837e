#include "platform/win32/device_io.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/create_file.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"
#include "protocol/le.h"

namespace mirel::win32 {

namespace {

// A handle of an open device.
class DeviceHandle final : public HandleObject {
  public:
    explicit DeviceHandle(std::unique_ptr<DeviceConnection> connection)
        : connection_(std::move(connection)) {}
    void OnClose() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connection_) connection_->Close();
        connection_.reset();
    }
    DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connection_) return ERROR_INVALID_HANDLE;
        return connection_->Control(code, in, in_size, out, out_size, returned);
    }

  private:
    std::mutex mutex_;  // one request at a time per handle
    std::unique_ptr<DeviceConnection> connection_;
};

bool ReadAll(HANDLE pipe, void* buffer, DWORD size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, p, size, &got, nullptr) || got == 0) return false;
        p += got;
        size -= got;
    }
    return true;
}

bool WriteAll(HANDLE pipe, const void* buffer, DWORD size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(pipe, p, size, &put, nullptr) || put == 0) return false;
        p += put;
        size -= put;
    }
    return true;
}

// A device handle through the kernel host's endpoint: one connection.
class EndpointConnection final : public DeviceConnection {
  public:
    explicit EndpointConnection(HANDLE pipe) : pipe_(pipe) {}
    ~EndpointConnection() override { Drop(); }

    DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) override {
        if (pipe_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
        std::vector<uint8_t> request(kDeviceWireControlRequestSize + in_size);
        uint8_t* h = request.data();
        le::Put32(h, static_cast<uint32_t>(request.size()));
        le::Put32(h + 4, kDeviceWireControl);
        le::Put32(h + 8, code);
        le::Put32(h + 12, in_size);
        le::Put32(h + 16, out_size);
        if (in_size > 0) std::memcpy(h + kDeviceWireControlRequestSize, in, in_size);
        uint8_t reply[kDeviceWireControlReplySize];
        if (!WriteAll(pipe_, request.data(), static_cast<DWORD>(request.size())) ||
            !ReadAll(pipe_, reply, sizeof reply)) {
            return Broken();
        }
        const uint32_t size = le::Get32(reply);
        const uint32_t error = le::Get32(reply + 8);
        const uint32_t count = le::Get32(reply + 12);
        if (le::Get32(reply + 4) != kDeviceWireControl || size < kDeviceWireControlReplySize ||
            size - kDeviceWireControlReplySize != (error == 0 ? count : 0) || count > out_size) {
            return Broken();
        }
        if (error == 0 && count > 0 && !ReadAll(pipe_, out, count)) return Broken();
        *returned = error == 0 ? count : 0;
        return error;
    }

    void Close() override {
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        uint8_t record[kDeviceWireCloseSize];
        le::Put32(record, kDeviceWireCloseSize);
        le::Put32(record + 4, kDeviceWireClose);
        // The host answers once the device has been closed.
        if (WriteAll(pipe_, record, sizeof record)) ReadAll(pipe_, record, sizeof record);
        Drop();
    }

    bool Open(const std::string& name, DWORD* error) {
        std::vector<uint8_t> request(kDeviceWireOpenRequestSize + name.size());
        le::Put32(request.data(), static_cast<uint32_t>(request.size()));
        le::Put32(request.data() + 4, kDeviceWireOpen);
        le::Put32(request.data() + 8, static_cast<uint32_t>(name.size()));
        std::memcpy(request.data() + kDeviceWireOpenRequestSize, name.data(), name.size());
        uint8_t reply[kDeviceWireOpenReplySize];
        if (!WriteAll(pipe_, request.data(), static_cast<DWORD>(request.size())) ||
            !ReadAll(pipe_, reply, sizeof reply) || le::Get32(reply) != sizeof reply ||
            le::Get32(reply + 4) != kDeviceWireOpen) {
            *error = ERROR_FILE_NOT_FOUND;
            return false;
        }
        *error = le::Get32(reply + 8);
        return *error == 0;
    }

  private:
    void Drop() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

    // The host went away or broke the protocol: the handle is dead.
    DWORD Broken() {
        Drop();
        return ERROR_DEVICE_NOT_CONNECTED;
    }

    HANDLE pipe_;
};

class EndpointBackend final : public DeviceBackend {
  public:
    std::unique_ptr<DeviceConnection> Open(const std::string& name, DWORD* error) override {
        HANDLE pipe = OpenPipeClient(kDeviceEndpointPipe, GENERIC_READ | GENERIC_WRITE, 0);
        if (pipe == INVALID_HANDLE_VALUE) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        auto connection = std::make_unique<EndpointConnection>(pipe);
        if (!connection->Open(name, error)) return nullptr;
        return connection;
    }
};

EndpointBackend g_endpoint;
std::mutex g_backendMutex;
DeviceBackend* g_backend = nullptr;

DeviceBackend* Backend() {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    return g_backend != nullptr ? g_backend : &g_endpoint;
}

}  // namespace

void SetDeviceBackend(DeviceBackend* backend) {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_backend = backend;
}

bool EndpointServiceRequest(uint32_t operation, const char* name, DWORD* error, DWORD* state) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    if (length == 0 || length > kDeviceNameMax) return false;
    HANDLE pipe = OpenPipeClient(kDeviceEndpointPipe, GENERIC_READ | GENERIC_WRITE, 0);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    std::vector<uint8_t> request(kDeviceWireServiceRequestSize + length);
    le::Put32(request.data(), static_cast<uint32_t>(request.size()));
    le::Put32(request.data() + 4, kDeviceWireService);
    le::Put32(request.data() + 8, operation);
    le::Put32(request.data() + 12, static_cast<uint32_t>(length));
    std::memcpy(request.data() + kDeviceWireServiceRequestSize, name, length);
    uint8_t reply[kDeviceWireServiceReplySize];
    const bool answered = WriteAll(pipe, request.data(), static_cast<DWORD>(request.size())) &&
                          ReadAll(pipe, reply, sizeof reply) &&
                          le::Get32(reply) == kDeviceWireServiceReplySize &&
                          le::Get32(reply + 4) == kDeviceWireService;
    CloseHandle(pipe);
    if (!answered) return false;
    *error = le::Get32(reply + 8);
    *state = le::Get32(reply + 12);
    return true;
}

bool IsDeviceName(const char* name) {
    if (name == nullptr || std::strncmp(name, "\\\\.\\", 4) != 0 || IsPipeName(name)) return false;
    const char* rest = name + 4;
    const size_t n = std::strlen(rest);
    return n > 0 && n <= kDeviceNameMax && std::strpbrk(rest, "\\/") == nullptr;
}

HANDLE OpenDevice(const char* name) {
    if (!IsDeviceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DeviceConnection> connection = Backend()->Open(name + 4, &error);
    if (!connection) {
        SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return InsertHandle(std::make_shared<DeviceHandle>(std::move(connection)));
}

}  // namespace mirel::win32

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov) {
    if (returned != nullptr) *returned = 0;
    if (ov != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto handle = mirel::win32::LookupHandleAs<mirel::win32::DeviceHandle>(device);
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((in_size > 0 && in == nullptr) || (out_size > 0 && out == nullptr) ||
        in_size > mirel::win32::kDeviceIoMaxBuffer || out_size > mirel::win32::kDeviceIoMaxBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD count = 0;
    const DWORD error = handle->Control(code, in, in_size, out, out_size, &count);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (returned != nullptr) *returned = count;
    return TRUE;
}
