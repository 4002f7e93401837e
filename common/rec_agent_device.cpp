/*
 * Reaches the recorder agent driver through one device object for the whole program, looked for by
 * Windows version class and, where that is allowed, after its service has been installed and
 * started. RecAgentOpen and RecAgentClose count users in g_users and switch that device between a
 * kept handle and an empty name. The log and client functions fill a request block, pass it to the
 * device and turn status 0 into TRUE. Clients belong to the kept handle, so RecAgentOpen has to
 * come before any client call.
 */
#include "common/rec_agent_device.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/driver_service.h"
#include "common/ioctl_device.h"
#include "common/windows_version.h"
#include "platform/win32/create_file.h"
#include "platform/win32/device_io.h"
#include "platform/win32/file_system.h"
#include "platform/win32/service_control.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

constexpr const char* kDeviceName = "mrlrecagentDevice0";
constexpr const char* kVxdName = "RecAgent.VXD";
constexpr const char* kServiceName = "MrlRecAgent";
constexpr uint32_t kWdmLoadDriver = 0xF0000009;
constexpr DWORD kDeleteOnClose = 0x04000000;  // FILE_FLAG_DELETE_ON_CLOSE

// Raised only by a RecAgentOpen that found the device, so an open that returned FALSE is not to be
// paired with a RecAgentClose.
int g_users = 0;
BOOL g_installAllowed = TRUE;

bool Ok(int32_t status) {
    return status == 0;
}

}  // namespace

CIoctlDevice& RecAgentDevice() {
    static CIoctlDevice device("", FALSE, IOCTL_DEVICE_REQUEST);
    return device;
}

void RecAgentSetInstallAllowed(BOOL allowed) {
    g_installAllowed = allowed;
}

BOOL RecAgentOpenDevice() {
    CIoctlDevice& device = RecAgentDevice();
    if (device.IsPresent()) return TRUE;
    const DWORD version = GetWindowsVersionClass();
    // These versions have no service control manager, so the answer is final here and the service
    // steps below are not reached.
    if (version == WINVER_CLASS_95 || version == WINVER_CLASS_98) {
        device.SetDeviceName(kVxdName, TRUE);
        return device.IsPresent();
    }
    if (version == WINVER_CLASS_ME) WdmHelperLoadDriver("RecAgent");
    device.SetDeviceName(kDeviceName, FALSE);
    if (device.IsPresent()) return TRUE;
    // With installing forbidden, a missing device is simply reported; the service is neither
    // created nor started.
    if (!g_installAllowed) return FALSE;
    CDriverService service(kServiceName, kServiceName, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL);
    if (!service.Exists() && !service.Create()) return FALSE;
    if (!service.Start()) {
        // After a failed first start the driver file is put in place, by the service object or
        // else by RecAgentCopySys, and the start is tried once more.
        if (!service.CopySys()) RecAgentCopySys("RecAgent");
        if (!service.Start()) return FALSE;
    }
    device.SetDeviceName(kDeviceName, FALSE);
    return device.IsPresent();
}

BOOL RecAgentOpen() {
    if (g_users == 0 || !RecAgentDevice().IsPresent()) RecAgentOpenDevice();
    CIoctlDevice& device = RecAgentDevice();
    if (!device.IsPresent()) return FALSE;
    // The users share one kept handle: the driver binds each client to the
    // handle that opened it and closes it with that handle.
    const std::string name = device.GetDeviceName().substr(4);
    device.SetDeviceName(name.c_str(), TRUE);
    ++g_users;
    return TRUE;
}

BOOL RecAgentClose() {
    // A close too many leaves the count at 0; a count of -1 would make the next open and close
    // miss the point where the device is released.
    if (g_users == 0) return TRUE;
    if (--g_users == 0) RecAgentDevice().SetDeviceName("", FALSE);
    return TRUE;
}

