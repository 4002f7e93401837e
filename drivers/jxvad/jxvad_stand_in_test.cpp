// The virtual audio driver started by Plug and Play on a child device, bound
// through the interface query to the stand-in adapter device's child audio
// interface over the simulated card, with the recorder agent taking its
// trace.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/MrlRecAgent/rec_agent_test_handle.h"
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "drivers/jxvad/vad_trace.h"
#include "platform/kernel/unicode_string.h"
#include "platform/portcls/pin_stream.h"
#include "sim/card/child_audio_stand_in.h"

namespace {

// The devices of a small bus driver: adapter-like devices by name, each
// answering the interface query with its own table (or refusing opens), and
// the unnamed child device "VoIPAudio" the audio driver is started on.
struct TestDevice {
    std::u16string name;
    bool refuse_open = false;
    mirel::sim::ChildAudioStandIn* stand_in = nullptr;  // nullptr: answers without a table
};
// A test fills this before LoadBus. The devices keep indexes into it, so it must not shrink while
// the bus driver is loaded.
std::vector<TestDevice> g_devices;

// Both marks lie above any real index, so the test index < g_devices.size() also rules out the
// root and the child.
constexpr size_t kRoot = SIZE_MAX;
constexpr size_t kChild = SIZE_MAX - 1;

struct Extension {
    size_t index;  // into g_devices, or kRoot, kChild
};

PDEVICE_OBJECT g_root = nullptr;
PDEVICE_OBJECT g_child = nullptr;

// Serves all devices of the bus driver and tells them apart by the index in their extension. Opens
// fail where refuse_open is set, other requests outside Plug and Play succeed, and Plug and Play
// requests are split between child, root and adapter devices.
NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    const size_t index = static_cast<Extension*>(device->DeviceExtension)->index;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE && index < g_devices.size() &&
        g_devices[index].refuse_open)
        return mirel::kernel::CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
    if (stack->MajorFunction != IRP_MJ_PNP)
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    if (index == kChild) return mirel::sim::ChildAudioStandIn::AnswerChildPnp(irp);
    // Minor functions not handled below are completed with the status they arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    if (index == kRoot) {
        if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS)
            status = mirel::sim::ChildAudioStandIn::ReportChild(irp, g_child);
        else if (PnpIsStateChange(stack->MinorFunction))
            status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        if (g_devices[index].stand_in != nullptr) {
            status = g_devices[index].stand_in->AnswerQueryInterface(irp);
        } else {
            // Argument3 is the record that AcquireHWInterface supplied. Success with a null
            // pointer exercises its path for an answer without a table.
            auto* record = static_cast<GenericBusPdoInterface*>(stack->Parameters.Others.Argument3);
            record->pStateMachineInterface = nullptr;
            status = STATUS_SUCCESS;
        }
    }
    return mirel::kernel::CompleteIrp(irp, status, irp->IoStatus.Information);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& major : driver->MajorFunction) major = BusDispatch;
    // The two extra rounds create the unnamed root and child. With one entry in g_devices, i = 0
    // is the named device, i = 1 the root and i = 2 the child.
    for (size_t i = 0; i < g_devices.size() + 2; ++i) {
        const bool named = i < g_devices.size();
        UNICODE_STRING name;
        if (named) RtlInitUnicodeString(&name, g_devices[i].name.c_str());
        PDEVICE_OBJECT device;
        NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), named ? &name : nullptr,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(status)) return status;
        const size_t index = named ? i : i == g_devices.size() ? kRoot : kChild;
        static_cast<Extension*>(device->DeviceExtension)->index = index;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        if (index == kRoot) g_root = device;
        if (index == kChild) g_child = device;
    }
    return STATUS_SUCCESS;
}

// Has nothing to free; TearDown installs it just before unloading, since a driver without an
// unload routine cannot be unloaded.
void BusUnload(PDRIVER_OBJECT) {}

