// The adapter service's call-manager pipe, \\.\PIPE\VADOV\CALLMUX: 32-byte
// CallmuxHeader + DataLen bytes in both directions, any number of
// connections.
//
// The service is client 1 of the driver's application queue (its own handle
// on \\.\JXUSB0, registered once the adapter is there, before the pipe is
// served when it is there at the start; the I/O manager pipe refuses that
// index). Each message of a connection goes to the driver as
// VOIPIO_SEND_MESSAGE with IMM {MSG_TYPE_API_SM, 0, 0} (the card answers
// node property 1, the state machine the rest); every MSG_TYPE_API_SM record
// of client 1's queue comes back as a message: replies to the connection
// that asked, notifications to all (CallmuxRelay maps the handles). A
// message whose DataLen exceeds 480 (what IMM.Data holds after the header)
// is refused with a log line and its connection closed, as is a connection
// that leaves more than kCallmuxMaxQueued messages unread. Requests nothing
// in the driver answers get no reply; the service invents none.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/adapter_client.h"
#include "host/callmux_relay.h"
#include "host/connection_set.h"

namespace mirel::host {

// The driver queue's client index the service uses for the call manager.
constexpr uint32_t kCallmuxClientIndex = 1;
constexpr size_t kCallmuxMaxQueued = 64;

class CallmuxService {
  public:
    CallmuxService();
    ~CallmuxService();
    bool Start();
    void Stop();
    // Waits until every connection made so far has ended (tests and fuzz
    // targets between cases).
    void WaitForEnded() { connections_.WaitForEnded(); }

  private:
    struct Session {
        std::mutex mutex;
        std::deque<std::vector<uint8_t>> out;
        bool overflow = false;
        HANDLE wake = nullptr;
    };

    void Serve(NPipe* pipe, HANDLE stop);
    void RunAdapter();
    void Deliver(uint32_t connection, const uint8_t* message, size_t size);
    void ToDriver(const IMM& imm);

    CallmuxRelay relay_;
    AdapterClient adapter_;
    std::mutex sessionsMutex_;
    std::map<uint32_t, Session*> sessions_;
    HANDLE stop_ = nullptr;
    std::thread adapterThread_;
    ConnectionSet connections_;
};

}  // namespace mirel::host
