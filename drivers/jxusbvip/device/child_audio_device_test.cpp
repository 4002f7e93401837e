// The adapter's bus and its child audio device on the simulated adapter: the
// child made at the first start and kept across stop and start, its ids,
// text, capabilities, bus information and interface, removal and surprise
// removal, a second adapter without a child, the bus relations with a list
// from a driver above, and a wait-wake request that only a cancel ends.
#include "drivers/jxusbvip/device/child_audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "drivers/jxusbvip/device/kbus.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/kernel/device.h"
#include "platform/kernel/pool.h"

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at the sender, so the request
// still belongs to SendPnp, which reads its status and then frees it. With any other status the
// completion would run on past the sender.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A Plug and Play request to device as the manager sends it; *information
// receives the answer.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor, PVOID a1, ULONG_PTR* information = nullptr,
                 ULONG_PTR preset = 0) {
    // The request enters at the top of the stack, so a filter or function driver above device sees
    // it first, as with a request from the manager.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    // One location more than the stack needs: the next line makes it the sender's own. With a
    // StackSize of 2 the request has 3 locations, and the two drivers still find one each.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    next->Parameters.Others.Argument1 = a1;
    // Plug and Play requests start out as STATUS_NOT_SUPPORTED. A driver that doesn't know the
    // minor function leaves that status alone, so the tests can tell an unanswered request from
    // one that was refused.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Information is an input too: for a relations query it carries the list that a driver higher
    // up has already built.
    irp->IoStatus.Information = preset;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // The result of IoCallDriver is not used. The status is read from the request itself once the
    // simulated manager has no work left.
    mirel::kernel::PnpWaitIdle();
    const NTSTATUS s = irp->IoStatus.Status;
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return s;
}

// Argument1 overlays the first parameter of the request, such as the id type or the relation type,
// so an enumeration value has to travel as a pointer.
PVOID Arg(ULONG_PTR v) {
    return reinterpret_cast<PVOID>(v);
}

// Takes over the pool block in info and frees it after copying. The length is given by the caller
// rather than found by a terminator, so zeros inside the text are compared as well; chars must not
// exceed what the driver allocated.
std::u16string Take(ULONG_PTR info, size_t chars) {
    auto* text = reinterpret_cast<char16_t*>(info);
    std::u16string s(text, text + chars);
    ExFreePool(text);
    return s;
}

// Adds two views of the child to the simulated world: the device found by its name, and the list
// the adapter reports to Plug and Play. A test that checks both can tell a child that is merely
// unlisted from one that is deleted.
class ChildAudioDeviceTest : public UsbDriverWorld {
  protected:
    // Looked up afresh at each call, so a null answer means that no device of that name exists at
    // that moment.
    static PDEVICE_OBJECT Child() { return mirel::kernel::FindDevice(kChildAudioDeviceName); }
    // The bus relations the adapter device reports (device objects).
    std::vector<PDEVICE_OBJECT> Relations(PDEVICE_OBJECT adapterPdo, ULONG_PTR preset = 0) {
        ULONG_PTR info = 0;
        EXPECT_EQ(
            SendPnp(adapterPdo, IRP_MN_QUERY_DEVICE_RELATIONS, Arg(BusRelations), &info, preset),
            STATUS_SUCCESS);
        std::vector<PDEVICE_OBJECT> out;
        // Success with no list means no relations, which becomes an empty vector; there is nothing
        // to free then.
        if (info == 0) return out;
        auto* list = reinterpret_cast<DEVICE_RELATIONS*>(info);
        // The pointers are copied out before the list is freed, because whoever receives the
        // answer owns the block.
        out.assign(list->Objects, list->Objects + list->Count);
        ExFreePool(list);
        return out;
    }
};

