// Driver services of the kernel host: start, stop and state of a kernel
// driver, as the service control manager asks (platform/win32/
// service_control.h). Only drivers built into the host and registered with
// mirel::kernel::RegisterDriverService can run; start is ZwLoadDriver of
// \Registry\Machine\System\CurrentControlSet\Services\<name>, stop
// ZwUnloadDriver. A driver whose devices are still open stays running until
// the last handle closes (its state is SERVICE_RUNNING meanwhile).
#pragma once

#include "platform/win32/service_control.h"

namespace mirel::host {

class KernelServiceBackend final : public mirel::win32::ServiceBackend {
  public:
    // 0; ERROR_FILE_NOT_FOUND for a driver not built in;
    // ERROR_SERVICE_ALREADY_RUNNING; ERROR_GEN_FAILURE when its entry failed.
    DWORD Start(const char* name) override;
    // 0 once the unload is under way; ERROR_SERVICE_NOT_ACTIVE when not
    // running; ERROR_INVALID_SERVICE_CONTROL for a driver without unload.
    DWORD Stop(const char* name) override;
    DWORD Query(const char* name, DWORD* state) override;
};

}  // namespace mirel::host
