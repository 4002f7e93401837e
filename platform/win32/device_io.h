// Device requests: CreateFileA("\\.\NAME") opens a driver's device by its
// link name, DeviceIoControl sends it a request, CloseHandle closes it.
//
// Where a device lives is a back end's business. Inside the kernel host the
// host installs one that reaches the kernel layer directly
// (SetDeviceBackend). Every other process uses the default back end: the
// device-request endpoint of the kernel host, the named pipe
// \\.\pipe\VADOV\DEVICE (socket VADOV.DEVICE in the pipe directory; same
// user only, as every pipe).
//
// The endpoint's protocol, one connection per handle, little-endian u32
// fields:
//   open     client: {Size = 12 + n, Kind 1, NameLength n} + n name bytes
//            (the link name, "JXUSB0", 1..127 bytes, no NUL)
//            host:   {Size 12, Kind 1, Error}            (0: the handle is open)
//   control  client: {Size = 20 + in, Kind 2, Code, InLength, OutLength} + in bytes
//            host:   {Size = 16 + out, Kind 2, Error, Returned} + out bytes
//            (out = Returned on success, 0 on failure: a failed request
//            copies nothing back, as on Windows)
//   close    client: {Size 8, Kind 3}; the host cleans up and closes the
//            device's file object, then answers {Size 8, Kind 3}, so that
//            CloseHandle returns once the device has seen the close (as on
//            Windows). A connection that just ends (the client died) is
//            cleaned up and closed the same way.
//   service  instead of open, for the service control manager (service_control.h):
//            client: {Size = 16 + n, Kind 4, Operation, NameLength n} + n name bytes
//            (a driver service's name, 1..127 bytes, no NUL; Operation 1 start,
//            2 stop, 3 query)
//            host:   {Size 16, Kind 4, Error, State}, then the host ends the
//            connection. State is a SERVICE_* state (query; 0 otherwise).
// InLength and OutLength are at most kDeviceIoMaxBuffer; a record that breaks
// these rules ends the connection. Error is a Win32 error code.
//
// A process waits kDeviceAnswerWaitMs (on platform/clock) at most for each
// answer of the endpoint: a host that is stopped or busy holds no caller up
// (a program's log lines at DebugType 1 or 4 are such requests). A request
// whose answer did not come in time fails with ERROR_SEM_TIMEOUT, and the
// host then owes that answer: until it has come (read and dropped), a
// request on that handle, and an open or service request while a handle
// that owed one has closed, fails at once with ERROR_SEM_TIMEOUT, without
// being sent. A close does not wait for a host that owes an answer. The
// first request given up says so on standard error ("device requests: vadov
// does not answer within 5000 ms (stopped or busy): ..."), and the first
// answer after says how many were given up ("device requests: vadov answers
// again; 12 requests were given up meanwhile").
#pragma once

#include <memory>
#include <string>

#include "platform/win32/handle_table.h"
#include "platform/win32/overlapped.h"

constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// TRUE when the request succeeded; *returned receives the bytes placed in
// out (0 on failure). Overlapped requests are not offered (FALSE with
// ERROR_NOT_SUPPORTED).
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov);

namespace mirel::win32 {

// Largest input or output buffer of one request.
constexpr DWORD kDeviceIoMaxBuffer = 65536;
// The longest wait for an answer of the kernel host's endpoint.
constexpr DWORD kDeviceAnswerWaitMs = 5000;
// Longest link name.
constexpr size_t kDeviceNameMax = 127;

// Endpoint record kinds and header sizes.
constexpr uint32_t kDeviceWireOpen = 1;
constexpr uint32_t kDeviceWireControl = 2;
constexpr uint32_t kDeviceWireClose = 3;
constexpr uint32_t kDeviceWireCloseSize = 8;
constexpr uint32_t kDeviceWireOpenRequestSize = 12;
constexpr uint32_t kDeviceWireOpenReplySize = 12;
constexpr uint32_t kDeviceWireControlRequestSize = 20;
constexpr uint32_t kDeviceWireControlReplySize = 16;
constexpr uint32_t kDeviceWireService = 4;
constexpr uint32_t kDeviceWireServiceRequestSize = 16;
constexpr uint32_t kDeviceWireServiceReplySize = 16;
constexpr uint32_t kServiceOperationStart = 1;
constexpr uint32_t kServiceOperationStop = 2;
constexpr uint32_t kServiceOperationQuery = 3;
// The endpoint's pipe name.
constexpr const char* kDeviceEndpointPipe = "\\\\.\\pipe\\VADOV\\DEVICE";

// One open device handle of a back end.
class DeviceConnection {
  public:
    virtual ~DeviceConnection() = default;
    // 0 and *returned set, or a Win32 error (nothing copied into out).
    virtual DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                          DWORD* returned) = 0;
    // Cleanup and close; called once, when the handle closes.
    virtual void Close() = 0;
};

class DeviceBackend {
  public:
    virtual ~DeviceBackend() = default;
    // The device linked as name ("JXUSB0"), or null with *error set.
    virtual std::unique_ptr<DeviceConnection> Open(const std::string& name, DWORD* error) = 0;
};

// Installs the back end of this process (null: the endpoint of the kernel
// host). The back end must outlive every handle it opened.
void SetDeviceBackend(DeviceBackend* backend);

// One service request to the kernel host's endpoint: true with *error (0 or
// a Win32 error) and *state set when the host answered; false when no kernel
// host serves the endpoint, or it did not answer in time.
bool EndpointServiceRequest(uint32_t operation, const char* name, DWORD* error, DWORD* state);

// True when name has the form \\.\NAME of a device (not a pipe).
bool IsDeviceName(const char* name);

// Opens a device handle (CreateFileA calls this for device names).
HANDLE OpenDevice(const char* name);

}  // namespace mirel::win32
