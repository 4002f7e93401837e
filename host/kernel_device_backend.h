// Device requests of the kernel host's own code: a device named \\.\NAME is
// the kernel layer's symbolic link \DosDevices\NAME. Each open is a file
// object of its own (IRP_MJ_CREATE), each request a buffered device-control
// IRP carrying that file object, and the close dereferences the file object
// (IRP_MJ_CLEANUP, IRP_MJ_CLOSE). Requests run in the calling thread at
// PASSIVE_LEVEL, as a request from user mode does.
#pragma once

#include "platform/win32/device_io.h"

namespace mirel::host {

class KernelDeviceBackend final : public mirel::win32::DeviceBackend {
  public:
    std::unique_ptr<mirel::win32::DeviceConnection> Open(const std::string& name,
                                                         DWORD* error) override;
};

}  // namespace mirel::host
