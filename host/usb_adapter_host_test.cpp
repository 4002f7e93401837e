// The adapter as vadov runs it, stopped while a thread still delivers one of
// its completions (a driver hanging in a completion routine, on the virtual
// clock): the stop ends all the same, frees nothing that thread may still
// run in, and a later stop takes the adapter down once it has left.
#include "host/usb_adapter_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_device_backend.h"
#include "host/usb_adapter_test_support.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/object.h"
#include "platform/usb/usb.h"
#include "platform/win32/device_io.h"
#include "platform/win32/registry_test_support.h"

namespace mirel::host {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr const char16_t* kAdapterDevice = u"\\Device\\BrennoUsb0";

// Another driver's request on the adapter's bus device (its device
// descriptor) whose completion routine runs on at a gate until opened.
class GatedRequest {
  public:
    explicit GatedRequest(PDEVICE_OBJECT pdo) : irp_(IoAllocateIrp(pdo->StackSize, FALSE)) {
        urb_.Hdr.Length = sizeof urb_;
        urb_.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        urb_.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        urb_.TransferBufferLength = sizeof buffer_;
        urb_.TransferBuffer = buffer_;
        urb_.Value = USB_DEVICE_DESCRIPTOR_TYPE << 8;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb_;
        IoSetCompletionRoutine(irp_, OnDone, this, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, irp_);
    }
    ~GatedRequest() {
        gate.Open();
        IoFreeIrp(irp_);
    }
    GatedRequest(const GatedRequest&) = delete;
    GatedRequest& operator=(const GatedRequest&) = delete;

    // Where its completion routine runs on.
    mirel::testing::Gate gate;

