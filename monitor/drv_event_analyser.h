// DrvEventAnalayser: the monitor's handling of the events that reach its
// adapter-service connection (the state machine's hardware events and the
// copies of the agent's call, agent and IVR events): the connection
// status, the tray icon and tooltip, the ring blink, the pages' call state
// and the customer window's notifications.
#pragma once

#include <cstdint>

#include "protocol/imm.h"

class CPropSheet;

namespace DrvEventAnalayser {

// The I/O manager client's callback (dispatcher thread): queues a copy of
// the event to the sheet's thread; a null record or sheet is ignored.
void Card(IMM* imm, uint32_t length, void* user);
// One event, on the sheet's thread.
void Handle(CPropSheet& sheet, const IMM& imm);

}  // namespace DrvEventAnalayser
