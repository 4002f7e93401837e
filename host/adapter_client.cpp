/*
 * Carries requests and queued messages between a service and the driver through one device handle,
 * which the mutex guards. Registration, unregistration, the probe and queue reads go through
 * Request, which frames the data, makes the device call and unpacks the reply. A call that fails
 * because the device has gone closes the handle and runs the lost handler. Open must succeed
 * before requests can reach the driver; on a closed client they return kStatusUnsuccessful.
 */
#include "host/adapter_client.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "platform/win32/create_file.h"
#include "platform/win32/device_io.h"
#include "platform/win32/named_pipe.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::host {

AdapterClient::AdapterClient(uint32_t index, std::string log_prefix)
    : index_(index), prefix_(std::move(log_prefix)) {}

AdapterClient::~AdapterClient() {
    Close();
}

bool AdapterClient::IsOpen() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return device_ != INVALID_HANDLE_VALUE;
}

bool AdapterClient::Open() {
    HANDLE device = CreateFileA("\\\\.\\JXUSB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    if (!event_.Create() || !gate_.Create()) {
        CloseHandle(device);
        return false;
    }
    // WaitEvent waits through this gate, so it must be set before the first wait or the driver's
    // event would wake nobody.
    gate_.Set();
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_ = device;
    }
    uint8_t handle[4];
    le::Put32(handle, event_.HandleValue());
    if (Request(VOIPIO_REGISTER_CLIENT, handle, sizeof handle) != kStatusSuccess) {
        LogMessage("%s: the adapter refused the registration", prefix_.c_str());
        CloseDevice();
        return false;
    }
    return true;
}

void AdapterClient::Close() {
    // If the adapter has already gone, this request ends in Lost, so the lost handler can run from
    // Close and hence from the destructor.
    if (IsOpen()) Request(VOIPIO_UNREGISTER_CLIENT, nullptr, 0);
    CloseDevice();
}

// Harmless when repeated: the handle is reset under the lock, so a second call finds nothing to
// close.
void AdapterClient::CloseDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    device_ = INVALID_HANDLE_VALUE;
}

void AdapterClient::Lost() {
    if (!IsOpen()) return;
    CloseDevice();
    LogMessage("%s: the adapter is gone", prefix_.c_str());
    if (lost_) lost_();
}

int32_t AdapterClient::Request(uint32_t code, uint8_t* data, uint32_t length, uint32_t* returned) {
    // One buffer serves both directions, so a reply can bring back at most length data bytes after
    // its header.
    std::vector<uint8_t> buffer(mirel::protocol::kIoctlHeaderSize + length);
    mirel::protocol::IoctlHeaderEncode(mirel::protocol::IoctlHeaderForSend(code, length, index_),
                                       buffer.data());
    if (length > 0) std::memcpy(buffer.data() + mirel::protocol::kIoctlHeaderSize, data, length);
    DWORD got = 0;
    BOOL ok;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (device_ == INVALID_HANDLE_VALUE) return kStatusUnsuccessful;
        ok = DeviceIoControl(device_, IOCTL_DEVICE_REQUEST, buffer.data(),
                             static_cast<DWORD>(buffer.size()), buffer.data(),
                             static_cast<DWORD>(buffer.size()), &got, nullptr);
        if (!ok) error = GetLastError();
    }
    if (!ok) {
        // Lost runs after the lock's scope has ended, because it takes the same non-recursive
        // mutex. Other errors leave the handle open for the next request.
        if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE ||
            error == ERROR_FILE_NOT_FOUND)
            Lost();
        return kStatusUnsuccessful;
    }
    IoctlRequestHeader header;
    if (got < mirel::protocol::kIoctlHeaderSize ||
        !mirel::protocol::IoctlHeaderDecode(buffer.data(), got, header))
        return kStatusUnsuccessful;
    // Trusts the smaller of the two lengths: a header claiming 4 bytes when only 2 followed it
    // gives 2.
    const uint32_t back =
        std::min<uint32_t>(header.Length, got - mirel::protocol::kIoctlHeaderSize);
    if (back > 0 && back <= length)
        std::memcpy(data, buffer.data() + mirel::protocol::kIoctlHeaderSize, back);
    if (returned != nullptr) *returned = back <= length ? back : 0;
    return header.Status;
}

bool AdapterClient::WaitEvent(uint32_t timeout_ms) {
    if (event_.WaitWithGate(gate_, timeout_ms)) {
        event_.Clear();
        idleMs_ = 0;
        return true;
    }
    // An adapter pulled out sets no event: a no-operation request now and
    // then finds its device gone, and the handle is closed (Lost), so that
    // its driver can unload and the adapter plugged in again be opened.
    idleMs_ += timeout_ms;
    // With waits of 200 ms, the third without an event brings the sum to 600 and sends the probe.
    if (idleMs_ >= kProbeMs && IsOpen()) {
        idleMs_ = 0;
        Request(VOIPIO_NOP, nullptr, 0);
    }
    return false;
}

void AdapterClient::Drain(const std::function<void(const IMM&)>& each) {
    // The bound keeps a queue that refills as fast as it is read from holding the caller forever.
    for (int n = 0; n < 1000; ++n) {
        uint8_t wire[mirel::protocol::kImmSize] = {};
        uint32_t got = 0;
        if (Request(VOIPIO_GET_MESSAGES, wire, sizeof wire, &got) != kStatusSuccess || got == 0)
            return;
        for (uint32_t off = 0; off + mirel::protocol::kImmSize <= got;
             off += mirel::protocol::kImmSize) {
            IMM imm;
            if (mirel::protocol::ImmDecode(wire + off, mirel::protocol::kImmSize, imm)) each(imm);
        }
    }
}

}  // namespace mirel::host
