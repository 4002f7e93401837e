// The programs' requests to the driver's client queues, as the adapter
// service passes them on: each request is the 32-byte request header and
// its data, through a handle of the device, handed to an entry that answers
// the request's status and leaves Length and the data in the buffer. Shared
// by the targets that have the queues (queues, usb).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

class ClientRequests {
  public:
    // The entry a request goes to: the buffer (header and data), its length
    // and the handle as the driver tells openers apart.
    using Entry = std::function<NTSTATUS(UCHAR* buffer, ULONG length, const VoipRequester& who)>;
    // emit receives a kRequest event per request and a kQueue event per
    // message read; tick numbers them.
    ClientRequests(Entry entry, std::function<void(Event)> emit, std::function<int64_t()> tick);
    ~ClientRequests();
    ClientRequests(const ClientRequests&) = delete;
    ClientRequests& operator=(const ClientRequests&) = delete;

    // A handle of the device.
    static VoipRequester Requester(uint32_t handle);

    // One request (register, unregister, send, read, registry, partial,
    // nop); false with a reason for an unknown verb.
    bool Run(const ClientRequest& request, std::string& error);
    // Whether the event the client registered with is set.
    bool Signalled(uint32_t client);
    // The agent's message (client 0 send) and its registration.
    void Send(uint32_t client, const IMM& msg);
    void SetRegistered(uint32_t client, bool registered);

  private:
    struct ClientEvent;
    NTSTATUS Request(uint32_t code, uint32_t client, uint32_t param2, std::vector<uint8_t>& data,
                     uint32_t handle, uint32_t& length);

    Entry entry_;
    std::function<void(Event)> emit_;
    std::function<int64_t()> tick_;
    ClientEvent* events_[kVoipClients] = {};
};

}  // namespace mirel::scenario
