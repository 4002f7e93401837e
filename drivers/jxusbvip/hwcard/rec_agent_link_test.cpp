/*
 * Exercises the recorder link from connect to unload, against the real recorder driver and against
 * a fake one whose failures and timing a test controls. The fixture captures trace lines, loads
 * one of the two recorders under the same driver name and, at the end, takes the link down before
 * the driver. Sends reach the fake through the interface pointer that its device hands out, and
 * its unload calls back into the link. The link is global to the process, so each test has to end
 * with it empty.
 */
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/MrlRecAgent/rec_agent_test_handle.h"
#include "drivers/jxusbvip/base/trace.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/unicode_string.h"

namespace {

using mirel::recagent::ReadRecord;
using mirel::recagent::RecAgentTestHandle;

// Most tests run against the recorder agent driver itself, reading what it
// was sent through a client of a program's handle. Failures that the driver
// never shows (a refused interface, a send held inside the recorder while it
// unloads) use a small recorder: the device "\Device\mrlrecagentDevice0"
// answering the interface request, and an interface that keeps what it is sent.
struct Received {
    char name[8];  // as sent, all eight bytes
    uint32_t kind;
    uint32_t length;
    std::string data;
};

std::atomic<int> g_unloads{0};
// Both results of the unload are globals because the fake itself is destroyed by the time a test
// reads them.
std::atomic<bool> g_unloaded_during_send{false};

// Lives in the device extension of the fake's device, so it exists from FakeEntry until
// FakeUnload. Send and Post share Take, and the atomic switches let a test change its behaviour
// from another thread.
class FakeRecorder final : public RecAgentInterface {
  public:
    int Send(RecAgentRecordHeader* r) override { return Take(r); }
    int Post(RecAgentRecordHeader* r) override { return Take(r); }
    int RegisterCallback(RecAgentCallback callback, void* context) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (callbacks_full) return 0;
        // A callback that is already registered keeps its one entry and only gets the new context,
        // so connecting twice does not use up a second slot.
        for (auto& e : entries)
            if (e.callback == callback) {
                e.context = context;
                return 1;
            }
        for (auto& e : entries)
            if (e.callback == nullptr) {
                e = {callback, context};
                return 1;
            }
        return 0;
    }
    int UnregisterCallback(RecAgentCallback callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& e : entries)
            if (e.callback == callback) {
                e = {};
                return 1;
            }
        return 0;
    }
    void SetHighIrqlSend(uint32_t) override {}

    // As the recorder's unload: forget the bus, then call every callback,
    // under its spin lock.
    void NotifyUnload() {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        // Set before the callbacks run, so that Take refuses whatever arrives from here on. The
        // spin lock raises the level to DISPATCH_LEVEL, so a registered callback must not wait.
        gone = true;
        for (auto& e : entries)
            if (e.callback) e.callback(e.context);
        KeReleaseSpinLock(&lock_, old);
    }
    int Registered() {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& e : entries) n += e.callback != nullptr;
        return n;
    }
    std::vector<Received> Records() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }

    // Guards records and entries, which sends and registrations may change on different threads.
    std::mutex mutex;
    std::vector<Received> records;
    struct Entry {
        RecAgentCallback callback = nullptr;
        void* context = nullptr;
    } entries[32];
    std::atomic<bool> gone{false};
    std::atomic<int> creates{0};
    std::atomic<int> closes{0};
    // Sends now between entry and exit of Take; FakeUnload expects to find it at 0.
    std::atomic<int> inside{0};
    std::atomic<bool> refuse_interface{false};
    std::atomic<bool> callbacks_full{false};
    // When hold is set, a send waits inside until it is cleared.
    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};

  private:
    // Returns 0 without recording once the fake is gone or above DISPATCH_LEVEL, otherwise 1. The
    // send counts itself in before it waits, so an unload that came too early would see it.
    int Take(RecAgentRecordHeader* r) {
        if (gone || KeGetCurrentIrql() > DISPATCH_LEVEL) return 0;
        ++inside;
        entered = true;
        // Spinning is allowed at DISPATCH_LEVEL.
        EXPECT_TRUE(
            mirel::testing::WaitUntil("the test to let a send go on", [this] { return !hold; }));
        // Name and data are copied, because the header and the bytes it points to belong to the
        // sender and need not outlive the call.
        Received got;
        std::memcpy(got.name, r->Name, sizeof(got.name));
        got.kind = r->Kind;
        got.length = r->DataLength;
        got.data.assign(static_cast<const char*>(r->Data), r->DataLength);
        {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(got);
        }
        --inside;
        return 1;
    }

    KSPIN_LOCK lock_ = 0;
};