class JxvadStandInTest : public ::testing::Test {
  protected:
    // Takes things down in reverse order of use. Removing the root takes the child away while the
    // audio driver is still loaded, then come the audio driver, the bus and last the recorder that
    // receives the trace. Members that a test did not set are null and are skipped.
    void TearDown() override {
        if (g_root != nullptr) mirel::kernel::PnpRemoveRootDevice(g_root);
        JxvadUninstall(jxvad_);
        if (bus_ != nullptr) {
            bus_->DriverUnload = BusUnload;
            EXPECT_EQ(mirel::kernel::UnloadDriver(bus_), STATUS_SUCCESS);
        }
        // The reader's handle and the trace link both use the recorder, so they go before it is
        // unloaded.
        reader_.reset();
        RecAgentDisconnect();
        if (recorder_ != nullptr) {
            EXPECT_EQ(mirel::kernel::UnloadDriver(recorder_), STATUS_SUCCESS);
        }
        // Cleared after the bus is unloaded, because BusDispatch looks up entries here.
        g_devices.clear();
        g_root = nullptr;
        g_child = nullptr;
    }
    void LoadBus() {
        ASSERT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\BrennoUsb", BusEntry, nullptr, &bus_),
                  STATUS_SUCCESS);
    }
    // Installs the audio driver, then lets the bus report its child.
    void StartAudioDriver() {
        // The driver has to be registered before the root reports its child, or the child would
        // find no driver waiting for it.
        ASSERT_EQ(JxvadInstall(&jxvad_), STATUS_SUCCESS);
        ASSERT_EQ(mirel::kernel::PnpAddRootDevice(g_root), STATUS_SUCCESS);
        // Fails if StartDevice returned an error, so the tests that follow can rely on the wave
        // filters being there.
        ASSERT_TRUE(mirel::kernel::PnpIsStarted(g_child));
    }
    void LoadRecorder() {
        ASSERT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry,
                                            nullptr, &recorder_),
                  STATUS_SUCCESS);
        reader_ = std::make_unique<mirel::recagent::RecAgentTestHandle>();
        client_ = reader_->OpenClient(0, {"TRACE"});
    }

    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT jxvad_ = nullptr;
    PDRIVER_OBJECT recorder_ = nullptr;
    std::unique_ptr<mirel::recagent::RecAgentTestHandle> reader_;
    int client_ = -1;
};

// The list order differs from the search order on purpose. PellScUsb0 is created first but its
// name comes late in the search, and BrennoUsb1 refuses the open, so BrennoUsb2 must be the one
// taken.
TEST_F(JxvadStandInTest, TheSearchTakesTheFirstDeviceThatOpensInNameOrder) {
    VoIPSMWrapper wrapper;
    mirel::sim::SimCard card;
    mirel::sim::ChildAudioStandIn first(wrapper, card), later(wrapper, card);
    g_devices = {{u"\\Device\\PellScUsb0", false, &later},
                 {u"\\Device\\BrennoUsb1", true, &later},
                 {u"\\Device\\BrennoUsb2", false, &first}};
    LoadBus();
    ULONG id = 0;
    EXPECT_EQ(AcquireHWInterface(&id, nullptr), &first);
    EXPECT_EQ(id, 0xFFFFFFFFu);  // the adapter device's Id -1
    EXPECT_EQ(VadTraceInterface(), &first);
    VadSetTraceInterface(nullptr);
}

TEST_F(JxvadStandInTest, AnAnswerWithoutATableLeavesTheDriverUnbound) {
    g_devices = {{u"\\Device\\BrennoUsb0", false, nullptr}};
    LoadBus();
    // An arbitrary start value that shows id is left alone when there is no table.
    ULONG id = 7;
    EXPECT_EQ(AcquireHWInterface(&id, nullptr), nullptr);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(VadTraceInterface(), nullptr);
}

