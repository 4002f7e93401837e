/*
 * Manages one kernel-driver service with short-lived handles: each call opens the manager and the
 * service anew, so an object holds just names and settings and can outlive the service it
 * describes. Install and Uninstall are built from the smaller steps and let the service entry
 * decide the result, not the file copy or deletion.
 */
#include "common/driver_service.h"

#include "platform/clock/clock.h"
#include "platform/win32/file_system.h"
#include "platform/win32/service_control.h"

namespace {

// The manager and one service, each closed when it goes out of scope.
class ScmService {
  public:
    // When the manager cannot be opened, service_ stays null too, so callers need to test
    // service() alone.
    ScmService(const std::string& name, DWORD access) {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ != nullptr) service_ = OpenServiceA(manager_, name.c_str(), access);
    }
    ~ScmService() {
        if (service_ != nullptr) CloseServiceHandle(service_);
        if (manager_ != nullptr) CloseServiceHandle(manager_);
    }
    ScmService(const ScmService&) = delete;
    ScmService& operator=(const ScmService&) = delete;
    SC_HANDLE manager() const { return manager_; }
    SC_HANDLE service() const { return service_; }

  private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

// A failed query gives 0, which is none of the SERVICE_ states, so it matches neither the running
// nor the stopped test of the callers.
DWORD StateOf(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

}  // namespace

CDriverService::CDriverService(const char* name, const char* display_name, DWORD start_type,
                               DWORD error_control)
    : m_name(name != nullptr ? name : ""),
      m_displayName(display_name != nullptr ? display_name : ""),
      m_startType(start_type),
      m_errorControl(error_control) {
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof(windows));
    m_binaryPath = std::string(windows) + "\\system32\\drivers\\" + m_name + ".sys";
}

BOOL CDriverService::Exists() {
    // FALSE covers every failure to open, such as denied access, and not just a missing service.
    ScmService s(m_name, SERVICE_START);
    return s.service() != nullptr ? TRUE : FALSE;
}

BOOL CDriverService::Create() {
    if (Exists()) return FALSE;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return FALSE;
    SC_HANDLE service =
        CreateServiceA(manager, m_name.c_str(), m_displayName.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_KERNEL_DRIVER, m_startType, m_errorControl, m_binaryPath.c_str(),
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    // The new handle is not needed further; below, its value only tells whether the creation
    // worked.
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr ? TRUE : FALSE;
}

BOOL CDriverService::Delete() {
    ScmService s(m_name, DELETE_ACCESS | SERVICE_START | SERVICE_QUERY_STATUS);
    return s.service() != nullptr && DeleteService(s.service()) ? TRUE : FALSE;
}

BOOL CDriverService::DeleteSysFile() {
    DWORD attributes = GetFileAttributesA(m_binaryPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // DeleteFileA refuses a read-only file, so that bit has to go first. The other attributes
        // are kept: 0x23 becomes 0x20.
        SetFileAttributesA(m_binaryPath.c_str(),
                           attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    }
    return DeleteFileA(m_binaryPath.c_str());
}

BOOL CDriverService::Start() {
    ScmService s(m_name, SERVICE_ALL_ACCESS);
    if (s.service() == nullptr) return FALSE;
    // Starting a running service is an error to the manager, so this test is what turns that case
    // into a success.
    if (StateOf(s.service()) == SERVICE_RUNNING) return TRUE;
    return StartServiceA(s.service(), 0, nullptr);
}

BOOL CDriverService::Stop() {
    ScmService s(m_name, SERVICE_ALL_ACCESS);
    if (s.service() == nullptr) return FALSE;
    SERVICE_STATUS status{};
    // A service that is not running refuses the control, so stopping a stopped one returns FALSE.
    if (!ControlService(s.service(), SERVICE_CONTROL_STOP, &status)) return FALSE;
    for (int i = 0; i < 10; ++i) {
        if (StateOf(s.service()) == SERVICE_STOPPED) return TRUE;
        // The pause follows the query, so a driver that stops at once costs no wait; one that
        // never does costs ten pauses, about a second.
        mirel::clock::SleepNs(100'000'000);
    }
    return FALSE;  // accepted, but still not stopped
}

BOOL CDriverService::IsRunning() {
    ScmService s(m_name, SERVICE_QUERY_STATUS);
    return s.service() != nullptr && StateOf(s.service()) == SERVICE_RUNNING ? TRUE : FALSE;
}

BOOL CDriverService::CopySys() {
    // The last FALSE means "do not fail if it exists": an older binary is overwritten.
    return CopyFileA((m_name + ".sys").c_str(), m_binaryPath.c_str(), FALSE);
}

BOOL CDriverService::Install() {
    // An existing service ends the call before CopySys, so its binary is not refreshed.
    if (Exists()) return TRUE;
    if (!Create()) return FALSE;
    CopySys();
    return TRUE;
}

BOOL CDriverService::Uninstall() {
    if (!Exists() || !Delete()) return FALSE;
    // The result is not counted: TRUE says that the service entry was deleted.
    DeleteSysFile();
    return TRUE;
}
