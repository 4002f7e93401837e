// The device-request endpoint of the kernel host, \\.\pipe\VADOV\DEVICE
// (socket VADOV.DEVICE in the pipe directory): programs of the same user open
// a driver's device through it, one connection per handle. The records are
// those of platform/win32/device_io.h; each request runs through the host's
// own device back end (the kernel layer). A connection may instead carry one
// service request (start, stop or state of a driver service), answered by
// the host's service back end, then ends. A connection that breaks the
// record rules is logged and ended, which closes its handle.
#pragma once

#include "host/connection_set.h"
#include "platform/win32/device_io.h"
#include "platform/win32/service_control.h"

namespace mirel::host {

class DeviceEndpoint {
  public:
    // services null: service requests fail with ERROR_SERVICE_REQUEST_TIMEOUT
    // (start), ERROR_SERVICE_NOT_ACTIVE (stop), SERVICE_STOPPED (state).
    explicit DeviceEndpoint(mirel::win32::DeviceBackend& backend,
                            mirel::win32::ServiceBackend* services = nullptr);
    bool Start() { return connections_.Start(); }
    void Stop() { connections_.Stop(); }
    // Waits until every connection made so far has ended (tests and fuzz
    // targets between cases).
    void WaitForEnded() { connections_.WaitForEnded(); }

  private:
    void Serve(NPipe* pipe, HANDLE stop);
    void ServeService(NPipe* pipe, HANDLE stop, const uint8_t* head);

    mirel::win32::DeviceBackend& backend_;
    mirel::win32::ServiceBackend* services_;
    ConnectionSet connections_;
};

}  // namespace mirel::host