TEST_F(ChildAudioDeviceTest, FirstStartMakesOneChildThatStaysAcrossStopAndStart) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Set up before the adapter is plugged, so that it collects the lines of the first start and
    // still counts those of the restart below.
    TestTraceLines trace;
    Plug(&NewAdapter());
    EXPECT_TRUE(trace.Has("Creating device BrennoVoIP0 with link JXVOIP0"));
    EXPECT_TRUE(trace.Has("Invalidating bus relations..."));
    PDEVICE_OBJECT child = Child();
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(mirel::kernel::PnpExists(child));
    EXPECT_EQ(child->DeviceType, FILE_DEVICE_BUS_EXTENDER);
    // Ports count from 1 and Device() from 0, so the first adapter is port 1 here and Device(0)
    // further down.
    PDEVICE_OBJECT adapterPdo = bus_->PhysicalDevice(1);
    EXPECT_EQ(Relations(adapterPdo), std::vector<PDEVICE_OBJECT>{child});

    ASSERT_EQ(mirel::kernel::PnpStopDevice(adapterPdo), STATUS_SUCCESS);
    ASSERT_EQ(mirel::kernel::PnpStartDevice(adapterPdo), STATUS_SUCCESS);
    mirel::kernel::PnpWaitIdle();
    // The same pointer, not just a device of the same name: a child deleted and made again at the
    // second start would break the rule this test holds.
    EXPECT_EQ(Child(), child);
    EXPECT_EQ(Relations(adapterPdo), std::vector<PDEVICE_OBJECT>{child});
    // The trace spans both starts, so a count of 1 shows that the second start allocated nothing.
    EXPECT_EQ(trace.Count("Allocate new child device..."), 1u);
    EXPECT_EQ(Device(0)->m_Bus.NumberOfChildren(), 1u);
}

TEST_F(ChildAudioDeviceTest, ChildAnswersIdsTextBusInformationAndCapabilities) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Plug(&NewAdapter());
    PDEVICE_OBJECT child = Child();
    ASSERT_NE(child, nullptr);

    ULONG_PTR info = 0;
    ASSERT_EQ(SendPnp(child, IRP_MN_QUERY_ID, Arg(BusQueryDeviceID), &info), STATUS_SUCCESS);
    // The constant counts bytes and Take counts characters of two bytes, hence the half. The whole
    // block is compared, with the zeros in it.
    const std::u16string block = Take(info, kChildAudioHardwareIdBytes / 2);
    EXPECT_EQ(block, std::u16string(ChildAudioHardwareIdBlock(), kChildAudioHardwareIdBytes / 2));
    // 48 characters: 38 for the GUID with its braces, 1 for the backslash and 9 for VoIPAudio.
    EXPECT_EQ(block.substr(0, 48),
              std::u16string(u"{55280429-413E-460f-A31A-E19314823119}\\VoIPAudio"));
    ASSERT_EQ(SendPnp(child, IRP_MN_QUERY_ID, Arg(BusQueryHardwareIDs), &info), STATUS_SUCCESS);
    EXPECT_EQ(Take(info, kChildAudioHardwareIdBytes / 2), block);
    ASSERT_EQ(SendPnp(child, IRP_MN_QUERY_ID, Arg(BusQueryInstanceID), &info), STATUS_SUCCESS);
    // The length 3 is given because a string built from the bare literal would end at the first
    // zero and lose the terminator.
    EXPECT_EQ(Take(info, 3), std::u16string(u"00\0", 3));
    // This is the status SendPnp puts in before sending, so for compatible ids the request comes
    // back as if nobody had answered it.
    EXPECT_EQ(SendPnp(child, IRP_MN_QUERY_ID, Arg(BusQueryCompatibleIDs), &info),
              STATUS_NOT_SUPPORTED);

    ASSERT_EQ(SendPnp(child, IRP_MN_QUERY_DEVICE_TEXT, Arg(DeviceTextDescription), &info),
              STATUS_SUCCESS);
    // 17 visible characters and the terminator make 18.
    EXPECT_EQ(Take(info, 18), std::u16string(u"VoIP Audio Device\0", 18));
    EXPECT_EQ(SendPnp(child, IRP_MN_QUERY_DEVICE_TEXT, Arg(DeviceTextLocationInformation), &info),
              STATUS_SUCCESS);
    // A location query succeeds without a text, so Information is 0 and there is no block to free.
    EXPECT_EQ(info, 0u);

    ASSERT_EQ(SendPnp(child, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &info), STATUS_SUCCESS);
    auto* bus = reinterpret_cast<PNP_BUS_INFORMATION*>(info);
    // The bus type the child reports is the same GUID under which it hands out its interface.
    EXPECT_TRUE(IsEqualGUID(bus->BusTypeGuid, GUID_GenericBusPdoInterface));
    EXPECT_EQ(bus->LegacyBusType, 15u);
    EXPECT_EQ(bus->BusNumber, 0u);
    ExFreePool(bus);
    EXPECT_EQ(SendPnp(child, IRP_MN_DEVICE_USAGE_NOTIFICATION, nullptr), STATUS_UNSUCCESSFUL);

    ASSERT_EQ(SendPnp(child, IRP_MN_QUERY_DEVICE_RELATIONS, Arg(TargetDeviceRelation), &info),
              STATUS_SUCCESS);
    auto* target = reinterpret_cast<DEVICE_RELATIONS*>(info);
    EXPECT_EQ(target->Count, 1u);
    // For the target relation a physical device names itself, so the list holds one entry, the
    // child.
    EXPECT_EQ(target->Objects[0], child);
    ExFreePool(target);

    // Capabilities: only a version 1 record of 64 bytes is filled.
    struct Case {
        USHORT size, version;
        bool filled;
    };
    // One acceptable record, one that is 4 bytes short and one with the wrong version. Both
    // refused records still end in STATUS_SUCCESS, so the status alone can't tell them apart.
    for (const Case c : {Case{64, 1, true}, Case{60, 1, false}, Case{64, 2, false}}) {
        DEVICE_CAPABILITIES caps{};
        caps.Size = c.size;
        caps.Version = c.version;
        // All ones marks the field as not filled in. A refused record must keep this value, while
        // an accepted one gets 0, which is how the check below tells them apart.
        caps.Address = 0xFFFFFFFF;
        caps.UINumber = 0xFFFFFFFF;
        caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD0;
        EXPECT_EQ(SendPnp(child, IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.Address, c.filled ? 0u : 0xFFFFFFFFu) << c.size << "/" << c.version;
        if (!c.filled) continue;
        EXPECT_EQ(caps.UINumber, 0u);
        EXPECT_EQ(caps.Removable, 1u);
        EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
        EXPECT_EQ(caps.EjectSupported, 0u);
        EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
        EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD1);
        EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        EXPECT_EQ(caps.DeviceWake, PowerDeviceD1);
    }
}

