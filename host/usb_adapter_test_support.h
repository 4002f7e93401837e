// Tests, fuzz targets and benchmarks of vadov's adapter: the one option of
// the adapter's driver key the shipped settings set and the driver needs to
// stream ("Alt" 1: the codec's channel on the isochronous pipe pair), written
// into the registry in use.
#pragma once

#include "platform/win32/registry.h"

namespace mirel::host {

inline bool WriteShippedChannelOption() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Control\\Class\\"
                        "{55280429-413E-460F-A31A-E19314823119}\\0000",
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD alt = 1;
    const bool ok = RegSetValueExA(key, "Alt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&alt),
                                   sizeof alt) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace mirel::host
