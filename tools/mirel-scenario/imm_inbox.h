// The IMMs a client of the I/O manager receives, handed from its bus thread
// to the runner's thread: kept in arrival order until taken. The runner may
// wait for one of a type and message (the driver's NOTIFY_OPEN_DEVICE says
// the client is registered, so every copy the driver makes from then on
// reaches it); waiting takes nothing out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/imm.h"

namespace mirel::scenario {

class ImmInbox {
  public:
    void Post(const IMM& imm);
    // True when an IMM of this type and message is among those not yet taken,
    // or comes within limit.
    bool WaitFor(uint32_t type, uint32_t message, std::chrono::nanoseconds limit);
    // Everything posted since the last take, in arrival order.
    std::vector<IMM> Take();

  private:
    bool HasLocked(uint32_t type, uint32_t message) const;

    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<IMM> imms_;
};

}  // namespace mirel::scenario