TEST_F(ChildAudioDeviceTest, ChildLendsTheAdaptersTableWithItsReferenceFunctions) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Plug(&NewAdapter());
    PDEVICE_OBJECT child = Child();
    ASSERT_NE(child, nullptr);
    // The cast down is valid because the device found under the child's name is a
    // cChildAudioDevice; Of itself yields the base class.
    auto* object = static_cast<cChildAudioDevice*>(KPnpDevice::Of(child));
    GenericBusPdoInterface record{};
    // A marker the caller puts in before the query. The check for 7 below shows that filling the
    // record leaves Id alone.
    record.Id = 7;
    ASSERT_EQ(mirel::kernel::PnpQueryInterface(child, GUID_GenericBusPdoInterface, 24, 1,
                                               reinterpret_cast<INTERFACE*>(&record), nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(record.Size, 24);
    EXPECT_EQ(record.Version, 1);
    EXPECT_EQ(record.Id, 7);
    // The context is the address of the KPnpDevice part. The cast through that class matters,
    // since a base part need not start at the same address as the whole object.
    EXPECT_EQ(record.Context, static_cast<void*>(static_cast<KPnpDevice*>(object)));
    EXPECT_EQ(record.pStateMachineInterface, static_cast<AudioStreamInterface*>(Device(0)));
    ASSERT_NE(record.AddRef, nullptr);
    EXPECT_EQ(object->InterfaceReferences(), 1);
    // The query took one reference for the client. Release gets the record's own context and
    // answers with the count that is left, 0.
    EXPECT_EQ(record.Release(record.Context), 0u);
    GenericBusPdoInterface small{};
    // 23 is one byte less than the record needs.
    EXPECT_EQ(mirel::kernel::PnpQueryInterface(child, GUID_GenericBusPdoInterface, 23, 1,
                                               reinterpret_cast<INTERFACE*>(&small), nullptr),
              STATUS_INVALID_PARAMETER);
    // The count is still 0 after the refused query, so a failure takes no reference and the caller
    // has nothing to release.
    EXPECT_EQ(object->InterfaceReferences(), 0);
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(mirel::kernel::PnpQueryInterface(child, other, 24, 1,
                                               reinterpret_cast<INTERFACE*>(&small), nullptr),
              STATUS_NOT_SUPPORTED);
}

// A client of the child's table (as the virtual audio driver is): its
// running stream hears of every tick, and each tick moves its position by
// the tick's 96 samples at the stream's rate (960 bytes at 48000).
TEST_F(ChildAudioDeviceTest, ARunningClientStreamIsNotifiedEveryTickWithItsPosition) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Plug(&NewAdapter());
    BasicUsbDevice* adapter = Device(0);
    ASSERT_NE(adapter, nullptr);
    // Waits until the tick counter is running, so that the measurement below does not include the
    // adapter's start.
    ASSERT_TRUE(RunUntil([adapter] { return adapter->m_Ticks.Ticks() >= 5; }, 2000));
    GenericBusPdoInterface record{};
    ASSERT_EQ(mirel::kernel::PnpQueryInterface(Child(), GUID_GenericBusPdoInterface, 24, 1,
                                               reinterpret_cast<INTERFACE*>(&record), nullptr),
              STATUS_SUCCESS);
    AudioStreamInterface* table = record.pStateMachineInterface;
    // The callback gets at the counter through its context pointer, because a lambda passed as a
    // plain function can't capture. The stream is closed at the end of the test, before the
    // counter goes out of scope.
    std::atomic<uint64_t> notified{0};
    const ULONG_PTR stream = 0x51;
    ASSERT_EQ(table->OpenStream(
                  kAudioUnitSoftphone, stream, 48000, 1, 1, 0,
                  [](PVOID c) { ++*static_cast<std::atomic<uint64_t>*>(c); }, &notified),
              0u);
    ASSERT_EQ(table->SetStreamState(kAudioUnitSoftphone, stream, kAudioStreamRun), 0u);
    EXPECT_EQ(table->GetPosition(kAudioUnitSoftphone, stream), 0u);
    // The tick from which notifications are counted, taken after the stream was set running and
    // with no simulated time passing in between.
    const uint64_t first = adapter->m_Ticks.Ticks();
    uint64_t last = first;
    for (int ms = 0; ms < 200; ++ms) {
        RunMs(1);
        const uint64_t now = adapter->m_Ticks.Ticks();
        if (now == last) continue;
        // The position is compared with the ticks since the previous reading, not since the start:
        // one tick gives 960, two ticks between readings 1920. 96 samples at 9600 a second last 10
        // ms, which is 480 samples or 960 bytes at 48000. Notifications, in the next line, are
        // counted from the start.
        EXPECT_EQ(table->GetPosition(kAudioUnitSoftphone, stream), 960u * (now - last));
        EXPECT_EQ(notified.load(), now - first);
        last = now;
    }
    // 200 steps of 1 ms hold 20 ticks; 19 allows for one that falls just outside the window.
    EXPECT_GE(last - first, 19u);  // a tick every 10 ms
    EXPECT_EQ(table->CloseStream(kAudioUnitSoftphone, stream), 0u);
    // Gives back the reference that the interface query took, after the last use of the table.
    record.Release(record.Context);
}