FakeRecorder* Fake(PDEVICE_OBJECT device) {
    return static_cast<FakeRecorder*>(device->DeviceExtension);
}

// Counting opens and closes lets a test prove that a failed connect gives back the file it opened.
// Cleanup requests come here too and are completed uncounted.
NTSTATUS FakeCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) ++Fake(device)->creates;
    if (major == IRP_MJ_CLOSE) ++Fake(device)->closes;
    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// Answers the interface request by copying the pointer into the system buffer. The completed size
// matters as much as the status: the link rejects an answer shorter than a pointer.
NTSTATUS FakeInternal(PDEVICE_OBJECT device, PIRP irp) {
    auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    if (p.IoControlCode != IOCTL_RECAGENT_GET_INTERFACE)
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    if (Fake(device)->refuse_interface)
        return mirel::kernel::CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
    if (irp->AssociatedIrp.SystemBuffer == nullptr || p.OutputBufferLength < sizeof(void*))
        return mirel::kernel::CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RecAgentInterface* iface = Fake(device);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &iface, sizeof(iface));
    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, sizeof(iface));
}

// Runs when the driver's devices have no opens left. The callbacks come first, while the object is
// whole; then it is destroyed, and the device that holds its memory is deleted last.
void FakeUnload(PDRIVER_OBJECT driver) {
    ++g_unloads;
    PDEVICE_OBJECT device = driver->DeviceObject;
    FakeRecorder* fake = Fake(device);
    if (fake->inside.load() != 0) g_unloaded_during_send = true;
    fake->NotifyUnload();
    fake->~FakeRecorder();
    // Overwriting the dead object makes a late use through a stale interface pointer fail visibly
    // instead of finding plausible old contents.
    std::memset(static_cast<void*>(fake), 0xDD, sizeof(FakeRecorder));
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\mrlrecagentDevice0");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
}

NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, kRecAgentDeviceName);
    RtlInitUnicodeString(&link, u"\\DosDevices\\mrlrecagentDevice0");
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FakeRecorder), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // The extension is raw memory of the right size, so the object is constructed in place, and
    // FakeUnload has to call the destructor itself.
    new (device->DeviceExtension) FakeRecorder;
    IoCreateSymbolicLink(&link, &name);
    driver->MajorFunction[IRP_MJ_CREATE] = FakeCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = FakeCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FakeCreateClose;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FakeInternal;
    driver->DriverUnload = FakeUnload;
    return STATUS_SUCCESS;
}

