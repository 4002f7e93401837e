// The adapter service's I/O manager pipe, \\.\PIPE\VADOV\IOMAN.
//
// A client connects and writes its u32 client index (0-4) as the first 4
// bytes; an index outside 0-4, index 1 (the call-manager pipe's client of
// the driver's queue), or one that another connection holds, is refused and
// logged (the pipe layer already refuses other users). Then both
// directions carry bus frames: the client's carry Address 1000 x 65536 +
// index, the service's index x 65536 + 1000.
//
// Per connection the service opens its own handle on \\.\JXUSB0 (so the
// driver binds the index to that handle), registers the index with a kernel
// event of its own (VOIPIO_REGISTER_CLIENT, the event's handle in the 4 data
// bytes) and sends Id 1 {LowCost} and Id 4 {1}. Client frames: Id 3 (an IMM
// whose extra value is VOIPIO_SEND_MESSAGE) goes to the driver as that
// request with Param1 = index; Id 2 only with Param0 NOTIFY_REGISTRY_CHANGES
// or NOTIFY_PARTIAL_REGISTRY_CHANGES; anything else is refused and logged.
// When the driver sets the event the service reads the client's queue
// (VOIPIO_GET_MESSAGES until Length is 0) and sends each IMM as Id 3.
// A lost connection unregisters the index and closes the handle; the next
// connection starts with fresh state. Without the adapter a connection gets
// no Id 1 or 4 until the device can be opened; Id 4 {0} goes to every client
// when the device goes and before the service stops.
//
// LowCost is the DWORD LowCost of HKEY_LOCAL_MACHINE\SOFTWARE\Mirel\VADOV
// (0 when missing), read when a connection opens the adapter.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/connection_set.h"

namespace mirel::host {

class IomanSession;

class IomanService {
  public:
    IomanService();
    ~IomanService();
    bool Start() { return connections_.Start(); }
    // Tells every client the adapter is gone (Id 4 {0}), lets the frames
    // leave, then ends every connection.
    void Stop();
    // Waits until every connection made so far has ended (tests and fuzz
    // targets between cases).
    void WaitForEnded() { connections_.WaitForEnded(); }

  private:
    void Serve(NPipe* pipe, HANDLE stop);
    bool Claim(uint32_t index, IomanSession* session);
    void Release(uint32_t index);

    std::mutex mutex_;
    IomanSession* sessions_[5] = {};
    ConnectionSet connections_;
};

// The registry key and value of the LowCost setting.
constexpr const char* kVadovSettingsKey = "SOFTWARE\\Mirel\\VADOV";
constexpr const char* kVadovLowCostValue = "LowCost";

}  // namespace mirel::host
