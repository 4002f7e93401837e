// What the call-manager pipe carries between its connections and the
// driver, without the pipes: each message of a connection (CallmuxHeader +
// at most 480 data bytes) becomes IMM {MSG_TYPE_API_SM, 0, 0} with the
// message in Data; each MSG_TYPE_API_SM record of the driver goes back as
// its message: a reply (any Kind but 2) to the connection whose request it
// answers, a notification (Kind 2) to every connection.
//
// A request's Handle is the sending process's own value; on the way in it
// is replaced by a service-wide id (never 0) and on the way out the reply
// gets the original back, so two processes' handles never meet. Handle 0
// (start and stop recording) stays 0. A connection may use at most
// kMaxHandlesPerConnection different handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "protocol/imm.h"

namespace mirel::host {

// The most data a message may carry: what fits in IMM.Data after the header.
constexpr uint32_t kCallmuxRelayMaxData = 480;
constexpr uint32_t kMaxHandlesPerConnection = 64;

class CallmuxRelay {
  public:
    // Receives a whole message (header + data) for a connection.
    using Deliver = std::function<void(uint32_t connection, const uint8_t* message, size_t size)>;

    explicit CallmuxRelay(Deliver deliver) : deliver_(std::move(deliver)) {}

    uint32_t AddConnection();
    // Forgets the connection and its handles; replies to it are dropped.
    void RemoveConnection(uint32_t connection);

    // A whole message of a connection (size = 32 + its DataLen). True with
    // the record for the driver in out; false (logged) when it cannot be
    // carried: the connection is then to be closed.
    bool FromClient(uint32_t connection, const uint8_t* message, size_t size, IMM& out);
    // A record of the driver's queue; anything but MSG_TYPE_API_SM is
    // ignored, a message that does not fit or whose request is unknown is
    // dropped with a log line.
    void FromDriver(const IMM& imm);

    // The service-wide id of (connection, handle), 0 when none (for tests).
    uint32_t MappedId(uint32_t connection, uint32_t handle);

  private:
    struct Origin {
        uint32_t connection;
        uint32_t handle;
    };

    Deliver deliver_;
    std::mutex mutex_;
    uint32_t nextConnection_ = 1;
    uint32_t nextId_ = 1;
    std::map<uint32_t, uint32_t> handleCount_;  // per live connection
    std::map<uint32_t, Origin> byId_;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> byOrigin_;
};

}  // namespace mirel::host
