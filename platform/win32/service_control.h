// The service control manager, for kernel-driver services.
//
// Services are kept in the registry as on the target:
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> with Type,
// Start, ErrorControl (DWORD), ImagePath and DisplayName (strings).
// Starting, stopping and asking the state of a kernel driver go to the
// kernel host (vadov), which can run only the drivers built into it; the
// requests reach it through the installed back end, by default its
// device-request endpoint (device_io.h, record kind 4). With vadov absent a
// driver never runs: StartService fails with ERROR_SERVICE_REQUEST_TIMEOUT,
// ControlService(STOP) with ERROR_SERVICE_NOT_ACTIVE, and the state is
// SERVICE_STOPPED.
// DeleteService removes the key at once.
#pragma once

#include "platform/win32/handle_table.h"

using SC_HANDLE = HANDLE;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD DELETE_ACCESS = 0x10000;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR group, LPDWORD tag, LPCSTR dependencies,
                         LPCSTR account, LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
BOOL DeleteService(SC_HANDLE service);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace mirel::win32 {

// Where start, stop and state requests of a driver go. Each returns 0 or a
// Win32 error.
class ServiceBackend {
  public:
    virtual ~ServiceBackend() = default;
    virtual DWORD Start(const char* name) = 0;
    virtual DWORD Stop(const char* name) = 0;
    virtual DWORD Query(const char* name, DWORD* state) = 0;
};

// Installs the back end of this process (null: the kernel host's endpoint).
void SetServiceBackend(ServiceBackend* backend);

}  // namespace mirel::win32
