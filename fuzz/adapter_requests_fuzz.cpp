// Device requests as programs send them to the adapter's device (\\.\JXUSB0):
// the USB driver loaded on the virtual clock with the simulated adapter
// plugged in and the diagnostic requests allowed, so that every request code
// reaches its handler.
//
// Input: byte 0 and byte 1 move the input and the output length away from
// the buffer's size (value mod 5, minus 2); the rest is the buffer (header
// and data) as the program wrote it. Checked: the request succeeds or is
// refused as invalid; a taken one returns its output length; the device
// still answers a well-formed request afterwards.
//
// A transfer request waits until the adapter has moved the data, for ever
// when it never does (an interrupt-pipe read while the adapter has nothing to
// report): its program then aborts the pipe from another thread, as the
// target does after a second of the clock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/device/device_request_sender.h"
#include "drivers/jxusbvip/device/diagnostic_control.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"
#include "sim/adapter/sim_adapter.h"

namespace {

PDEVICE_OBJECT Adapter() {
    static PDEVICE_OBJECT device = [] {
        mirel::fuzz::UsePrivateEnvironment();
        mirel::clock::UseVirtual(0);
        {
            KRegistryKey key(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                u"{55280429-413E-460F-A31A-E19314823119}\\0000",
                KEY_ALL_ACCESS, true);
            key.WriteValue(u"Alt", ULONG{1});
            key.WriteValue(u"Debug.Diagnostics", ULONG{1});
            key.WriteValue(u"Debug.General", static_cast<ULONG>(-1));
        }
        auto* bus = new mirel::usb::UsbBus(u"\\Device\\USBFDO-R");
        bus->AttachToClock();
        auto* driver = new UsbDriver;
        if (!NT_SUCCESS(KDriver::Load(driver, kUsbDriverName, u"\\Registry\\Jxusbvip"))) abort();
        mirel::kernel::PnpRegisterDriver(kUsbDriverHardwareId, driver->DriverObject(),
                                         kUsbDriverClass);
        bus->Plug(new mirel::sim::SimAdapter);
        mirel::kernel::PnpWaitIdle();
        PDEVICE_OBJECT d = mirel::kernel::FindDevice(u"\\Device\\BrennoUsb0");
        if (d == nullptr) abort();
        return d;
    }();
    return device;
}

IO_STATUS_BLOCK Send(PDEVICE_OBJECT device, void* buffer, ULONG in, ULONG out) {
    return SendDeviceRequest(device, IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST, buffer, in, out);
}

// While a transfer request runs: aborts its pipe each second of the clock.
class PipeAborter {
  public:
    PipeAborter(PDEVICE_OBJECT device, uint32_t pipe)
        : thread_([this, device, pipe] { Run(device, pipe); }) {}
    ~PipeAborter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    PipeAborter(const PipeAborter&) = delete;
    PipeAborter& operator=(const PipeAborter&) = delete;

  private:
    void Run(PDEVICE_OBJECT device, uint32_t pipe) {
        constexpr int64_t kPatienceNs = 1'000'000'000;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!mirel::clock::WaitUntil(lock, cv_, mirel::clock::NowNs() + kPatienceNs,
                                        [this] { return done_; })) {
            lock.unlock();
            std::vector<uint8_t> abort(mirel::protocol::kIoctlHeaderSize, 0);
            mirel::protocol::IoctlHeaderEncode(
                mirel::protocol::IoctlHeaderForSend(CTL_ABORT_PIPE, 0, pipe), abort.data());
            Send(device, abort.data(), static_cast<ULONG>(abort.size()),
                 static_cast<ULONG>(abort.size()));
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096 + 2) return 0;
    PDEVICE_OBJECT device = Adapter();
    const size_t n = size - 2;
    const ULONG in = static_cast<ULONG>(std::max<long>(0, static_cast<long>(n) + data[0] % 5 - 2));
    const ULONG out = static_cast<ULONG>(std::max<long>(0, static_cast<long>(n) + data[1] % 5 - 2));
    // The system buffer holds the longer of the two.
    std::vector<uint8_t> buffer(std::max<size_t>({n, in, out, 1}), 0);
    if (n != 0) std::memcpy(buffer.data(), data + 2, n);
    namespace proto = mirel::protocol;
    std::optional<PipeAborter> aborter;
    if (n >= proto::kIoctlHeaderSize) {
        const uint32_t code = mirel::le::Get32(buffer.data() + proto::kIoctlOffCode);
        if (code == CTL_TRANSFER_DATA || code == CTL_TRANSFER_DATA_ASYNC)
            aborter.emplace(device, mirel::le::Get32(buffer.data() + proto::kIoctlOffParam2));
    }
    const IO_STATUS_BLOCK s = Send(device, buffer.data(), in, out);
    aborter.reset();
    MIREL_FUZZ_CHECK(s.Status == STATUS_SUCCESS || s.Status == STATUS_INVALID_PARAMETER);
    MIREL_FUZZ_CHECK(s.Status != STATUS_SUCCESS || s.Information == out);

    std::vector<uint8_t> check(36, 0);
    mirel::protocol::IoctlHeaderEncode(mirel::protocol::IoctlHeaderForSend(257, 4, 2),
                                       check.data());
    const IO_STATUS_BLOCK c = Send(device, check.data(), 36, 36);
    MIREL_FUZZ_CHECK(c.Status == STATUS_SUCCESS && mirel::le::Get32(check.data() + 12) == 0);
    return 0;
}
