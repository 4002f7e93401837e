// Raw I/O ports, as the HAL's port reads reach them: a port number is the
// address given to READ_PORT_USHORT. User space has no I/O ports of its own;
// a simulated device registers the range it decodes (a host controller's
// registers at its I/O base), and reads of a port nobody decodes give
// 0xFFFF, as a floating bus does.
#pragma once

#include <cstdint>

#include "platform/kernel/ntdef.h"

// Any IRQL. The 16-bit register at the port (a number, cast to a pointer).
USHORT READ_PORT_USHORT(PUSHORT port);

namespace mirel::kernel {

class IoPortRange {
  public:
    // offset: from the start of the range; any thread, any time.
    virtual USHORT ReadPortUshort(uint32_t offset) = 0;

  protected:
    ~IoPortRange() = default;
};

// Decodes ports [base, base + length) with range until UnregisterIoPorts(range).
// A range overlapping one already registered is refused (false).
bool RegisterIoPorts(uint32_t base, uint32_t length, IoPortRange* range);
void UnregisterIoPorts(IoPortRange* range);

}  // namespace mirel::kernel