// Holds the loaded recorder, the reader's handle and the captured lines for one test. A test that
// starts the unload itself must clear driver_, or TearDown would unload the driver again.
class RecAgentLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_unloads = 0;
        g_unloaded_during_send = false;
        mirel::trace::SetCaptureSink([this](const char* line) {
            std::lock_guard<std::mutex> lock(lines_mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        // The hook goes first: the disconnect traces a line, and a hooked line sent at
        // PASSIVE_LEVEL without a link would connect again.
        SetTraceHook(nullptr, 0);
        RecAgentDisconnect();
        if (driver_ != nullptr) UnloadRecorder();
        mirel::kernel::FlushWorkQueue();
        // The sink captures this fixture, so it must be gone before the fixture is destroyed.
        mirel::trace::SetCaptureSink({});
        EXPECT_FALSE(mirel::hwcard::RecAgentLinked());
    }

    // The recorder agent driver with one handle and one client of all names.
    RecAgentInterface* LoadRealRecorder() {
        EXPECT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry,
                                            nullptr, &driver_),
                  STATUS_SUCCESS);
        // The client has to be open before a test sends, since the records are read back through
        // it.
        reader_ = std::make_unique<RecAgentTestHandle>();
        client_ = reader_->OpenClient();
        EXPECT_EQ(client_, 0);
        return mirel::recagent::LoadedDevice()->Interface();
    }
    // Reading takes the records out, so a second call returns only what arrived in between.
    std::vector<ReadRecord> Recorded() { return reader_->Read(client_, 100000); }
    // Opens of the recorder's device: the reader's handle and what the link holds.
    LONG RecorderOpens() { return mirel::kernel::FindDevice(kRecAgentDeviceName)->ReferenceCount; }

    FakeRecorder* LoadRecorder() {
        EXPECT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", FakeEntry, nullptr, &driver_),
                  STATUS_SUCCESS);
        return Fake(driver_->DeviceObject);
    }
    void UnloadRecorder() {
        // An open handle would hold up the unload, and UnloadDriver would then not report
        // STATUS_SUCCESS.
        reader_.reset();
        EXPECT_EQ(mirel::kernel::UnloadDriver(driver_), STATUS_SUCCESS);
        driver_ = nullptr;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        return lines_;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<RecAgentTestHandle> reader_;
    int client_ = -1;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

TEST_F(RecAgentLinkTest, NamesAreCutToSevenCharacters) {
    LoadRealRecorder();
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {{"SMP_DIALTONE", "SMP_DIA"}, {"DATTIME", "DATTIME"}, {"VCLOG", "VCLOG"}, {"", ""}};
    uint32_t value = 0x01020304;
    // Nothing has connected yet: the first of these sends does so itself, being at PASSIVE_LEVEL.
    for (const Case& c : cases) EXPECT_EQ(RecAgentSend(c.name, &value, sizeof(value)), 1);
    EXPECT_EQ(RecAgentPost("VCLCTRL", &value, sizeof(value)), 1);
    auto records = Recorded();
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records[i].name, cases[i].expected);
        EXPECT_EQ(records[i].kind, RECAGENT_KIND_SENT);
        EXPECT_EQ(records[i].data, std::string(reinterpret_cast<const char*>(&value), 4));
    }
    EXPECT_EQ(records[4].name, "VCLCTRL");
    EXPECT_EQ(records[4].kind, RECAGENT_KIND_POSTED);
    // The version probe is answered by the recorder, not queued.
    EXPECT_EQ(RecAgentSend("GETVER", nullptr, 0), RECAGENT_VERSION);
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(RecAgentLinkTest, TraceHookSendsEachLineAsOneTraceRecord) {
    // Hooked before the connect, so the connect's own line becomes the first record. It is traced
    // after the link is stored, so sending it does not start another connect.
    SetTraceHook(RecAgentTraceHook, 0);
    LoadRealRecorder();
    EXPECT_TRUE(RecAgentConnect());
    TRACE_CH(g_DriverChannel, 0, "Wakeup on Ring %s.", "enabled");
    // Called directly and not through a trace, so it adds a third record but no captured line.
    RecAgentTraceHook("");
    // The message ends in a newline of its own and the trace adds another.
    const std::string connected = "UsbDriver: Succesfully connected to recorder agent\n\n";
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{connected, "UsbDriver: Wakeup on Ring enabled.\n"}));
    auto records = Recorded();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].data, connected);
    EXPECT_EQ(records[1].data, "UsbDriver: Wakeup on Ring enabled.\n");
    EXPECT_EQ(records[2].data.size(), 0u);  // the empty line
    for (const ReadRecord& r : records) {
        EXPECT_EQ(r.name, "TRACE");
        EXPECT_EQ(r.kind, RECAGENT_KIND_SENT);
    }
    // Connecting again while linked neither reconnects nor traces.
    EXPECT_TRUE(RecAgentConnect());
    EXPECT_EQ(Lines().size(), 2u);
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(RecAgentLinkTest, WithoutLinkSendsReturnZeroAndNeverConnectAbovePassive) {
    uint32_t value = 1;
    EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 0);  // no recorder at all
    EXPECT_FALSE(RecAgentConnect());
    RecAgentInterface* recorder = LoadRealRecorder();
    {
        // Counts kernel calls made above their permitted level, so the zeros below must come from
        // an early return and not from a failed attempt to open the device.
        mirel::kernel::IrqlViolationRecorder violations;
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 0);
        EXPECT_EQ(RecAgentPost("VCLCTRL", &value, 4), 0);
        RecAgentTryConnect();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kRecAgentDeviceName);
        EXPECT_EQ(RecAgentGetInterface(&name), nullptr);
        EXPECT_EQ(violations.Count(), 0);  // no kernel call above its level was tried
    }
    EXPECT_FALSE(mirel::hwcard::RecAgentLinked());
    EXPECT_TRUE(Recorded().empty());
    // The first send at PASSIVE_LEVEL connects, then delivers.
    EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 1);
    EXPECT_EQ(RecorderOpens(), 1);  // the device is not kept open
    {
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 1);  // linked: works at DISPATCH_LEVEL
    }
    EXPECT_EQ(Recorded().size(), 2u);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kRecAgentDeviceName);
    EXPECT_EQ(RecAgentGetInterface(&name), recorder);
}