BOOL RecAgentLog(const char* text) {
    if (!RecAgentDevice().IsPresent()) RecAgentOpen();
    // The NUL is sent too, so "one" takes 4 bytes. The text is copied because the request takes a
    // writable buffer and can put a reply in it.
    const auto length = static_cast<DWORD>(std::strlen(text) + 1);
    std::vector<char> data(text, text + length);
    return Ok(RecAgentDevice().RequestFixed(RECAGENT_LOG_TEXT, data.data(), length));
}

namespace {

BOOL OpenClient(uint32_t index, const RecAgentFilter* filter, int* client) {
    // Set before the first check, so that each failure return leaves -1.
    if (client != nullptr) *client = -1;
    if (!RecAgentDevice().IsPresent()) return FALSE;
    uint8_t block[mirel::protocol::kRecAgentClientRequestSize] = {};
    if (filter != nullptr) mirel::protocol::RecAgentFilterEncode(*filter, block);
    // This field works both ways: it carries the wanted index in, and on success the driver's
    // index is read back from it.
    mirel::le::Put32(block + mirel::protocol::kRecAgentOffClientIndex, index);
    if (!Ok(RecAgentDevice().RequestFixed(RECAGENT_OPEN_CLIENT, block, sizeof block))) return FALSE;
    if (client != nullptr)
        *client =
            static_cast<int>(mirel::le::Get32(block + mirel::protocol::kRecAgentOffClientIndex));
    return TRUE;
}

}  // namespace

BOOL RecAgentOpenClient(int* client, const RecAgentFilter* filter) {
    return OpenClient(0, filter, client);
}

BOOL RecAgentOpenClientIndex(int client, const RecAgentFilter* filter) {
    return OpenClient(static_cast<uint32_t>(client), filter, nullptr);
}

BOOL RecAgentRead(int client, void* buffer, DWORD* length) {
    // The room is saved before *length is cleared, so each early return reports 0 bytes.
    const DWORD room = *length;
    *length = 0;
    if (client == -1 || !RecAgentDevice().IsPresent()) return FALSE;
    DWORD got = room;
    void* data = buffer;
    if (!Ok(RecAgentDevice().Request(RECAGENT_READ, &got, &data, static_cast<DWORD>(client))))
        return FALSE;
    *length = got;
    return TRUE;
}

BOOL RecAgentCloseClient(int client) {
    if (client == -1 || !RecAgentDevice().IsPresent()) return FALSE;
    return Ok(RecAgentDevice().RequestFixed(RECAGENT_CLOSE_CLIENT, nullptr, 0,
                                            static_cast<DWORD>(client)));
}

BOOL WdmHelperLoadDriver(const char* name) {
    HANDLE h = CreateFileA("\\\\.\\ZODADUZE.sys", 0, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           kDeleteOnClose, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    const std::string file = std::string(name) + ".sys";
    // Counts the NUL: "RecAgent.sys" has 12 characters, so 13 bytes follow the header.
    const auto length = static_cast<uint32_t>(file.size() + 1);
    std::vector<uint8_t> buffer(mirel::protocol::kIoctlHeaderSize + length, 0);
    mirel::protocol::IoctlHeaderEncode(mirel::protocol::IoctlHeaderForSend(kWdmLoadDriver, length),
                                       buffer.data());
    std::memcpy(buffer.data() + mirel::protocol::kIoctlHeaderSize, file.c_str(), length);
    DWORD returned = 0;
    DeviceIoControl(h, IOCTL_DEVICE_REQUEST, buffer.data(), static_cast<DWORD>(buffer.size()),
                    buffer.data(), static_cast<DWORD>(buffer.size()), &returned, nullptr);
    CloseHandle(h);
    return TRUE;
}

BOOL RecAgentCopySys(const char* name) {
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, MAX_PATH);
    const std::string system = std::string(windows) + "\\system32\\";
    const std::string from = system + name + ".sys";
    const std::string to = system + "drivers\\" + name + ".sys";
    // FALSE lets the copy replace a file that is already in the drivers directory.
    return CopyFileA(from.c_str(), to.c_str(), FALSE);
}
