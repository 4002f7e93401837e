// The adapter as vadov runs it, for the targets that reach it through
// vadov's parts: a private environment, the kernel layer's device back end
// for device requests, the shipped channel option, the virtual audio driver
// (it binds the adapter's child audio device, and its trace follows the
// adapter's table, so a pulled-out adapter reaches it too) and the USB driver
// started on the simulated adapter. Built once per process, never stopped.
#pragma once

#include <string>

#include "drivers/jxvad/jxvad_adapter.h"
#include "fuzz/fuzz_support.h"
#include "host/kernel_device_backend.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "platform/win32/device_io.h"

namespace mirel::fuzz {

struct VadovAdapter {
    host::KernelDeviceBackend backend;
    host::UsbAdapterHost adapter;
};

inline VadovAdapter& StartedVadovAdapter() {
    static VadovAdapter* v = [] {
        UsePrivateEnvironment();
        auto* n = new VadovAdapter;
        win32::SetDeviceBackend(&n->backend);
        MIREL_FUZZ_CHECK(host::WriteShippedChannelOption());
        PDRIVER_OBJECT jxvad = nullptr;
        MIREL_FUZZ_CHECK(JxvadInstall(&jxvad) == STATUS_SUCCESS);
        std::string error;
        MIREL_FUZZ_CHECK(n->adapter.Start(error));
        return n;
    }();
    return *v;
}

}  // namespace mirel::fuzz
