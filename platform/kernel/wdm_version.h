// The WDM version the kernel offers: IoIsWdmVersionAvailable answers for
// every version up to the one set (1.20 unless a test or the host sets
// another).
#pragma once

#include "platform/kernel/ntdef.h"

// TRUE when the kernel offers WDM major.minor (minor in the kernel's form:
// 0x10 for 1.10, 0x20 for 1.20, 0x30 for 1.30).
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);

namespace mirel::kernel {

// The highest WDM version offered from now on.
void SetWdmVersion(UCHAR major, UCHAR minor);

}  // namespace mirel::kernel
