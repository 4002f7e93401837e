/*
 * Routes a 16-bit port read to the registered range that covers the port. One mutex guards the
 * table for registration, removal and reads, and overlaps are refused, so at most one range
 * matches.
 */
#include "platform/kernel/port_io.h"

#include <mutex>
#include <vector>

namespace mirel::kernel {
namespace {

struct Decoded {
    uint32_t base;
    uint32_t length;
    IoPortRange* range;
};

struct Ports {
    std::mutex mutex;
    std::vector<Decoded> ranges;
};

Ports& P() {
    static Ports* p = new Ports;  // lives as long as the process
    return *p;
}

}  // namespace

bool RegisterIoPorts(uint32_t base, uint32_t length, IoPortRange* range) {
    // The sum wraps at 32 bits: base 0xFFFFFFF0 with length 0x20 gives 0x10, below base, and is
    // refused.
    if (range == nullptr || length == 0 || base + length < base) return false;
    std::lock_guard<std::mutex> lock(P().mutex);
    for (const Decoded& d : P().ranges)
        if (base < d.base + d.length && d.base < base + length) return false;
    P().ranges.push_back(Decoded{base, length, range});
    return true;
}

void UnregisterIoPorts(IoPortRange* range) {
    std::lock_guard<std::mutex> lock(P().mutex);
    std::erase_if(P().ranges, [range](const Decoded& d) { return d.range == range; });
}

}  // namespace mirel::kernel

USHORT READ_PORT_USHORT(PUSHORT port) {
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port));
    mirel::kernel::Ports& p = mirel::kernel::P();
    // Held during the device's callback, so UnregisterIoPorts returns only after a running read
    // ends. The callback must not call these functions, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const mirel::kernel::Decoded& d : p.ranges)
        if (address >= d.base && address - d.base < d.length)
            return d.range->ReadPortUshort(address - d.base);
    return 0xFFFF;
}