  private:
    static NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID context) {
        EXPECT_TRUE(static_cast<GatedRequest*>(context)->gate.Pass());
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP irp_;
    _URB_CONTROL_REQUEST urb_{};
    uint8_t buffer_[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
};

// The bus's log lines, from whichever thread logs them.
class Log {
  public:
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    bool HasStart(const std::string& start) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

constexpr const char* kStillRuns =
    "the adapter is out, but a completion of its device still runs after 5000 ms: its device "
    "goes once that has ended";

// Where the request's completion runs on: on the thread that ends a hold of
// the bus's completions (the virtual clock), or on the bus's frame thread
// (the real clock, as in vadov).
enum class Held { kByTheHoldsEnd, kByTheFrameThread };

// The adapter started, the request sent and its completion held at the gate.
class HeldCompletion : public ::testing::Test {
  protected:
    explicit HeldCompletion(Held held) : held_(held) {}

    void SetUp() override {
        if (held_ == Held::kByTheHoldsEnd) mirel::clock::UseVirtual(0);
        win32::SetDeviceBackend(&backend_);
        ASSERT_TRUE(WriteShippedChannelOption());
        adapter_->SetBusLog(log_.Sink());
        std::string error;
        ASSERT_TRUE(adapter_->Start(error)) << error;
        PDEVICE_OBJECT pdo =
            IoGetDeviceAttachmentBaseRef(mirel::kernel::FindDevice(kAdapterDevice));
        ASSERT_NE(pdo, nullptr);
        if (held_ == Held::kByTheHoldsEnd) {
            ASSERT_TRUE(adapter_->DelayCompletions(1000, error)) << error;
        }
        request_ = std::make_unique<GatedRequest>(pdo);
        ObDereferenceObject(pdo);
        ASSERT_TRUE(
            Until("the request's completion held", [&] { return request_->gate.Entered(); }));
    }
    void TearDown() override {
        if (request_) request_->gate.Open();
        adapter_->Stop();
        request_.reset();
        adapter_.reset();
        win32::SetDeviceBackend(nullptr);
        mirel::clock::UseReal();
    }

    // Until done() holds (bounded); the virtual clock runs meanwhile, 100 ms
    // at a time.
    template <typename Done>
    bool Until(const char* what, Done done) {
        return mirel::testing::WaitUntil(what, [&] {
            if (done()) return true;
            if (mirel::clock::IsVirtual()) mirel::clock::Advance(100 * kMs);
            return false;
        });
    }

    // Stops the adapter while the completion runs on, once an unplug run
    // first (if any) waits for it, until both have returned; then the adapter,
    // given up, is still there, the world's commands find none, and the next
    // stop takes it down once the gate has opened.
    void StopPastTheCompletion(const std::function<void()>& first = nullptr) {
        std::atomic<bool> firstDone{!first};
        std::thread firstThread;
        if (first) {
            firstThread = std::thread([&] {
                first();
                firstDone = true;
            });
            EXPECT_TRUE(mirel::testing::WaitUntil("the unplug's wait for the completion", [&] {
                return log_.HasStart("usb: port 1: waiting for ");
            }));
        }
        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            adapter_->Stop();
            stopped = true;
        });
        const bool ended = Until("the stop", [&] { return stopped.load() && firstDone.load(); });
        EXPECT_TRUE(ended);
        if (!ended) request_->gate.Open();
        stopping.join();
        if (firstThread.joinable()) firstThread.join();
        if (ended) {
            EXPECT_FALSE(request_->gate.Left());
            EXPECT_NE(mirel::kernel::FindDevice(kAdapterDevice), nullptr)
                << "taken down while a completion ran in it";
            EXPECT_TRUE(log_.HasStart("adapter: not taken down within 5000 ms"));
        }
        std::string error;
        EXPECT_FALSE(adapter_->Unplug(error));
        EXPECT_EQ(error, "the adapter does not run");
        EXPECT_EQ(adapter_->Health(), "no adapter");

        request_->gate.Open();
        adapter_->Stop();
        EXPECT_TRUE(request_->gate.Left());
        EXPECT_EQ(mirel::kernel::FindDevice(kAdapterDevice), nullptr) << "not taken down";
    }

    const Held held_;
    registry::TempRegistry registry_;
    KernelDeviceBackend backend_;
    Log log_;
    std::unique_ptr<UsbAdapterHost> adapter_ = std::make_unique<UsbAdapterHost>();
    std::unique_ptr<GatedRequest> request_;
};

class AdapterStop : public HeldCompletion, public ::testing::WithParamInterface<Held> {
  protected:
    AdapterStop() : HeldCompletion(GetParam()) {}
};

class AdapterUnplug : public HeldCompletion {
  protected:
    AdapterUnplug() : HeldCompletion(Held::kByTheHoldsEnd) {}
};

TEST_P(AdapterStop, EndsPastACompletionThatRunsOnAndTakesTheAdapterDownOnceItHasEnded) {
    StopPastTheCompletion();
}

// The world's "adapter unplug" waits for the completion when the stop comes:
// the unplug says the adapter is out but its device stays, the stop gives
// the adapter up.
TEST_F(AdapterUnplug, AStopWhileAnUnplugWaitsForACompletionEndsAndTakesItDownOnceItHasEnded) {
    std::string said;
    StopPastTheCompletion([&] {
        adapter_->Unplug(said);
        EXPECT_EQ(said, kStillRuns);
    });
}

// An unplug that gave up leaves the adapter out but its device there: a
// plug gives up the same way while the completion runs on, and once it has
// ended removes the old device and puts a new one in; the stop is then a
// whole one.
TEST_F(AdapterUnplug, APlugAfterOneThatGaveUpRemovesTheOldDeviceOnceItsCompletionHasEnded) {
    std::string said, plugSaid;
    std::atomic<bool> done{false};
    std::thread commands([&] {
        adapter_->Unplug(said);
        adapter_->Plug(plugSaid);
        done = true;
    });
    EXPECT_TRUE(Until("the unplug and the plug", [&] { return done.load(); }));
    request_->gate.Open();
    commands.join();
    EXPECT_EQ(said, kStillRuns);
    EXPECT_EQ(plugSaid, kStillRuns);
    EXPECT_FALSE(adapter_->Plugged());
    std::string error;
    EXPECT_TRUE(adapter_->Plug(error)) << error;
    EXPECT_TRUE(adapter_->Plugged());
    EXPECT_TRUE(request_->gate.Left());
    EXPECT_NE(mirel::kernel::FindDevice(kAdapterDevice), nullptr);
    adapter_->Stop();
    EXPECT_FALSE(log_.HasStart("adapter: not taken down"));
    EXPECT_EQ(mirel::kernel::FindDevice(kAdapterDevice), nullptr);
}

// A program keeps a handle of the adapter's device open across an unplug
// (it never closes it, say it is stopped): the driver cannot unload. A plug
// then gives up within its time and says why, holding nothing up meanwhile
// (the figures answer); once the handle is closed, a plug puts the adapter
// back in.
TEST(AdapterReplug, APlugGivesUpWhileAHandleOfTheOldDeviceStaysOpen) {
    registry::TempRegistry registry;
    KernelDeviceBackend backend;
    win32::SetDeviceBackend(&backend);
    mirel::clock::UseVirtual(0);
    ASSERT_TRUE(WriteShippedChannelOption());
    UsbAdapterHost adapter;
    std::string error;
    ASSERT_TRUE(adapter.Start(error)) << error;
    HANDLE held = win32::OpenDevice("\\\\.\\JXUSB0");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(adapter.Unplug(error)) << error;

    std::atomic<bool> done{false};
    bool plugged = true;
    std::string said;
    std::thread plug([&] {
        plugged = adapter.Plug(said);
        done = true;
    });
    // Each look at the figures while the plug waits: none may wait for it.
    const bool ended = mirel::testing::WaitUntil("the plug", [&] {
        EXPECT_EQ(adapter.Health().rfind("no adapter", 0), 0u);
        if (done) return true;
        mirel::clock::Advance(100 * kMs);
        return false;
    });
    EXPECT_TRUE(ended) << "the plug waits for the handle without end";
    CloseHandle(held);  // lets a plug that waits without end go on
    plug.join();
    EXPECT_FALSE(plugged);
    EXPECT_EQ(said,
              "the adapter is out, but its driver has not unloaded after 5000 ms: a handle of its "
              "old device is still open; plug it in once that has been closed");
    EXPECT_TRUE(mirel::testing::WaitUntil("the plug once the handle is closed", [&] {
        mirel::clock::Advance(100 * kMs);
        return adapter.Plug(error);
    })) << error;
    EXPECT_TRUE(adapter.Plugged());
    adapter.Stop();
    win32::SetDeviceBackend(nullptr);
    mirel::clock::UseReal();
}

INSTANTIATE_TEST_SUITE_P(Held, AdapterStop,
                         ::testing::Values(Held::kByTheHoldsEnd, Held::kByTheFrameThread),
                         [](const ::testing::TestParamInfo<Held>& info) {
                             return info.param == Held::kByTheHoldsEnd ? "ByTheHoldsEnd"
                                                                       : "ByTheFrameThread";
                         });

}  // namespace
}  // namespace mirel::host
