// The adapter service's hardware-enumerator pipe, \\.\PIPE\VADOV\HWENUM (no
// hello): one 16-byte request {Size 16, Code, Index, BufferSize} at a time,
// each answered by a 16-byte header {Size = 16 + data, Reserved 0, Status,
// Value} and its data.
// - Code 1: Value = the number of adapters (1 while \\.\JXUSB0 opens, else 0).
// - Code 2: the software key of adapter Index,
//   "SYSTEM\CurrentControlSet\Control\Class\{55280429-413E-460F-A31A-E19314823119}\0000"
//   with its NUL, Value its size; never more than BufferSize bytes: a key
//   that does not fit (or an Index that is not an adapter) gives no data and
//   a non-zero Status.
// - Any other code (and a Size other than 16): no data, non-zero Status.
#pragma once

#include "host/connection_set.h"

namespace mirel::host {

constexpr const char* kAdapterSoftwareKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";

class HwEnumService {
  public:
    HwEnumService();
    bool Start() { return connections_.Start(); }
    void Stop() { connections_.Stop(); }
    // Waits until every connection made so far has ended (tests and fuzz
    // targets between cases).
    void WaitForEnded() { connections_.WaitForEnded(); }

  private:
    static void Serve(NPipe* pipe, HANDLE stop);

    ConnectionSet connections_;
};

}  // namespace mirel::host
