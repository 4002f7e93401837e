/*
 * Exercises the loaded driver from both sides: records go in through the kernel interface and come
 * out through a user handle. The fixture loads the driver for each test and opens one handle; its
 * helpers send a record and collect the names read. The tests cover record delivery, slot reuse,
 * filters, overruns, handle ownership, malformed requests and unloading. Tear-down also checks
 * that the driver gave back its pool memory, so a leak on any of these paths fails the test that
 * caused it.
 */
#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/MrlRecAgent/rec_agent_test_handle.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

namespace mirel::recagent {
namespace {

class MrlRecAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry, nullptr, &driver_),
            STATUS_SUCCESS);
        iface_ = LoadedDevice()->Interface();
        handle_ = std::make_unique<RecAgentTestHandle>();
        ASSERT_TRUE(handle_->IsOpen());
    }
    void TearDown() override {
        // The handle goes before the driver that serves it.
        handle_.reset();
        // Null when a test has already unloaded the driver itself.
        if (driver_ != nullptr) {
            EXPECT_EQ(kernel::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        // Covers the device's own memory, the preallocated pool and the buffers of slots opened
        // later.
        EXPECT_EQ(kernel::PoolBlocksOutstanding(RecAgentBus::kPoolTag), 0u);
    }

    // Builds a record around data and passes it on by the call that matches its kind. The record
    // only points to the string, which the caller keeps alive during the call.
    int Send(const char* name, const std::string& data, bool post = false) {
        RecAgentRecordHeader r{};
        protocol::RecAgentSetName(r, name);
        r.Kind = post ? RECAGENT_KIND_POSTED : RECAGENT_KIND_SENT;
        r.DataLength = static_cast<uint32_t>(data.size());
        r.Data = data.data();
        return post ? iface_->Post(&r) : iface_->Send(&r);
    }
    // Reading consumes the records, so a second call returns only what arrived since.
    std::vector<std::string> Names(int client, uint32_t room = 100000) {
        std::vector<std::string> names;
        for (const ReadRecord& r : handle_->Read(client, room)) names.push_back(r.name);
        return names;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    RecAgentInterface* iface_ = nullptr;
    std::unique_ptr<RecAgentTestHandle> handle_;
};

// Two records take 30082 of the 32000 bytes and the third would need 45123, so it stays pending. A
// room of 15040 is one byte short for it, 15041 delivers it, and the last step finds nothing left.
TEST_F(MrlRecAgentTest, ReadsDeliverWholeRecordsAndKeepTheOneThatDoesNotFitPending) {
    int c = handle_->OpenClient();
    ASSERT_EQ(c, 0);
    const std::string big(15000, 'x');
    for (char tag : {'a', 'b', 'c'}) EXPECT_EQ(Send("VCLOG", std::string(1, tag) + big), 1);
    // Each record is 40 + 15001 bytes; 32000 bytes of room take two.
    struct Step {
        uint32_t room;
        size_t records;
        uint32_t delivered;
    } steps[] = {
        {32000, 2, 2 * 15041}, {0, 0, 0}, {15040, 0, 0}, {15041, 1, 15041}, {15041, 0, 0},
    };
    // Advances across the steps, so the records have to arrive in the order a, b, c with none lost
    // or repeated between reads.
    char expected = 'a';
    for (const Step& s : steps) {
        SCOPED_TRACE(s.room);
        // Starts at a value that no step expects, so a read that fails to set it is noticed.
        uint32_t delivered = 99;
        auto records = handle_->Read(c, s.room, &delivered);
        EXPECT_EQ(records.size(), s.records);
        EXPECT_EQ(delivered, s.delivered);
        for (const ReadRecord& r : records) {
            EXPECT_EQ(r.name, "VCLOG");
            EXPECT_EQ(r.data.size(), 15001u);
            EXPECT_EQ(r.data[0], expected++);
        }
    }
    // A pending record without data is delivered on its own as well.
    EXPECT_EQ(Send("EMPTY", ""), 1);
    EXPECT_EQ(Send("EMPTY2", ""), 1);
    // One byte less than the 40 that a record without data needs.
    EXPECT_TRUE(handle_->Read(c, 39).empty());  // takes the first header aside
    EXPECT_EQ(Names(c, 40), (std::vector<std::string>{"EMPTY"}));
    EXPECT_EQ(Names(c, 40), (std::vector<std::string>{"EMPTY2"}));
    EXPECT_TRUE(Names(c).empty());
}

// The first three opens use the preallocated slots 0 to 2, the next five allocate a buffer each,
// and the ninth finds no slot. The rest closes single slots and opens them again.
TEST_F(MrlRecAgentTest, SlotsArePreallocatedFirstThenAllocatedAndReused) {
    std::vector<int> opened;
    for (int i = 0; i < 8; ++i) opened.push_back(handle_->OpenClient());
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(handle_->OpenClient(), -1);  // a ninth
    // The device and its pool are the two fixed blocks; slots 3 to 7 add five.
    EXPECT_EQ(kernel::PoolBlocksOutstanding(RecAgentBus::kPoolTag), 2u + 5u);

    // Leaves a record in slot 1, which must not appear after the slot is closed and opened again.
    EXPECT_EQ(Send("TRACE", "old"), 1);
    // A closed preallocated slot is closed for everything: its old records
    // are not read, and enabling it does not arm it again.
    EXPECT_EQ(handle_->Command(RECAGENT_CLOSE_CLIENT, 1), STATUS_SUCCESS);
    EXPECT_EQ(handle_->Command(RECAGENT_CLOSE_CLIENT, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handle_->Command(RECAGENT_ENABLE_CLIENT, 1), STATUS_SUCCESS);
    EXPECT_EQ(Send("TRACE", "new"), 1);
    EXPECT_TRUE(Names(1).empty());
    // The lowest free slot is handed out, here the one just closed.
    EXPECT_EQ(handle_->OpenClient(), 1);  // empty FIFO
    EXPECT_TRUE(Names(1).empty());

    EXPECT_EQ(handle_->Command(RECAGENT_CLOSE_CLIENT, 3), STATUS_SUCCESS);
    // Slot 3 owns its buffer, so closing it returns one block; closing slot 1 would not change the
    // count.
    EXPECT_EQ(kernel::PoolBlocksOutstanding(RecAgentBus::kPoolTag), 2u + 4u);
    EXPECT_EQ(handle_->OpenClient(), 3);
    EXPECT_TRUE(Names(3).empty());
    // The first index past the last slot, followed by the value that is -1 when taken as signed.
    EXPECT_EQ(handle_->Command(RECAGENT_CLOSE_CLIENT, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handle_->Command(RECAGENT_CLOSE_CLIENT, 0xFFFFFFFF), STATUS_INVALID_PARAMETER);
}

// Mode 0 lets through only the listed names and mode 1 everything else. VCLO, VCLOGX and vclog
// show that neither a prefix nor a different case counts as a match.
TEST_F(MrlRecAgentTest, FiltersClampTheirCountAndCompareWholeNames) {
    const char* vclog[] = {"VCLOG"};
    struct Case {
        const char* what;
        uint32_t enabled;
        uint32_t mode;
        int32_t count;
        std::vector<std::string> seen;
    } cases[] = {
        {"include nothing", 1, 0, 0, {}},
        {"exclude nothing", 1, 1, 0, {"VCLO", "VCLOG", "VCLOGX", "vclog", "TRACE"}},
        {"filter off", 0, 0, 1, {"VCLO", "VCLOG", "VCLOGX", "vclog", "TRACE"}},
        {"include VCLOG", 1, 0, 1, {"VCLOG"}},
        {"exclude VCLOG", 1, 1, 1, {"VCLO", "VCLOGX", "vclog", "TRACE"}},
        {"count 40 is 16", 1, 0, 40, {"VCLOG"}},
        {"count -3 is none", 1, 0, -3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecAgentFilter f = protocol::RecAgentFilterOf(c.mode, vclog, 1);
        f.FilterEnabled = c.enabled;
        // Set directly so that it can be out of range. 40 is taken as 16, which brings the last
        // name slot into the comparison, and -3 is taken as 0.
        f.Count = c.count;
        // Names beyond the count and past seven characters are ignored.
        std::memcpy(f.Names[15], "VCLOGXYZ", 8);
        int client = handle_->OpenClient(&f);
        ASSERT_GE(client, 0);
        for (const char* name : {"VCLO", "VCLOG", "VCLOGX", "vclog", "TRACE"}) Send(name, "");
        EXPECT_EQ(Names(client), c.seen);
        EXPECT_EQ(handle_->Command(RECAGENT_CLOSE_CLIENT, static_cast<uint32_t>(client)),
                  STATUS_SUCCESS);
    }
    // SET_FILTER: 144 bytes to an open client, records already queued stay.
    int client = handle_->OpenClient();
    Send("TRACE", "1");
    std::vector<uint8_t> filter(144);
    RecAgentFilter only = protocol::RecAgentFilterOf(0, vclog, 1);
    protocol::RecAgentFilterEncode(only, filter.data());
    std::vector<uint8_t> copy = filter;
    EXPECT_EQ(handle_->Command(RECAGENT_SET_FILTER, copy, static_cast<uint32_t>(client)),
              STATUS_SUCCESS);
    // The filter works when a record is sent, not when it is read: this one is dropped, while the
    // TRACE record queued earlier is still delivered.
    Send("TRACE", "2");
    Send("VCLOG", "3");
    EXPECT_EQ(Names(client), (std::vector<std::string>{"TRACE", "VCLOG"}));
    // 143 bytes, one too few for a filter.
    std::vector<uint8_t> short_filter(filter.begin(), filter.end() - 1);
    EXPECT_EQ(handle_->Command(RECAGENT_SET_FILTER, short_filter, static_cast<uint32_t>(client)),
              STATUS_INVALID_PARAMETER);
    // The length is right this time, but client 5 is not open.
    EXPECT_EQ(handle_->Command(RECAGENT_SET_FILTER, filter, 5), STATUS_INVALID_PARAMETER);
}

TEST_F(MrlRecAgentTest, VersionProbeInjectedTextAndDisabledClients) {
    int c = handle_->OpenClient();
    // A sent GETVER without data is answered with the version and not queued, which is why only
    // three records are read below.
    EXPECT_EQ(Send("GETVER", ""), RECAGENT_VERSION);
    EXPECT_EQ(Send("GETVER", "x", true), RECAGENT_DONE);  // a post is queued
    // The final zero is sent along but is not part of the data read back.
    std::vector<uint8_t> text = {'a', 'b', 'c', 0};
    EXPECT_EQ(handle_->Command(RECAGENT_LOG_TEXT, text), STATUS_SUCCESS);
    std::vector<uint8_t> event(10, 7);
    IoctlRequestHeader reply{};
    EXPECT_EQ(handle_->Command(RECAGENT_APP_EVENT, event, 0, &reply), STATUS_SUCCESS);
    // The reply carries no data, so its Length is 0 although 10 bytes went in.
    EXPECT_EQ(reply.Length, 0u);
    EXPECT_EQ(reply.Status, 0);
    auto records = handle_->Read(c, 1000);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "GETVER");
    EXPECT_EQ(records[0].kind, RECAGENT_KIND_POSTED);
    EXPECT_EQ(records[1].name, "TRACE");
    EXPECT_EQ(records[1].kind, RECAGENT_KIND_SENT);
    EXPECT_EQ(records[1].data, "abc");
    EXPECT_EQ(records[1].irql, 0u);
    EXPECT_EQ(records[2].name, "APPEVNT");
    EXPECT_EQ(records[2].kind, RECAGENT_KIND_POSTED);
    EXPECT_EQ(records[2].data, std::string(10, 7));

    EXPECT_EQ(handle_->Command(RECAGENT_DISABLE_CLIENT, static_cast<uint32_t>(c)), STATUS_SUCCESS);
    // Not held back for later: enabling the client again does not bring this record out.
    Send("TRACE", "lost");
    EXPECT_EQ(handle_->Command(RECAGENT_ENABLE_CLIENT, static_cast<uint32_t>(c)), STATUS_SUCCESS);
    {
        // The record notes the level of its sender, so this one must differ from the 0 of the
        // injected text.
        kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        Send("TRACE", "kept");
    }
    records = handle_->Read(c, 1000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data, "kept");
    EXPECT_EQ(records[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(handle_->Command(0xF009, 0), STATUS_INVALID_PARAMETER);
    // Not open: reads return nothing, enable and disable change nothing.
    EXPECT_TRUE(handle_->Read(6, 1000).empty());
    EXPECT_EQ(handle_->Command(RECAGENT_ENABLE_CLIENT, 6), STATUS_SUCCESS);
}

TEST_F(MrlRecAgentTest, AFullClientLosesTheRecordAndEveryoneHearsOfTheOverrun) {
    // The first client is filled to the last byte while the second stays empty, so one sees the
    // loss and the other the notice about it.
    int full = handle_->OpenClient();
    int other = handle_->OpenClient();
    // The largest record fits an empty FIFO exactly and then nothing else.
    const std::string largest(protocol::kRecAgentMaxRecordData, 'L');
    // Keeps the large record out of the second FIFO, which would otherwise be full as well.
    EXPECT_EQ(handle_->Command(RECAGENT_DISABLE_CLIENT, static_cast<uint32_t>(other)),
              STATUS_SUCCESS);
    EXPECT_EQ(Send("BIG", largest), 1);
    EXPECT_EQ(handle_->Command(RECAGENT_ENABLE_CLIENT, static_cast<uint32_t>(other)),
              STATUS_SUCCESS);
    // The result is 1 even though the full client loses the record.
    EXPECT_EQ(Send("SMPCAPI", "12345678"), 1);
    EXPECT_EQ(Send("NOROOM", "", true), 1);  // a post loses silently

    // The notice comes right after the record that caused it, and the lost post adds none.
    auto got = handle_->Read(other, 1000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "SMPCAPI");
    EXPECT_EQ(got[1].name, "MDMEVT");
    EXPECT_EQ(got[1].kind, RECAGENT_KIND_POSTED);
    const uint8_t notice[24] = {3,   0,   0,   0,   'O', 'V', 'E', 'R', 'R', 'U', 'N', 0,
                                ':', 'S', 'M', 'P', 'C', 'A', 'P', 'I', 0,   0,   0,   0};
    // The length is given because the notice contains zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(got[1].data, std::string(reinterpret_cast<const char*>(notice), 24));
    EXPECT_EQ(got[2].name, "NOROOM");

    // Nothing sent after the large record got in, not even the notice. This read empties the FIFO
    // for the next step.
    got = handle_->Read(full, 300000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, largest);
    // One byte more never fits, and is announced.
    EXPECT_EQ(Send("HUGE", largest + "!"), 1);
    EXPECT_TRUE(handle_->Read(full, 300000).size() == 1);  // the notice alone
}

// Two handles open one client each, and each command that names a client is tried from the wrong
// handle. Closing the second handle then has to free its slot.
TEST_F(MrlRecAgentTest, ClientsBelongToTheHandleThatOpenedThem) {
    int mine = handle_->OpenClient(0, {"VCLOG"});
    RecAgentTestHandle other;
    int theirs = other.OpenClient();
    Send("VCLOG", "call audio");
    for (uint32_t code : {RECAGENT_READ, RECAGENT_ENABLE_CLIENT, RECAGENT_DISABLE_CLIENT,
                          RECAGENT_CLOSE_CLIENT, RECAGENT_SET_FILTER}) {
        SCOPED_TRACE(code);
        // A filter needs its full 144 bytes here, so that a refusal cannot come from the length.
        std::vector<uint8_t> data(code == RECAGENT_SET_FILTER ? 144 : 100, 0);
        EXPECT_EQ(other.Command(code, data, static_cast<uint32_t>(mine)), STATUS_ACCESS_DENIED);
    }
    // The refused commands changed nothing: the client is still open and its record still queued.
    EXPECT_EQ(handle_->Read(mine, 1000).size(), 1u);
    EXPECT_EQ(other.Read(theirs, 1000).size(), 1u);
    // Closing a handle closes its clients: a dead program leaves no slot taken.
    other.Close();
    // The slot is closed, so even a read from another handle returns nothing instead of being
    // denied.
    EXPECT_TRUE(handle_->Read(theirs, 1000).empty());
    EXPECT_EQ(handle_->OpenClient(), theirs);
}

TEST_F(MrlRecAgentTest, RequestsOutsideTheCommandsAndMalformedBuffers) {
    std::vector<uint8_t> buffer(64, 0);
    // A header that announces 8 bytes of data, so 40 is the only length that fits. 48 bytes of
    // output disagree with it, and 20 are too few for the header itself.
    protocol::IoctlHeaderEncode(protocol::IoctlHeaderForSend(RECAGENT_LOG_TEXT, 8), buffer.data());
    struct Case {
        ULONG code, in, out;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_DEVICE_REQUEST, 40, 48, STATUS_INVALID_PARAMETER},
        {IOCTL_DEVICE_REQUEST, 20, 20, STATUS_INVALID_PARAMETER},
        {IOCTL_DEVICE_REQUEST, 40, 40, STATUS_SUCCESS},
        {IOCTL_DEVICE_REQUEST, 0, 0, STATUS_SUCCESS},  // no buffer
        {0x222004, 40, 40, STATUS_SUCCESS},            // another code: nothing happens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(handle_->Raw(buffer, c.in, c.out, c.code), c.status);
    }
    // The interface request needs room for the address.
    RecAgentInterface* got = nullptr;
    // No room, one byte too few and exactly enough.
    for (ULONG room : {ULONG{0}, ULONG{sizeof(got) - 1}, ULONG{sizeof(got)}}) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // The TRUE argument makes this an internal device control request, the only kind for which
        // Dispatch answers this code.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_RECAGENT_GET_INTERFACE, handle_->Device(),
                                                 nullptr, 0, &got, room, TRUE, &event, &iosb);
        NTSTATUS status = IoCallDriver(handle_->Device(), irp);
        EXPECT_EQ(status, room < sizeof(got) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS);
    }
    // The address delivered by the request is the one the fixture took from the device directly.
    EXPECT_EQ(got, iface_);
}

// Collects the contexts in the order in which the callbacks run.
std::vector<void*> g_called;
void OnUnload(void* context) {
    g_called.push_back(context);
}
// A second function is needed because callbacks are told apart by their function: registering the
// same one again only replaces its context.
void OnUnloadToo(void* context) {
    g_called.push_back(context);
}

// At CLOCK_LEVEL a send is refused with 0 until SetHighIrqlSend allows it. The second half
// registers, replaces and removes callbacks and then unloads the driver to see which ones run.
TEST_F(MrlRecAgentTest, HighLevelSendersAndUnloadCallbacks) {
    int c = handle_->OpenClient();
    {
        kernel::ScopedIrql high(CLOCK_LEVEL);
        EXPECT_EQ(Send("TRACE", "no"), 0);
    }
    iface_->SetHighIrqlSend(1);
    {
        kernel::ScopedIrql high(CLOCK_LEVEL);
        EXPECT_EQ(Send("TRACE", "yes"), 1);
    }
    // Only the second record was queued; the refused one left nothing behind.
    EXPECT_EQ(handle_->Read(c, 1000).size(), 1u);

    g_called.clear();
    int a = 1, b = 2, z = 3;
    EXPECT_EQ(iface_->RegisterCallback(OnUnload, &z), 1);
    EXPECT_EQ(iface_->RegisterCallback(OnUnloadToo, &b), 1);
    EXPECT_EQ(iface_->RegisterCallback(OnUnload, &a), 1);  // replaces the context
    EXPECT_EQ(iface_->UnregisterCallback(OnUnloadToo), 1);
    // Already removed by the line before, so there is nothing to find.
    EXPECT_EQ(iface_->UnregisterCallback(OnUnloadToo), 0);
    EXPECT_EQ(iface_->RegisterCallback(OnUnloadToo, &b), 1);
    // Closed here because the test unloads the driver itself, ahead of the tear-down.
    handle_.reset();
    EXPECT_EQ(kernel::UnloadDriver(driver_), STATUS_SUCCESS);
    // Keeps TearDown from unloading the driver a second time.
    driver_ = nullptr;
    // z is missing because a took its place, and b follows a since its callback was registered
    // again afterwards.
    EXPECT_EQ(g_called, (std::vector<void*>{&a, &b}));
    EXPECT_EQ(LoadedDevice(), nullptr);
}

}  // namespace
}  // namespace mirel::recagent