TEST_F(ChildAudioDeviceTest, RemoveKeepsAListedChildAndDeletesOneTheBusLetGo) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const int port = Plug(&NewAdapter());
    PDEVICE_OBJECT child = Child();
    ASSERT_NE(child, nullptr);
    // The bus still lists the child here, so the REMOVE succeeds but the device object survives
    // it.
    EXPECT_EQ(SendPnp(child, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(Child(), child);
    ULONG_PTR info = 0;
    // The surviving child must also still answer requests, not merely exist.
    EXPECT_EQ(SendPnp(child, IRP_MN_QUERY_ID, Arg(BusQueryInstanceID), &info), STATUS_SUCCESS);
    ExFreePool(reinterpret_cast<void*>(info));

    // Let go by the bus (as at the adapter's surprise removal), the child is
    // no longer reported; Plug and Play removes it and the REMOVE deletes it.
    Device(0)->m_Bus.RemoveParent();
    EXPECT_EQ(Device(0)->m_Bus.NumberOfChildren(), 0u);
    // The manager notices the missing child when it asks for the relations again, so the test
    // prompts it to ask.
    IoInvalidateDeviceRelations(bus_->PhysicalDevice(port), BusRelations);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Child(), nullptr);
}

TEST_F(ChildAudioDeviceTest, UnplugRemovesTheChildWithTheAdapter) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const int port = Plug(&NewAdapter());
    ASSERT_NE(Child(), nullptr);
    bus_->Unplug(port);
    // Removal is carried out by the manager's queued work; the checks below hold once that is
    // done.
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Child(), nullptr);
    EXPECT_EQ(Device(0), nullptr);
    // A new adapter gets a new child.
    Plug(&NewAdapter());
    // The name must be free again after the first child is gone, or the new adapter would go
    // without a child.
    EXPECT_NE(Child(), nullptr);
}

