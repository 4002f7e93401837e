// The device-request endpoint of the kernel host, \\.\pipe\VADOV\DEVICE
// (socket VADOV.DEVICE in the pipe directory): programs of the same user open
// a driver's device through it, one connection per handle. The records are
// those of platform/win32/device_io.h; each request runs through the host's
// own device back end (the kernel layer). A connection that breaks the
// record rules is logged and ended, which closes its handle.
#pragma once

#include "host/connection_set.h"
#include "platform/win32/device_io.h"

namespace mirel::host {

class DeviceEndpoint {
  public:
    explicit DeviceEndpoint(mirel::win32::DeviceBackend& backend);
    bool Start() { return connections_.Start(); }
    void Stop() { connections_.Stop(); }

  private:
    void Serve(NPipe* pipe, HANDLE stop);

    mirel::win32::DeviceBackend& backend_;
    ConnectionSet connections_;
};

}  // namespace mirel::host