TEST_F(RecAgentLinkTest, ReconnectsAfterTheRecorderUnloadsAndReturns) {
    LoadRealRecorder();
    ASSERT_TRUE(RecAgentConnect());
    UnloadRecorder();  // the recorder calls back: the link is gone
    EXPECT_FALSE(mirel::hwcard::RecAgentLinked());
    uint32_t value = 2;
    // This send does try to connect, but the device no longer exists.
    EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 0);

    LoadRealRecorder();
    {
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 0);  // waits for a passive-level connect
    }
    EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 1);
    auto records = Recorded();
    // The send refused at DISPATCH_LEVEL was dropped, not kept for later, so only the last one
    // arrives.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "DATTIME");
}

TEST_F(RecAgentLinkTest, RecorderUnloadingDuringASendWaitsUntilTheSendHasLeft) {
    FakeRecorder* fake = LoadRecorder();
    ASSERT_TRUE(RecAgentConnect());
    fake->hold = true;
    // Starts at -1, which is neither result of a send, so an unfinished send cannot pass for a
    // refused one.
    std::atomic<int> result{-1};
    std::thread sender([&] {
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);  // as from the tick's DPC
        uint32_t value = 3;
        result = RecAgentSend("SMPCAPI", &value, 4);
    });
    // The unload may start only when the send is known to be inside; otherwise it could finish
    // first and the test would show nothing.
    ASSERT_TRUE(mirel::testing::WaitUntil("the send inside the recorder",
                                          [&] { return fake->entered.load(); }));

    KEVENT unloaded;
    KeInitializeEvent(&unloaded, NotificationEvent, FALSE);
    // Pending, because the held send keeps an open reference on the device.
    EXPECT_EQ(mirel::kernel::UnloadDriver(driver_, &unloaded), STATUS_PENDING);
    driver_ = nullptr;
    // Gives an unload that did not wait the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_unloads.load(), 0);  // not while the send is inside
    {
        // Another send meanwhile does not go in.
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        uint32_t value = 4;
        // The link is still set here, but the device of an unloading driver takes no new open
        // reference, so the send gives up before it calls the interface.
        EXPECT_EQ(RecAgentSend("SMPCAPI", &value, 4), 0);
    }
    // The unload can run as soon as the send leaves, so fake must not be touched after this line.
    fake->hold = false;
    sender.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(KeWaitForSingleObject(&unloaded, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(g_unloads.load(), 1);
    EXPECT_FALSE(g_unloaded_during_send.load());
    // Cleared by the callback from the unload, as nothing here disconnected.
    EXPECT_FALSE(mirel::hwcard::RecAgentLinked());
    uint32_t value = 5;
    EXPECT_EQ(RecAgentSend("SMPCAPI", &value, 4), 0);
}

TEST_F(RecAgentLinkTest, FailedConnectLeavesNoLinkAndIsRepeated) {
    FakeRecorder* fake = LoadRecorder();
    // The first round fails at the interface request, the second only after it, when the callback
    // cannot be registered.
    for (bool callbacks_full : {false, true}) {
        SCOPED_TRACE(callbacks_full);
        fake->refuse_interface = !callbacks_full;
        fake->callbacks_full = callbacks_full;
        EXPECT_FALSE(RecAgentConnect());
        EXPECT_FALSE(mirel::hwcard::RecAgentLinked());
        uint32_t value = 6;
        EXPECT_EQ(RecAgentSend("DATTIME", &value, 4), 0);  // tries again, fails again
    }
    // Two rounds with two attempts each, one by the connect and one by the send. Equal closes show
    // that neither kind of failure leaves the device open.
    EXPECT_EQ(fake->creates.load(), 4);
    EXPECT_EQ(fake->closes.load(), 4);
    fake->callbacks_full = false;
    EXPECT_TRUE(RecAgentConnect());
    // Only the successful connect traces a line; the four failures were silent.
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(RecAgentLinkTest, DisconnectTracesAndUnregisters) {
    RecAgentInterface* recorder = LoadRealRecorder();
    SetTraceHook(RecAgentTraceHook, 0);
    ASSERT_TRUE(RecAgentConnect());
    RecAgentDisconnect();
    const std::string line = "UsbDriver: Disconnected from recorder agent\n\n";
    EXPECT_EQ(Lines().back(), line);
    EXPECT_EQ(recorder->UnregisterCallback(RecAgentOnDisconnect), 0);  // already gone
    EXPECT_FALSE(mirel::hwcard::RecAgentLinked());
    // The line went out while the link still held.
    EXPECT_EQ(Recorded().back().data, line);
    // Not linked: it only traces.
    SetTraceHook(nullptr, 0);
    // With the hook still set, the line traced here would connect again before the disconnect
    // looked at the link.
    RecAgentDisconnect();
    EXPECT_EQ(Lines().back(), line);
}

}  // namespace
