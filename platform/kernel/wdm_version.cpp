/*
 * Packs major and minor into one atomic number, so integer order is version order: 0x120 (1.20)
 * covers a query for 0x110.
 */
#include "platform/kernel/wdm_version.h"

#include <atomic>

namespace {

std::atomic<unsigned> g_version{(1u << 8) | 0x20u};

}  // namespace

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
    return ((static_cast<unsigned>(major) << 8) | minor) <= g_version.load() ? TRUE : FALSE;
}

namespace mirel::kernel {

void SetWdmVersion(UCHAR major, UCHAR minor) {
    g_version.store((static_cast<unsigned>(major) << 8) | minor);
}

}  // namespace mirel::kernel
