// CIoctlDevice: one driver device named by its link name, opened on demand,
// and the one request the system's drivers take from programs,
// IOCTL_DEVICE_REQUEST: a buffer of the 32-byte IoctlRequestHeader and its
// Length data bytes, the same buffer in and out.
//
// A request returns the header's Status after the call: the driver's result
// (0 success), or -1 when the device cannot be opened or the driver did not
// answer. Data comes back only when the call returned exactly 32 + Length
// bytes, and never more than was sent.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/handle_table.h"
#include "platform/winbase/windows_types.h"

class CIoctlDevice {
  public:
    // name without "\\.\" ("" for none); keepOpen opens the device now and
    // keeps the handle.
    CIoctlDevice(const char* name, BOOL keepOpen, DWORD code);
    virtual ~CIoctlDevice();
    CIoctlDevice(const CIoctlDevice&) = delete;
    CIoctlDevice& operator=(const CIoctlDevice&) = delete;

    // "\\.\" + name.
    virtual std::string GetDeviceName();
    // The device opens (a kept handle counts at once).
    virtual BOOL IsPresent();
    // Sends *length bytes of *buffer (none when *buffer is null). On success
    // *length becomes the reply's Length and the reply data is copied back;
    // a null *buffer is then allocated (OsMalloc, the caller frees it with
    // OsFree) when the reply has data.
    virtual int32_t Request(DWORD code, DWORD* length, void** buffer, DWORD param1 = 0,
                            DWORD param2 = 0, DWORD param3 = 0, DWORD param4 = 0);
    // The same with the caller's buffer of length bytes (null: no data).
    virtual int32_t RequestFixed(DWORD code, void* buffer, DWORD length, DWORD param1 = 0,
                                 DWORD param2 = 0, DWORD param3 = 0, DWORD param4 = 0);

    // A new name closes a kept handle (and with keepOpen opens the new
    // device); the same name closes a kept handle without keepOpen, or opens
    // and keeps one with keepOpen when none is kept.
    void SetDeviceName(const char* name, BOOL keepOpen);

    // Why the last request did not reach the driver: 0 when it did (the
    // driver's own result is the Status), else the Win32 error of the open or
    // of DeviceIoControl. ERROR_DEVICE_NOT_CONNECTED (and ERROR_INVALID_HANDLE
    // on the same kept handle afterwards): the device's host went away, and
    // with it everything the handle had opened in the driver.
    virtual DWORD LastError() const { return m_lastError; }
    // Closes a kept handle and opens the device again, keeping the new
    // handle; TRUE when it opened.
    virtual BOOL Reopen();

  private:
    // The device's handle, INVALID_HANDLE_VALUE when it does not open. With
    // probe a kept handle counts at once and a new one is closed again
    // (returning a non-invalid marker).
    HANDLE Open(bool probe);
    void CloseKept();
    int32_t Transact(DWORD code, DWORD length, const void* in, void* out, DWORD* reply_length,
                     DWORD param1, DWORD param2, DWORD param3, DWORD param4);

    std::string m_fullName;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    DWORD m_code;
    DWORD m_lastError = 0;
};

// The flat form for callers without classes. IoctlDeviceCreate takes a name
// (null for none); IoctlDeviceRequest returns the header's Status as
// CIoctlDevice::Request does. A null device is never present and its
// requests return -1.
using IOCTL_DEVICE = CIoctlDevice*;
IOCTL_DEVICE IoctlDeviceCreate(const char* name, BOOL keepOpen, DWORD code);
BOOL IoctlDeviceIsPresent(IOCTL_DEVICE device);
void IoctlDeviceSetName(IOCTL_DEVICE device, const char* name, BOOL keepOpen);
int32_t IoctlDeviceRequest(IOCTL_DEVICE device, DWORD code, DWORD* length, void** buffer,
                           DWORD param1, DWORD param2, DWORD param3, DWORD param4);
void IoctlDeviceFree(IOCTL_DEVICE device);
