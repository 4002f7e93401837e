// The adapter service's call-manager pipe, \\.\PIPE\VADOV\CALLMUX: 32-byte
// CallmuxHeader + DataLen bytes in both directions. Until the relay to the
// driver exists, every frame is read within its bounds and dropped with a
// log line; a header whose DataLen exceeds kCallmuxMaxData ends the
// connection (nothing after it can be framed).
#pragma once

#include <cstdint>

#include "host/connection_set.h"

namespace mirel::host {

constexpr uint32_t kCallmuxMaxData = 65536;

class CallmuxService {
  public:
    CallmuxService();
    bool Start() { return connections_.Start(); }
    void Stop() { connections_.Stop(); }

  private:
    static void Serve(NPipe* pipe, HANDLE stop);

    ConnectionSet connections_;
};

}  // namespace mirel::host
