/*
 * Sends requests to a driver device through DeviceIoControl and hands back the driver's status and
 * reply data. Request and RequestFixed both go through Transact, which puts the data behind a
 * header, makes the call with one buffer for both directions and unpacks the answer from it. The
 * handle is either kept in m_handle between calls or opened and closed around a single one. The
 * flat functions at the end wrap the class for callers that hold only a pointer.
 */
#include "common/ioctl_device.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/os_layer.h"
#include "platform/win32/create_file.h"
#include "platform/win32/device_io.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

constexpr const char* kPrefix = "\\\\.\\";
// Start value of got in Request. Transact overwrites it only after a full-size reply, so a reply
// with 0 data bytes stays distinct from no reply.
constexpr DWORD kNoReply = 0xFFFFFFFF;

}  // namespace

CIoctlDevice::CIoctlDevice(const char* name, BOOL keepOpen, DWORD code) : m_code(code) {
    SetDeviceName(name, keepOpen);
}

CIoctlDevice::~CIoctlDevice() {
    CloseKept();
}

void CIoctlDevice::CloseKept() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

void CIoctlDevice::SetDeviceName(const char* name, BOOL keepOpen) {
    const std::string full = std::string(kPrefix) + (name != nullptr ? name : "");
    if (full != m_fullName) {
        // The name is stored before Open, which reads it from m_fullName.
        m_fullName = full;
        CloseKept();
        // A failed open is not reported here: m_handle stays invalid, and Transact then tries a
        // temporary open for each request.
        if (keepOpen) m_handle = Open(false);
        return;
    }
    if (!keepOpen) {
        CloseKept();
    } else if (m_handle == INVALID_HANDLE_VALUE) {
        m_handle = Open(false);
    }
}

HANDLE CIoctlDevice::Open(bool probe) {
    // A name no longer than the 4-character prefix names no device, so CreateFileA is not tried.
    if (m_fullName.size() <= std::strlen(kPrefix)) return INVALID_HANDLE_VALUE;
    if (probe && m_handle != INVALID_HANDLE_VALUE) return m_handle;
    HANDLE h = CreateFileA(m_fullName.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE || !probe) return h;
    CloseHandle(h);
    // Only IsPresent probes, and it merely compares the result, so this value is never used or
    // closed as a handle.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(1));  // present; nothing kept
}

BOOL CIoctlDevice::Reopen() {
    CloseKept();
    m_handle = Open(false);
    return m_handle != INVALID_HANDLE_VALUE ? TRUE : FALSE;
}

std::string CIoctlDevice::GetDeviceName() {
    return m_fullName;
}

BOOL CIoctlDevice::IsPresent() {
    return Open(true) != INVALID_HANDLE_VALUE ? TRUE : FALSE;
}

int32_t CIoctlDevice::Transact(DWORD code, DWORD length, const void* in, void* out,
                               DWORD* reply_length, DWORD param1, DWORD param2, DWORD param3,
                               DWORD param4) {
    // Remembered so that the end of the call closes a temporary handle but leaves a kept one open.
    const bool kept = m_handle != INVALID_HANDLE_VALUE;
    HANDLE h = kept ? m_handle : Open(false);
    if (h == INVALID_HANDLE_VALUE) {
        m_lastError = GetLastError() != 0 ? GetLastError() : ERROR_FILE_NOT_FOUND;
        return -1;
    }
    // With length 8 the buffer has 40 bytes, sent and offered for the reply alike; the reply
    // counts only if the driver reports exactly 40.
    const size_t total = mirel::protocol::kIoctlHeaderSize + length;
    std::vector<uint8_t> buffer(total, 0);
    mirel::protocol::IoctlHeaderEncode(
        mirel::protocol::IoctlHeaderForSend(code, length, param1, param2, param3, param4),
        buffer.data());
    if (in != nullptr && length > 0)
        std::memcpy(buffer.data() + mirel::protocol::kIoctlHeaderSize, in, length);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, m_code, buffer.data(), static_cast<DWORD>(total),
                                    buffer.data(), static_cast<DWORD>(total), &returned, nullptr);
    // Read before CloseHandle below can change the thread's last error.
    m_lastError = ok ? 0 : GetLastError();
    IoctlRequestHeader reply{};
    mirel::protocol::IoctlHeaderDecode(buffer.data(), total, reply);
    if (ok && returned == total) {
        // The smaller length wins: after sending 8 bytes, a reply Length of 20 copies 8 and one of
        // 4 copies 4. This keeps the copy inside both buffers.
        const DWORD n = reply.Length < length ? reply.Length : length;
        if (out != nullptr && n > 0)
            std::memcpy(out, buffer.data() + mirel::protocol::kIoctlHeaderSize, n);
        if (reply_length != nullptr) *reply_length = n;
    }
    if (!kept) CloseHandle(h);
    return reply.Status;
}

int32_t CIoctlDevice::Request(DWORD code, DWORD* length, void** buffer, DWORD param1, DWORD param2,
                              DWORD param3, DWORD param4) {
    const DWORD sent = *buffer != nullptr ? *length : 0;
    // The reply gets its own buffer, so the caller's data and *length stay untouched when no full
    // reply comes back.
    std::vector<uint8_t> reply(sent);
    DWORD got = kNoReply;
    const int32_t status =
        Transact(code, sent, *buffer, reply.data(), &got, param1, param2, param3, param4);
    if (got == kNoReply) return status;
    *length = got;
    if (got > 0) {
        if (*buffer == nullptr) *buffer = OsMalloc(got);
        if (*buffer != nullptr) std::memcpy(*buffer, reply.data(), got);
    }
    return status;
}

int32_t CIoctlDevice::RequestFixed(DWORD code, void* buffer, DWORD length, DWORD param1,
                                   DWORD param2, DWORD param3, DWORD param4) {
    // One buffer can serve as input and output because Transact copies the input out before the
    // call and writes the reply back after it.
    return Transact(code, buffer != nullptr ? length : 0, buffer, buffer, nullptr, param1, param2,
                    param3, param4);
}

IOCTL_DEVICE IoctlDeviceCreate(const char* name, BOOL keepOpen, DWORD code) {
    // Null means only that memory ran out; a device that does not open still yields an object.
    return new (std::nothrow) CIoctlDevice(name != nullptr ? name : "", keepOpen, code);
}

BOOL IoctlDeviceIsPresent(IOCTL_DEVICE device) {
    return device != nullptr ? device->IsPresent() : FALSE;
}

void IoctlDeviceSetName(IOCTL_DEVICE device, const char* name, BOOL keepOpen) {
    if (device != nullptr) device->SetDeviceName(name != nullptr ? name : "", keepOpen);
}

int32_t IoctlDeviceRequest(IOCTL_DEVICE device, DWORD code, DWORD* length, void** buffer,
                           DWORD param1, DWORD param2, DWORD param3, DWORD param4) {
    if (device == nullptr || length == nullptr || buffer == nullptr) return -1;
    return device->Request(code, length, buffer, param1, param2, param3, param4);
}

void IoctlDeviceFree(IOCTL_DEVICE device) {
    delete device;
}
