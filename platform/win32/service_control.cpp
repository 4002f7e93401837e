/*
 * Implements the service calls on top of the registry and a replaceable back end. Creating,
 * opening and deleting a service work on its registry key, while start, stop and state requests go
 * to the back end. A caller first gets a manager handle, uses it to create or open a service, and
 * passes the resulting handle to the other calls, which check the access stored in it. The handle
 * holds a name and no copy of the settings, so it can outlive the key it refers to. Failures
 * detected here set the last error and return null or FALSE.
 */
#include "platform/win32/service_control.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/win32/device_io.h"
#include "platform/win32/pipe_path.h"
#include "platform/win32/registry.h"

namespace mirel::win32 {
namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Atomic, so the back end can be exchanged while other threads send requests. The object is not
// owned here and must outlive the requests made through it.
std::atomic<ServiceBackend*> g_backend{nullptr};

// The kernel host's endpoint; with the host absent, a driver never runs.
class EndpointServiceBackend final : public ServiceBackend {
  public:
    // A false return means the request got no answer and becomes a fixed error; otherwise the
    // host's own code is passed on, 0 meaning success. The state is required by the request but
    // not used.
    DWORD Start(const char* name) override {
        DWORD error = 0, state = 0;
        return EndpointServiceRequest(kServiceOperationStart, name, &error, &state)
                   ? error
                   : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    DWORD Stop(const char* name) override {
        DWORD error = 0, state = 0;
        return EndpointServiceRequest(kServiceOperationStop, name, &error, &state)
                   ? error
                   : ERROR_SERVICE_NOT_ACTIVE;
    }
    // Without an answer this reports success and a stopped driver, unlike Start and Stop, so
    // asking for the state works with the host absent.
    DWORD Query(const char* name, DWORD* state) override {
        DWORD error = 0;
        if (!EndpointServiceRequest(kServiceOperationQuery, name, &error, state)) {
            *state = SERVICE_STOPPED;
            return 0;
        }
        return error;
    }
};

EndpointServiceBackend g_endpointBackend;

ServiceBackend* Backend() {
    // Loaded once into a local, so the pointer tested is the pointer returned even if another
    // thread installs a different one in between.
    ServiceBackend* b = g_backend.load();
    return b != nullptr ? b : &g_endpointBackend;
}

// Carries no data: its type alone lets LookupHandleAs tell a manager handle from a service handle.
class Manager : public HandleObject {};

class Service : public HandleObject {
  public:
    // The access is kept as requested at creation or opening; ServiceOf compares later calls
    // against it.
    explicit Service(std::string name, DWORD access) : name(std::move(name)), access(access) {}
    std::string name;
    DWORD access;
};

// The name must have passed ValidName, since a separator in it would lead to a key at another
// level.
std::string KeyOf(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
}

bool ServiceExists(const std::string& name) {
    HKEY key = nullptr;
    // Failure of any kind to open the key counts as "does not exist", not just a missing key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// A service name: 1 to 256 characters, no separators.
bool ValidName(const char* name) {
    if (name == nullptr) return false;
    size_t n = std::strlen(name);
    return n > 0 && n <= 256 && std::strpbrk(name, "\\/") == nullptr;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Resolves a handle and demands all bits of need. A handle opened with 0x0014 passes for
// SERVICE_START (0x0010) but is denied SERVICE_STOP (0x0020). The last error is already set when
// null comes back, so callers just return FALSE.
std::shared_ptr<Service> ServiceOf(SC_HANDLE h, DWORD need) {
    auto s = LookupHandleAs<Service>(h);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((s->access & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return s;
}

}  // namespace

void SetServiceBackend(ServiceBackend* backend) {
    g_backend.store(backend);
}

}  // namespace mirel::win32

using namespace mirel::win32;

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR, DWORD) {
    if (machine != nullptr && machine[0] != '\0') {
        SetLastError(ERROR_BAD_PATHNAME);  // other machines are not reachable
        return nullptr;
    }
    return InsertHandle(std::make_shared<Manager>());
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR) {
    if (LookupHandleAs<Manager>(manager) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ValidName(name) || binary_path == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Has to come before the create call, which would open an existing key without complaint and
    // let the values below overwrite another service's settings.
    if (ServiceExists(name)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto set_dword = [&](const char* v, DWORD x) {
        RegSetValueExA(key, v, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), sizeof(x));
    };
    auto set_text = [&](const char* v, const char* t) {
        // The added 1 stores the terminator with the text: "abc" is written as 4 bytes.
        RegSetValueExA(key, v, 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                       static_cast<DWORD>(std::strlen(t) + 1));
    };
    set_dword("Type", service_type);
    set_dword("Start", start_type);
    set_dword("ErrorControl", error_control);
    set_text("ImagePath", binary_path);
    set_text("DisplayName", display_name != nullptr ? display_name : name);
    RegCloseKey(key);
    return InsertHandle(std::make_shared<Service>(name, access));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
    if (LookupHandleAs<Manager>(manager) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A malformed name is answered like an unknown service here, whereas CreateServiceA reports
    // ERROR_INVALID_NAME.
    if (!ValidName(name) || !ServiceExists(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return InsertHandle(std::make_shared<Service>(name, access));
}

BOOL DeleteService(SC_HANDLE service) {
    auto s = ServiceOf(service, DELETE_ACCESS);
    if (s == nullptr) return FALSE;
    HKEY services = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS,
                      &services) != ERROR_SUCCESS) {
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    // Removes the key but leaves the caller's handle open; it still has to be closed, and
    // StartServiceA through it then fails.
    LONG_W rc = RegDeleteKeyA(services, s->name.c_str());
    RegCloseKey(services);
    return rc == ERROR_SUCCESS ? TRUE : Fail(ERROR_SERVICE_DOES_NOT_EXIST);
}

BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
    auto s = ServiceOf(service, SERVICE_START);
    if (s == nullptr) return FALSE;
    // The key may have been deleted since the handle was opened, so the registry is asked again
    // before the back end is.
    if (!ServiceExists(s->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    DWORD e = Backend()->Start(s->name.c_str());
    return e == 0 ? TRUE : Fail(e);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    auto s = ServiceOf(service, SERVICE_QUERY_STATUS);
    if (s == nullptr) return FALSE;
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD state = SERVICE_STOPPED;
    // Queried into a local first, so the caller's structure stays untouched when the back end
    // reports an error.
    const DWORD e = Backend()->Query(s->name.c_str(), &state);
    if (e != 0) return Fail(e);
    std::memset(status, 0, sizeof(*status));
    status->dwServiceType = SERVICE_KERNEL_DRIVER;
    status->dwCurrentState = state;
    status->dwControlsAccepted = state == SERVICE_RUNNING ? 1 : 0;
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    auto s = ServiceOf(service, SERVICE_STOP);
    if (s == nullptr) return FALSE;
    if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
    DWORD e = Backend()->Stop(s->name.c_str());
    // The status is optional, and when given it is filled before the result is examined, so it is
    // written on failure too. A successful stop reads as pending, not as finished.
    if (status != nullptr) {
        std::memset(status, 0, sizeof(*status));
        status->dwServiceType = SERVICE_KERNEL_DRIVER;
        status->dwCurrentState = e == 0 ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
    }
    return e == 0 ? TRUE : Fail(e);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // Handles of other object types are refused here, although CloseHandle below works on handles
    // in general.
    if (LookupHandleAs<Manager>(handle) == nullptr && LookupHandleAs<Service>(handle) == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return CloseHandle(handle);
}