// Runs the whole chain: search and binding, device start, three streams on two wave filters, ten
// card ticks, a pause and the trace. Sizes per tick follow the sample rate: 960 bytes at 48000 and
// a third of that, 320, at 16000.
TEST_F(JxvadStandInTest, StreamsMoveTheirBytesOnEveryTickOfTheCard) {
    LoadRecorder();
    VoIPSMWrapper wrapper;  // no state machine: playback dropped, capture silent
    mirel::sim::SimCard card;
    mirel::sim::ChildAudioStandIn child(wrapper, card);
    g_devices = {{u"\\Device\\BrennoUsb0", false, &child}};
    LoadBus();
    StartAudioDriver();

    IPortWaveCyclic* wave1 = mirel::portcls::FindWaveSubdevice(u"Wave1");
    IPortWaveCyclic* wave2 = mirel::portcls::FindWaveSubdevice(u"Wave2");
    ASSERT_NE(wave1, nullptr);
    ASSERT_NE(wave2, nullptr);
    mirel::portcls::PinStream* render = nullptr;
    mirel::portcls::PinStream* capture = nullptr;
    auto f48 = mirel::portcls::PcmFormat(48000);
    auto f16 = mirel::portcls::PcmFormat(16000);
    ASSERT_EQ(mirel::portcls::OpenWaveStream(wave1, false, &f48.DataFormat, sizeof(f48), &render),
              STATUS_SUCCESS);
    ASSERT_EQ(mirel::portcls::OpenWaveStream(wave2, true, &f16.DataFormat, sizeof(f16), &capture),
              STATUS_SUCCESS);
    // Wave1 runs two streams: the filter is notified twice a tick, once per
    // stream, and each stream still gets one pass with the tick's bytes.
    mirel::portcls::PinStream* capture48 = nullptr;
    ASSERT_EQ(mirel::portcls::OpenWaveStream(wave1, true, &f48.DataFormat, sizeof(f48), &capture48),
              STATUS_SUCCESS);
    // Wave1 already has its render stream, so a second one is turned down, and the count of open
    // streams stays at 3.
    mirel::portcls::PinStream* refused = nullptr;
    EXPECT_EQ(mirel::portcls::OpenWaveStream(wave1, false, &f48.DataFormat, sizeof(f48), &refused),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(child.OpenStreams(), 3);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture48->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    // Exactly five ticks of playback at 960 bytes each, 4800 in all, so the ten ticks below cover
    // both the filled and the empty case.
    std::vector<uint8_t> pcm(960 * 5, 0x22);
    EXPECT_EQ(render->Write(pcm.data(), static_cast<ULONG>(pcm.size())), pcm.size());
    int16_t ear[mirel::sim::SimCard::kBlockSamples];
    for (int tick = 1; tick <= 10; ++tick) {
        // The card moves its block first; AfterTick then lets the child notify the running
        // streams, so each iteration should add one pass per stream.
        card.MoveBlock(ear);
        child.AfterTick();
        EXPECT_EQ(render->Counters().last_pass_bytes, 960u) << tick;
        EXPECT_EQ(capture->Counters().last_pass_bytes, 320u) << tick;
        EXPECT_EQ(capture48->Counters().last_pass_bytes, 960u) << tick;
        EXPECT_EQ(render->Counters().passes, static_cast<uint64_t>(tick));
        EXPECT_EQ(capture48->Counters().passes, static_cast<uint64_t>(tick));
    }
    // Five ticks had bytes, five played silence.
    EXPECT_EQ(render->Counters().underrun_bytes, 960u * 5);
    // Ten ticks of 320 bytes give 3200. The 10 spare bytes show that Read stops at what was
    // captured, and the 0x7F fill shows that the zeros checked below were written by Read.
    std::vector<uint8_t> heard(3200 + 10, 0x7F);
    EXPECT_EQ(capture->Read(heard.data(), static_cast<ULONG>(heard.size())), 3200u);
    for (size_t i = 0; i < 3200; ++i) ASSERT_EQ(heard[i], 0) << i;

    // Paused streams are not notified.
    render->SetState(KSSTATE_PAUSE);
    card.MoveBlock(ear);
    child.AfterTick();
    // Still the count from the ten ticks: the eleventh came after the pause.
    EXPECT_EQ(render->Counters().passes, 10u);
    // Streams are closed before the wave ports are released, and the count of 0 confirms that the
    // child was told of each close.
    render->Close();
    capture->Close();
    capture48->Close();
    EXPECT_EQ(child.OpenStreams(), 0);
    // Gives back the references obtained from FindWaveSubdevice.
    wave1->Release();
    wave2->Release();

    // The driver's trace reached the recorder as "AUDIO: " lines.
    bool format_line = false;
    for (const auto& r : reader_->Read(client_, 100000)) {
        EXPECT_EQ(r.data.rfind("AUDIO: ", 0), 0u) << r.data;
        format_line |= r.data == "AUDIO: Format: 48000\n";
    }
    EXPECT_TRUE(format_line);
    // The child is a local and is gone by the time TearDown removes the devices, so the trace must
    // stop using it here.
    VadSetTraceInterface(nullptr);
}

}  // namespace