TEST_F(ChildAudioDeviceTest, SecondAdapterTriesTheNextIndexAndGetsNoChild) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Plug(&NewAdapter());
    // Started after the first adapter is in, so that the lines found below come from the second
    // one.
    TestTraceLines trace;
    Plug(&NewAdapter());
    ASSERT_NE(Device(1), nullptr);
    // The second adapter also tries name 0 first. That name is taken, so it ends with no child and
    // with its index moved on to 1.
    EXPECT_TRUE(trace.Has("Creating device BrennoVoIP0 with link JXVOIP0"));
    EXPECT_EQ(Device(1)->m_pChildDevice, nullptr);
    EXPECT_EQ(Device(1)->m_ChildIndex, 1u);
    EXPECT_EQ(Device(1)->m_Bus.NumberOfChildren(), 0u);
    EXPECT_EQ(Relations(bus_->PhysicalDevice(2)), std::vector<PDEVICE_OBJECT>{});
}

TEST(KBus, RelationsKeepTheListFromAboveFirstAndLeaveItAloneWithoutChildren) {
    mirel::clock::UseVirtual(0);
    KBus bus(nullptr, g_DriverChannel);
    // Made-up addresses that are compared and never followed.
    PDEVICE_OBJECT above[2] = {reinterpret_cast<PDEVICE_OBJECT>(0x10),
                               reinterpret_cast<PDEVICE_OBJECT>(0x20)};
    auto* list =
        static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(2), 0));
    list->Count = 2;
    list->Objects[0] = above[0];
    list->Objects[1] = above[1];
    IRP irp{};
    IO_STACK_LOCATION stack{};
    stack.Parameters.Others.Argument1 = Arg(BusRelations);
    irp.Tail.Overlay.CurrentStackLocation = &stack;
    irp.IoStatus.Status = STATUS_SUCCESS;
    irp.IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    // No child: untouched.
    EXPECT_EQ(bus.QueryDeviceRelations(&irp), STATUS_SUCCESS);
    EXPECT_EQ(irp.IoStatus.Information, reinterpret_cast<ULONG_PTR>(list));
    // The bus left the list in place, so the block still belongs to the test.
    ExFreePool(list);
    mirel::clock::UseReal();
}

TEST_F(ChildAudioDeviceTest, RelationsAppendTheChildAfterTheListFromAbove) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Plug(&NewAdapter());
    auto* list =
        static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(2), 0));
    list->Count = 2;
    // Again made-up addresses: they pass through the request as plain values, and the order of the
    // result shows who came first.
    list->Objects[0] = reinterpret_cast<PDEVICE_OBJECT>(0x10);
    list->Objects[1] = reinterpret_cast<PDEVICE_OBJECT>(0x20);
    // The list goes in with the request and is not freed here; Relations frees whatever list comes
    // back.
    const std::vector<PDEVICE_OBJECT> got =
        Relations(bus_->PhysicalDevice(1), reinterpret_cast<ULONG_PTR>(list));
    EXPECT_EQ(got, (std::vector<PDEVICE_OBJECT>{reinterpret_cast<PDEVICE_OBJECT>(0x10),
                                                reinterpret_cast<PDEVICE_OBJECT>(0x20), Child()}));
}

// Keeps the final status in the variable behind context. While that variable still reads
// STATUS_PENDING, the callback has not run.
void OnWake(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    *static_cast<NTSTATUS*>(context) = status->Status;
}

TEST_F(ChildAudioDeviceTest, WaitWakeStaysPendingUntilCancelled) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Plug(&NewAdapter());
    PDEVICE_OBJECT child = Child();
    ASSERT_NE(child, nullptr);
    NTSTATUS result = STATUS_PENDING;
    PIRP irp = nullptr;
    POWER_STATE state;
    state.SystemState = PowerSystemHibernate;
    EXPECT_EQ(PoRequestPowerIrp(child, IRP_MN_WAIT_WAKE, state, OnWake, &result, &irp),
              STATUS_PENDING);
    // Time passing must not end the request: there is no timeout on it.
    mirel::clock::Advance(100);
    EXPECT_EQ(result, STATUS_PENDING);
    auto* object = static_cast<KPhysicalDevice*>(KPnpDevice::Of(child));
    EXPECT_EQ(object->PendingWaitWake(), irp);
    // TRUE means a cancel routine was in place and was called. The callback has run by the time
    // this returns, so the result can be checked straight away.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(result, STATUS_CANCELLED);
    // The child must forget the request once it is cancelled, because the pointer is no longer
    // valid after completion.
    EXPECT_EQ(object->PendingWaitWake(), nullptr);
}

}  // namespace
